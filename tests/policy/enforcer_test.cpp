/*
 * Tests the synchronous Enforcer and the key and regex matching functions. The parameterised suite
 * loads every case folder into three enforcers: one with the model as written, one whose matcher
 * is rewritten so no index applies, and one loaded in bulk through FileAdapter. All three must
 * give the recorded decision for each request. The remaining tests fix role queries and their
 * depth bound, the results of add and remove, refusal of rows with the wrong shape, manual
 * role-link building, all-or-nothing loads, rule order, regex errors, concurrent reads during
 * writes and bulk role loads.
 */
#include "platform/policy/enforcer.hpp"
#include "platform/policy/functions.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

using namespace policy_test;
using pol::Enforcer;
using pol::Model;
using pol::PolicyError;

namespace {

// Plain RBAC: a request is allowed when its subject reaches the row's sub through g links and obj
// and act are equal.
const char* kRbac = R"(
[request_definition]
r = sub, obj, act
[policy_definition]
p = sub, obj, act
[role_definition]
g = _, _
[policy_effect]
e = some(where (p.eft == allow))
[matchers]
m = g(r.sub, p.sub) && r.obj == p.obj && r.act == p.act
)";

// The same model with the matcher wrapped so that no index applies: every row is evaluated.
Model without_index(const std::string& model_text) {
    // Joins backslash-continued lines so the whole matcher sits on one line before the next
    // substitution edits it.
    std::string text = std::regex_replace(model_text, std::regex("\\\\\n"), " ");
    // For example "m = g(r.sub, p.sub) && r.obj == p.obj" becomes "m = (g(r.sub, p.sub) && r.obj
    // == p.obj) || false".
    text = std::regex_replace(text, std::regex("\nm = ([^\n]*)"), "\nm = ($1) || false");
    return Model::from_text(text);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

class CaseTest : public ::testing::TestWithParam<std::string> {};

// Every case folder holds a model, a policy and decisions worked out with the reference semantics.
TEST_P(CaseTest, DecisionsMatchTheReference) {
    const auto dir = cases_dir() / GetParam();
    const std::string model_text = read_file(dir / "model.conf");
    Enforcer indexed(Model::from_text(model_text));
    Enforcer scanning(without_index(model_text));
    // If the rewrite did not take, both enforcers would behave the same and the comparison would
    // prove nothing.
    ASSERT_TRUE(scanning.model().matcher().find("|| false") != std::string::npos);
    load_file_policy(indexed, dir / "policy.csv");
    load_file_policy(scanning, dir / "policy.csv");

    // The same rows loaded at once, as storage loads them.
    Enforcer loaded(Model::from_text(model_text));
    loaded.load_rules(pol::FileAdapter(dir / "policy.csv").load_policy());

    for (const auto& d : decisions(GetParam())) {
        // enforce takes string_views; these point into d.request, which outlives each iteration.
        std::vector<std::string_view> req(d.request.begin(), d.request.end());
        EXPECT_EQ(indexed.enforce(req), d.expected) << d.line;
        EXPECT_EQ(scanning.enforce(req), d.expected) << "without index: " << d.line;
        EXPECT_EQ(loaded.enforce(req), d.expected) << "loaded: " << d.line;
    }
}

// The folder name becomes the test name, so it must consist of characters that GoogleTest accepts
// in names.
INSTANTIATE_TEST_SUITE_P(Reference, CaseTest, ::testing::ValuesIn(case_names()),
                         [](const auto& info) { return info.param; });

TEST(Enforcer, ImplicitRolesFollowChainsAndCycles) {
    Enforcer e(Model::from_file(cases_dir() / "rbac/model.conf"));
    load_file_policy(e, cases_dir() / "rbac/policy.csv");
    using V = std::vector<std::string>;
    EXPECT_EQ(sorted(e.get_implicit_roles_for_user("user::alice")),
              (V{"role::admin", "role::editor", "role::reader"}));
    EXPECT_EQ(sorted(e.get_implicit_roles_for_user("user::bob")), (V{"role::auditor", "role::billing"}));
    // role::x is listed in its own result because the chain leads back to it.
    EXPECT_EQ(sorted(e.get_implicit_roles_for_user("role::x")), (V{"role::x", "role::y"}));
    EXPECT_EQ(e.get_implicit_roles_for_user("user::dave"), V{});
    EXPECT_EQ(e.get_roles_for_user("user::bob"), (V{"role::auditor", "role::billing"}));
    // role::admin is listed among its own users.
    EXPECT_EQ(sorted(e.get_users_for_role("role::admin")), (V{"role::admin", "user::alice"}));
    EXPECT_TRUE(e.has_role_for_user("user::alice", "role::admin"));
    // has_role_for_user checks direct links only, while role::reader is reached just through a
    // chain.
    EXPECT_FALSE(e.has_role_for_user("user::alice", "role::reader")) << "only direct roles";
}

TEST(Enforcer, ImplicitRolesStopAtTheSameDepthAsDecisions) {
    Enforcer e(Model::from_file(cases_dir() / "depth_bound/model.conf"));
    load_file_policy(e, cases_dir() / "depth_bound/policy.csv");
    auto roles = e.get_implicit_roles_for_user("user::u");
    // With no second constructor argument the role walk stops after ten links, and enforce stops
    // at the same point: obj10 is allowed, obj11 is not.
    ASSERT_EQ(roles.size(), 10u);
    EXPECT_EQ(roles.front(), "role::r1");
    EXPECT_EQ(roles.back(), "role::r10");
    EXPECT_TRUE(e.enforce("user::u", "obj10", "act"));
    EXPECT_FALSE(e.enforce("user::u", "obj11", "act"));

    // The second argument raises the bound to 20, so the twelfth role and obj12 are reached.
    Enforcer deep(Model::from_file(cases_dir() / "depth_bound/model.conf"), 20);
    load_file_policy(deep, cases_dir() / "depth_bound/policy.csv");
    EXPECT_TRUE(deep.enforce("user::u", "obj12", "act"));
    EXPECT_EQ(deep.get_implicit_roles_for_user("user::u").size(), 12u);
}

TEST(Enforcer, AddAndRemoveChangeDecisionsAndReportWhetherAnythingChanged) {
    Enforcer e(Model::from_text(kRbac));
    EXPECT_TRUE(e.add_policy({"role::admin", "note", "read"}));
    EXPECT_FALSE(e.add_policy({"role::admin", "note", "read"}));
    EXPECT_TRUE(e.add_policy({"role::admin", "note", "write"}));
    EXPECT_FALSE(e.enforce("user::a", "note", "read"));
    EXPECT_TRUE(e.add_grouping_policy({"user::a", "role::admin"}));
    EXPECT_FALSE(e.add_grouping_policy({"user::a", "role::admin"}));
    EXPECT_TRUE(e.enforce("user::a", "note", "read"));
    EXPECT_TRUE(e.enforce("user::a", "note", "write"));

    EXPECT_TRUE(e.remove_policy({"role::admin", "note", "read"}));
    EXPECT_FALSE(e.remove_policy({"role::admin", "note", "read"}));
    EXPECT_FALSE(e.enforce("user::a", "note", "read"));
    // Removing one row must not break lookups for a sibling row with the same role.
    EXPECT_TRUE(e.enforce("user::a", "note", "write")) << "the index must survive removing another row";
    EXPECT_TRUE(e.remove_grouping_policy({"user::a", "role::admin"}));
    EXPECT_FALSE(e.enforce("user::a", "note", "write"));
    EXPECT_EQ(e.get_policy(), (std::vector<std::vector<std::string>>{{"role::admin", "note", "write"}}));
    EXPECT_TRUE(e.get_grouping_policy().empty());
}

TEST(Enforcer, RowsAndRequestsOfTheWrongShapeAreRefused) {
    Enforcer e(Model::from_text(kRbac));
    EXPECT_THROW(e.add_policy({"role::admin", "note"}), PolicyError);
    EXPECT_THROW(e.add_policy({"role::admin", "note", "read", "extra"}), PolicyError);
    EXPECT_THROW(e.add_grouping_policy({"user::a", "role::b", "domain"}), PolicyError);
    // kRbac defines no g2, so the named type is refused.
    EXPECT_THROW(e.add_named_policy("g2", {"a", "b"}), PolicyError);
    EXPECT_THROW(e.enforce({"user::a", "note"}), PolicyError);
    // None of the refused adds left a row behind.
    EXPECT_TRUE(e.get_policy().empty());
}

TEST(Enforcer, AutomaticRoleLinksCanBeTurnedOff) {
    Enforcer e(Model::from_text(kRbac));
    e.add_policy({"role::admin", "note", "read"});
    // With automatic building off, the new grouping row is stored but ignored by decisions until
    // build_role_links() runs.
    e.enable_auto_build_role_links(false);
    e.add_grouping_policy({"user::a", "role::admin"});
    EXPECT_FALSE(e.enforce("user::a", "note", "read"));
    e.build_role_links();
    EXPECT_TRUE(e.enforce("user::a", "note", "read"));
}

TEST(Enforcer, LoadingReplacesEverythingOrNothing) {
    Enforcer e(Model::from_text(kRbac));
    e.add_policy({"role::old", "note", "read"});
    e.add_grouping_policy({"user::a", "role::old"});

    // Stored rows may have lost trailing empty values; they come back padded.
    e.load_rules(
        {{"p", {"role::new", "note"}}, {"g", {"user::a", "role::new"}}, {"p", {"role::new", "note"}}});
    EXPECT_EQ(e.get_policy(), (std::vector<std::vector<std::string>>{{"role::new", "note", ""}}));
    EXPECT_TRUE(e.enforce("user::a", "note", ""));
    EXPECT_FALSE(e.enforce("user::a", "note", "read"));

    // The first row is valid but the second has too many values, so the whole load fails and
    // neither row is kept.
    EXPECT_THROW(e.load_rules({{"p", {"role::x", "a", "b"}}, {"p", {"a", "b", "c", "d"}}}), PolicyError);
    // q is not a type in the model.
    EXPECT_THROW(e.load_rules({{"q", {"a"}}}), PolicyError);
    EXPECT_EQ(e.get_policy().size(), 1u) << "a failed load leaves the policy as it was";
    EXPECT_TRUE(e.enforce("user::a", "note", ""));

    e.clear_policy();
    EXPECT_TRUE(e.get_policy().empty());
    EXPECT_TRUE(e.get_grouping_policy().empty());
    EXPECT_TRUE(e.get_implicit_roles_for_user("user::a").empty());
    EXPECT_FALSE(e.enforce("user::a", "note", ""));
}

TEST(Enforcer, AllRulesComeOutInModelOrder) {
    Enforcer e(Model::from_file(cases_dir() / "resource_roles/model.conf"));
    e.add_named_policy("g2", {"doc::a", "group::docs", "east"});
    e.add_grouping_policy({"user::w", "role::w"});
    e.add_policy({"role::w", "group::docs", "edit", "east"});
    // The order follows the model's sections, p then g then g2, although g2 was added first.
    auto rules = e.get_all_rules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].ptype, "p");
    EXPECT_EQ(rules[1].ptype, "g");
    EXPECT_EQ(rules[2], (pol::Rule{"g2", {"doc::a", "group::docs", "east"}}));
}

