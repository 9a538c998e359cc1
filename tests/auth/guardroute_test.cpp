// The permission-aware router at declaration time: which checks a route gets, the rules it records, the
// default-policy table, summaries, settings that carry over, configuration overrides; and the rule
// patterns and their lookup.
#include "auth/auth/guardroute.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <type_traits>

namespace taloran_auth {
namespace {

namespace web = taloran::web;
namespace json = boost::json;
using Strings = std::vector<std::string>;

// Roles, objects, actions and data sources are texts; numbers and truth values do not compile.
template <class T>
concept role_argument = requires(T v) {
    AuthRouterOptions{.default_role = v};
};
template <class T>
concept action_argument = requires(T v) {
    AuthRouteOptions{.auth_act = v};
};
static_assert(role_argument<const char*> && role_argument<std::string>);
static_assert(!role_argument<int> && !role_argument<bool> && !role_argument<double>);
static_assert(action_argument<std::string> && !action_argument<int> && !action_argument<bool>);
// A shortcut has no `methods` to give.
template <class T>
concept takes_methods = requires {
    T{.methods = {"GET"}};
};
static_assert(!takes_methods<AuthRouteOptions>);

web::awaitable<json::value> handler() {
    co_return nullptr;
}

std::size_t dependency_count(const web::Route& r) {
    return r.options.dependencies.size();
}

class AuthRouterTest : public ::testing::Test {
  protected:
    void SetUp() override { AuthRouter::permission_rules.clear(); }
    void TearDown() override { AuthRouter::permission_rules.clear(); }
};

TEST_F(AuthRouterTest, ActionsOfOneObjectEnterTheTableOnceInOrder) {
    AuthRouter notes({.default_role = "user", .auth_obj = "note", .prefix = "/notes"});
    notes.get("", {.auth_act = "read"}, handler);
    notes.post("", {.auth_act = "write"}, handler);
    notes.get("/{id}", {.auth_act = "read"}, handler);
    AuthRouter more({.default_role = "user", .auth_obj = "note"});
    more.delete_("/x", {.auth_act = "delete"}, handler);

    PermissionRules expected{{"user", {{"note", {"read", "write", "delete"}}}}};
    EXPECT_EQ(AuthRouter::permission_rules, expected);
    ASSERT_EQ(notes.data_rules.size(), 3u);
    EXPECT_EQ(notes.data_rules[2].method, "GET");
    EXPECT_EQ(notes.data_rules[2].pattern.path(), "/notes/{id}");
    EXPECT_EQ(notes.data_rules[2].data_obj, "note");
    EXPECT_EQ(notes.data_rules[2].data_act, "read");
}

TEST_F(AuthRouterTest, DeclarationsCarryRoleAndObjectButNeverAction) {
    AuthRouter r({.auth_role = "reader", .prefix = "/r"});
    // An object without an action: no permission check, the action stays none.
    web::Route& a = r.get("/a", {.auth_obj = "doc"}, handler);
    EXPECT_EQ(dependency_count(a), 1u);  // the current user only
    EXPECT_EQ(r.auth_obj, "doc");
    EXPECT_EQ(r.auth_act, std::nullopt);
    // The object carries over; the action is this declaration's own.
    web::Route& b = r.get("/b", {.auth_act = "read"}, handler);
    EXPECT_EQ(dependency_count(b), 2u);
    // The next declaration without an action gets no permission check.
    web::Route& c = r.get("/c", {}, handler);
    EXPECT_EQ(dependency_count(c), 1u);
    // The constructor's role never attaches a role check, yet a rule carries it.
    ASSERT_EQ(r.data_rules.size(), 1u);
    EXPECT_EQ(r.data_rules[0].data_role, "reader");
    EXPECT_EQ(a.options.summary, "");
    EXPECT_TRUE(AuthRouter::permission_rules.empty());  // no default role
}

TEST_F(AuthRouterTest, RoleDeclarationsGetTheCheckTheRuleAndTheNote) {
    AuthRouter r({.default_role = "user", .auth_obj = "note"});
    web::Route& both =
        r.post("/n", {.auth_role = "admin", .auth_act = "write", .summary = "写笔记"}, handler);
    EXPECT_EQ(both.options.summary, "写笔记（必须拥有 admin 角色）");
    EXPECT_EQ(dependency_count(both), 3u);  // user, role, permission
    ASSERT_EQ(r.data_rules.size(), 2u);     // one per check, equal
    EXPECT_EQ(r.data_rules[0], r.data_rules[1]);
    EXPECT_EQ((AuthRouter::permission_rules), (PermissionRules{{"user", {{"note", {"write"}}}}}));

    web::Route& bare = r.get("/m", {.auth_role = "admin"}, handler);
    EXPECT_EQ(bare.options.summary, "（必须拥有 admin 角色）");
    // The role carries over as the router's, but attaches no role check to the next route.
    web::Route& next = r.get("/k", {.auth_act = "read"}, handler);
    EXPECT_EQ(dependency_count(next), 2u);
    EXPECT_EQ(next.options.summary, "");
}

TEST_F(AuthRouterTest, OpenRoutesOnlyMoveTheSettings) {
    AuthRouter r({.default_role = "user"});
    web::Route& open = r.get("/open",
                             {.auth = false,
                              .auth_role = "admin",
                              .auth_obj = "doc",
                              .auth_act = "read",
                              .summary = "公开",
                              .dependencies = {}},
                             handler);
    EXPECT_EQ(dependency_count(open), 0u);
    EXPECT_EQ(open.options.summary, "公开");
    EXPECT_TRUE(r.data_rules.empty());
    EXPECT_TRUE(AuthRouter::permission_rules.empty());
    EXPECT_EQ(r.auth_role, "admin");
    EXPECT_EQ(r.auth_obj, "doc");
    EXPECT_EQ(r.auth_act, "read");
    // Own dependencies stay first and the caller's list is not changed.
    std::vector<web::Dependency> own{web::dependency([] { return 1; })};
    web::Route& login = r.get("/login", {.dependencies = own}, handler);
    EXPECT_EQ(own.size(), 1u);
    EXPECT_EQ(dependency_count(login), 2u);
}

TEST_F(AuthRouterTest, ApiRouteRecordsTheFirstMethodOnly) {
    AuthRouter r({.auth_obj = "doc"});
    r.api_route("/d", {"PUT", "PATCH"}, {.auth_act = "edit"}, handler);
    ASSERT_EQ(r.data_rules.size(), 1u);
    EXPECT_EQ(r.data_rules[0].method, "PUT");
    EXPECT_THROW(r.add_auth_data_rule("/d", {}), std::invalid_argument);
}

TEST_F(AuthRouterTest, ConfigurationOverridesDataSourcePrefixAndTags) {
    taloran_core::MetaConfigSetting with_all(
        {.engine_name = "Notes", .schema_name = "n", .router_path = "notes", .router_tags = "笔记"});
    AuthRouter a({.db_config_name = "Other", .mete_config = &with_all, .prefix = "/x", .tags = {"x"}});
    EXPECT_EQ(a.db_config, "Notes");
    EXPECT_EQ(a.prefix, "/notes");
    EXPECT_EQ(a.tags, Strings{"笔记"});

    taloran_core::MetaConfigSetting empty(
        {.engine_name = "", .schema_name = "", .router_path = "/kept/", .router_tags = ""});
    AuthRouter b({.db_config_name = "Other", .mete_config = &empty, .tags = {"x"}});
    EXPECT_EQ(b.db_config, "Other");
    EXPECT_EQ(b.prefix, "/kept/");
    EXPECT_EQ(b.tags, Strings{"x"});
}

struct PatternCase {
    const char* route;
    const char* request;
    bool matches;
};

TEST(RulePattern, ParametersTakeOneSegmentAndEverythingElseIsLiteral) {
    const PatternCase cases[] = {
        {"/notes/{id}", "/notes/42", true},
        {"/notes/{id}", "/notes/42/", false},
        {"/notes/{id}", "/notes/", false},
        {"/notes/{id}", "/notes/4/2", false},
        {"/notes/{id}", "/x/notes/42", false},  // anchored at the start
        {"/notes/{id}", "/notes/42/edit", false},
        {"/a.b", "/a.b", true},
        {"/a.b", "/axb", false},  // "." is a dot
        {"/a*", "/aaaa", false},
        {"/a*", "/a*", true},
        {"/(x)+", "/(x)+", true},
        {"/files/{rest:path}", "/files/a/b/c", true},
        {"/files/{rest:path}", "/files", false},
        {"/caf%C3%A9", "/caf%C3%A9", true},
        {"/n/{id}", "/n/%2F", true},  // an escaped slash stays inside its segment
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " ~ " + c.request);
        EXPECT_EQ(AuthDataRule::convert_path_to_regex(c.route).search(c.request), c.matches);
    }
    EXPECT_THROW(AuthDataRule::convert_path_to_regex("notes"), std::invalid_argument);
    // A long hostile path is answered in linear time.
    std::string hostile;
    for (int i = 0; i < 100000; ++i) hostile += "/a";
    EXPECT_FALSE(AuthDataRule::convert_path_to_regex("/{x}/{y}/a.b").search(hostile));
}

TEST(RuleLookup, FirstMatchingRuleWinsAndMethodsCompareExactly) {
    std::vector<AuthDataRule> rules;
    rules.emplace_back(
        AuthDataRule::Options{.method = "GET", .pattern = RulePattern("/n/{id}"), .data_role = "first"});
    rules.emplace_back(
        AuthDataRule::Options{.method = "GET", .pattern = RulePattern("/n/special"), .data_role = "second"});
    rules.emplace_back(
        AuthDataRule::Options{.method = "post", .pattern = RulePattern("/n/{id}"), .data_role = "lower"});
    web::Request req;
    req.method = "GET";
    req.raw_path = req.path = "/n/special";
    const AuthDataRule* found = get_data_rule_from_request({.request = req, .data_rules = rules});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->data_role, "first");
    req.method = "POST";
    EXPECT_EQ(get_data_rule_from_request({.request = req, .data_rules = rules}), nullptr);
}

}  // namespace
}  // namespace taloran_auth