TEST(Enforcer, InvalidRegexInAPolicyRowIsAnError) {
    Enforcer e(Model::from_file(cases_dir() / "key_match2_regex/model.conf"));
    // An invalid pattern is accepted when stored; the error only surfaces when enforce evaluates
    // it.
    e.add_policy({"role::r", "/x", "(unclosed"});
    e.add_grouping_policy({"user::u", "role::r"});
    EXPECT_THROW(e.enforce("user::u", "/x", "GET"), PolicyError);
}

// Decisions run while another thread changes the policy; the rows nobody touches keep their answer.
TEST(Enforcer, DecisionsStayCorrectWhileThePolicyChanges) {
    Enforcer e(Model::from_text(kRbac));
    e.add_policy({"role::stable", "note", "read"});
    e.add_grouping_policy({"user::s", "role::stable"});
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    // Each reader checks that the untouched role::stable answers never flip, and walks user::w's
    // roles while the writer rewires them.
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (!e.enforce("user::s", "note", "read")) ++wrong;
                if (e.enforce("user::s", "note", "delete")) ++wrong;
                (void)e.get_implicit_roles_for_user("user::w");
            }
        });
    // Role names repeat every 50 iterations, so many adds hit existing roles, and every third row
    // and seventh link is removed again.
    for (int i = 0; i < 2000; ++i) {
        const std::string role = "role::r" + std::to_string(i % 50);
        e.add_policy({role, "obj" + std::to_string(i), "act"});
        e.add_grouping_policy({"user::w", role});
        if (i % 3 == 0) e.remove_policy({role, "obj" + std::to_string(i), "act"});
        if (i % 7 == 0) e.remove_grouping_policy({"user::w", role});
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(e.enforce("user::s", "note", "read"));
}

TEST(Functions, KeyMatchers) {
    struct Case {
        const char* key;
        const char* pattern;
        bool key_match;
        bool key_match2;
    } cases[] = {
        {"/foo/bar", "/foo/*", true, true},    {"/foo", "/foo/*", false, false},
        {"/foo/", "/foo/*", true, true},       {"/foo/bar", "/foo", false, false},
        {"/foo/bar", "/foo/:id", false, true}, {"/foo/bar/baz", "/foo/:id", false, false},
        {"/foo/", "/foo/:id", false, false},   {"/a/1/b/2", "/a/:x/b/:y", false, true},
        {"/a.json", "/a.json", true, true},    {"/aXjson", "/a.json", false, false},
        {"/x:y", "/x:y", true, true},          {"/a/b/c/d", "/*/d", true, true},
        {"/a/b/c/d", "/*/:last", true, true},  {"/a/b/c/", "/*/:last", true, false},
        {"anything/at/all", "*", true, true},  {"/u/7/files/x/y", "/u/:id/files/*", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pol::key_match(c.key, c.pattern), c.key_match) << c.key << " ~ " << c.pattern;
        EXPECT_EQ(pol::key_match2(c.key, c.pattern), c.key_match2) << c.key << " ~2 " << c.pattern;
    }
    // Many stars against a long key that almost matches: must not take exponential time.
    EXPECT_FALSE(pol::key_match2(std::string(20000, 'a') + "b", "*a*a*a*a*a*a*a*a*c"));
    EXPECT_TRUE(pol::key_match2(std::string(20000, 'a') + "c", "*a*a*a*a*a*a*a*a*c"));

    EXPECT_TRUE(pol::regex_match("/topic/create", "/topic/create"));
    // regex_match searches rather than anchoring, so a key that only contains the pattern matches.
    EXPECT_TRUE(pol::regex_match("/topic/create/123", "/topic/create"));
    EXPECT_FALSE(pol::regex_match("/topic/create", "^/topic/delete$"));
}

// The request is untrusted: a long or crafted one costs time linear in its length and no stack.
TEST(Functions, RegexMatchIsLinearInTheRequest) {
    const std::string long_path = "/api/" + std::string(1'000'000, 'x');
    EXPECT_TRUE(pol::regex_match(long_path, "^/api/.*$"));
    // '$' matches only at the very end, not before a final newline, so the trailing "\n" makes
    // this fail.
    EXPECT_FALSE(pol::regex_match(long_path + "\n", "^/api/[^\n]*$"));
    // A nested quantifier on a near-miss input, which stays quick in a linear-time engine.
    EXPECT_FALSE(pol::regex_match(std::string(5000, 'a') + "!", "^(a+)+$"));
    EXPECT_TRUE(pol::regex_match(std::string(5000, 'a'), "^(a+)+$"));
    EXPECT_FALSE(pol::regex_match(std::string(5000, 'a') + "!", "^(a|aa)*$"));
    EXPECT_TRUE(pol::regex_match("GET", "(GET)|(HEAD)"));
    EXPECT_TRUE(pol::regex_match("/users/42", "^/users/\\d+$"));
    // What a linear-time engine cannot do is refused when first used, not run slowly.
    EXPECT_THROW(pol::regex_match("aa", "(a)\\1"), PolicyError);
    EXPECT_THROW(pol::regex_match("ab", "a(?=b)"), PolicyError);
}

// Loading one subject with many roles adds each link in constant time (see bench/policy for the
// figure); duplicates are still ignored and removal still finds its link.
TEST(Enforcer, ASubjectWithManyRolesLoadsAndAnswers) {
    Enforcer e(Model::from_text(kRbac));
    std::vector<pol::Rule> rules;
    constexpr int n = 100'000;
    for (int i = 0; i < n; ++i) rules.push_back({"g", {"user::many", "role::r" + std::to_string(i)}});
    // A repeat of an existing link, expected to be ignored: the count below is still n.
    rules.push_back({"g", {"user::many", "role::r7"}});
    // The only permission sits on the last role, so enforce must find that link among all n.
    rules.push_back({"p", {"role::r99999", "doc", "read"}});
    e.load_rules(rules);
    EXPECT_TRUE(e.enforce("user::many", "doc", "read"));
    EXPECT_EQ(e.get_implicit_roles_for_user("user::many").size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(e.remove_grouping_policy({"user::many", "role::r99999"}));
    EXPECT_FALSE(e.enforce("user::many", "doc", "read"));
    EXPECT_TRUE(e.add_grouping_policy({"user::many", "role::r99999"}));
    EXPECT_FALSE(e.add_grouping_policy({"user::many", "role::r99999"}));
    EXPECT_TRUE(e.enforce("user::many", "doc", "read"));
}

// The demo application's model with rows seeded the way the permission service seeds them: every
// administrator role inherits every route role (itself included), administrators hold those roles.
TEST(Enforcer, DemoModelResolvesSeededRoles) {
    Enforcer e(Model::from_file(source_dir() / "examples/demo/config/casbin/model.conf"));
    for (const char* role : {"role::admin", "role::editor", "role::viewer"})
        for (const char* act : {"read", "write"}) e.add_policy({role, std::string("obj:") + (role + 6), act});
    for (const char* role : {"role::admin", "role::editor", "role::viewer"})
        e.add_grouping_policy({"role::admin", role});
    e.add_grouping_policy({"user::root", "role::admin"});
    e.add_grouping_policy({"user::ed", "role::editor"});
    e.add_grouping_policy({"role::editor", "role::viewer"});

    EXPECT_EQ(sorted(e.get_implicit_roles_for_user("user::root")),
              (std::vector<std::string>{"role::admin", "role::editor", "role::viewer"}));
    EXPECT_TRUE(e.enforce("user::root", "obj:viewer", "write"));
    EXPECT_TRUE(e.enforce("user::ed", "obj:viewer", "read"));
    // user::ed reaches role::viewer through role::editor but nothing leads to role::admin.
    EXPECT_FALSE(e.enforce("user::ed", "obj:admin", "read"));
    EXPECT_FALSE(e.enforce("user::nobody", "obj:viewer", "read"));
}
