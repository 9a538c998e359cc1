// The permission service: seeding in rebuild mode, loading, the role and permission checks with their
// refusals, and the add operations.
#include "auth/services/policysvc.hpp"
#include "core/exception/service_exception.hpp"
#include "tests/auth/auth_fixture.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace taloran_auth::testing {
namespace {

using taloran_core::PermError;
using Rows = std::vector<std::vector<std::string>>;

// The add operations take names only.
static_assert(!std::is_invocable_v<decltype(&PermissionService::add_permission), const PermissionService&,
                                   std::string, std::string, std::string>);
static_assert(!std::is_invocable_v<decltype(&PermissionService::add_role_for_user), const PermissionService&,
                                   std::string, std::string>);
static_assert(!std::is_invocable_v<decltype(&PermissionService::add_role_for_role), const PermissionService&,
                                   std::string, std::string>);
static_assert(!std::is_constructible_v<NameArg, bool>);
// has_permission answers at once; has_role is awaited.
static_assert(
    std::is_same_v<decltype(std::declval<const PermissionService&>().has_permission("u", "o", "a")), bool>);

PermissionRules sample_rules() {
    PermissionRules rules;
    rules["editor"]["note"] = {"read", "write"};
    rules["editor"]["file"] = {"read"};
    rules["viewer"]["note"] = {"read"};
    rules["admin"]["system"] = {"manage"};
    return rules;
}

class PermissionServiceTest : public AuthTest {
  protected:
    // A service on a fresh holder, then `initialize(rules)` with its log lines captured.
    std::vector<std::string> start(Settings s, const PermissionRules& rules) {
        configure(s);
        service_.emplace();
        StderrCapture capture;
        try {
            run(service_->initialize(rules));
        } catch (...) {
            capture.restore();
            last_lines_ = debug_lines(capture);
            throw;
        }
        capture.restore();
        return debug_lines(capture);
    }

    policy::AsyncEnforcer& enforcer() { return service_->engine.get_async_enforcer(); }

    // The refusal a check raised, or a failure when it passed.
    template <class F>
    PermError refusal(F check) {
        try {
            check();
        } catch (const PermError& e) {
            return e;
        }
        ADD_FAILURE() << "no PermError";
        return PermError({.message = ""});
    }

    std::optional<PermissionService> service_;
    std::vector<std::string> last_lines_;
};

TEST_F(PermissionServiceTest, RebuildSeedsTheTableAndTheAdministrators) {
    auto lines = start({.rebuild = true, .admin_users = {"alice", "bob"}, .admin_roles = {"admin", "super"}},
                       sample_rules());

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "正在创建数据表...", "正在初始化规则...", "角色权限: role - obj - act  ",
                         "角色继承: admin_role  <- role  ", "用户授权: admin_user  <- admin_role  ",
                         "policy : 5", "grouping_policy : 10"}));
    Rows policy_rows{{"role::editor", "note", "read"},
                     {"role::editor", "note", "write"},
                     {"role::editor", "file", "read"},
                     {"role::viewer", "note", "read"},
                     {"role::admin", "system", "manage"}};
    // Administrator role by administrator role, table roles in first-seen order (the pair of "admin"
    // with itself included); then user by user.
    Rows grouping_rows{{"role::admin", "role::editor"}, {"role::admin", "role::viewer"},
                       {"role::admin", "role::admin"},  {"role::super", "role::editor"},
                       {"role::super", "role::viewer"}, {"role::super", "role::admin"},
                       {"user::alice", "role::admin"},  {"user::alice", "role::super"},
                       {"user::bob", "role::admin"},    {"user::bob", "role::super"}};
    EXPECT_EQ(enforcer().get_policy(), policy_rows);
    EXPECT_EQ(enforcer().get_grouping_policy(), grouping_rows);

    std::vector<policy::Rule> expected_store;
    for (auto& r : policy_rows) expected_store.push_back({"p", r});
    for (auto& r : grouping_rows) expected_store.push_back({"g", r});
    auto stored = stored_rows();
    EXPECT_TRUE(
        std::is_permutation(stored.begin(), stored.end(), expected_store.begin(), expected_store.end()))
        << stored.size() << " rows stored";

    // Every administrator user holds every table role and every permission of the table.
    for (std::string user : {"alice", "bob"}) {
        for (const auto& [role, objects] : sample_rules()) {
            EXPECT_TRUE(run(service_->has_role(user, role))) << user << " " << role;
            for (const auto& [obj, acts] : objects)
                for (const auto& act : acts)
                    EXPECT_TRUE(service_->has_permission(user, obj, act)) << user << obj << act;
        }
        EXPECT_TRUE(run(service_->has_role(user, "super")));
    }
}

TEST_F(PermissionServiceTest, RebuildEdgeCases) {
    struct Case {
        const char* name;
        PermissionRules rules;
        std::vector<std::string> users;
        std::vector<std::string> roles;
        Rows grouping;
        std::size_t policy_count;
    };
    PermissionRules one_role;
    one_role["editor"]["note"] = {"read", "read"};  // a repeated action adds one row
    std::vector<Case> cases{
        {"empty table: administrators are still bound",
         {},
         {"alice", "bob"},
         {"admin"},
         {{"user::alice", "role::admin"}, {"user::bob", "role::admin"}},
         0},
        {"no administrator roles: no links at all", sample_rules(), {"alice"}, {}, {}, 5},
        {"no administrator users: role links only",
         one_role,
         {},
         {"admin"},
         {{"role::admin", "role::editor"}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = start({.rebuild = true, .admin_users = c.users, .admin_roles = c.roles}, c.rules);
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(lines[2], "角色权限: role - obj - act  ");
        EXPECT_EQ(lines[3], "角色继承: admin_role  <- role  ");
        EXPECT_EQ(lines[4], "用户授权: admin_user  <- admin_role  ");
        EXPECT_EQ(lines[5], "policy : " + std::to_string(c.policy_count));
        EXPECT_EQ(lines[6], "grouping_policy : " + std::to_string(c.grouping.size()));
        EXPECT_EQ(enforcer().get_grouping_policy(), c.grouping);
        EXPECT_EQ(stored_rows().size(), c.policy_count + c.grouping.size());
        TearDown();
        SetUp();
    }
}

TEST_F(PermissionServiceTest, RebuildDiscardsWhatWasStored) {
    seed_store({p("role::old", "thing", "do"), g("user::mallory", "role::old")});
    start({.rebuild = true}, sample_rules());
    for (const auto& row : stored_rows()) {
        EXPECT_NE(row.values[0], "role::old");
        EXPECT_NE(row.values[0], "user::mallory");
    }
    EXPECT_THROW(service_->has_permission("mallory", "thing", "do"), PermError);
}

TEST_F(PermissionServiceTest, LoadModeOverAnEmptyStore) {
    seed_store({});
    auto lines = start({.rebuild = false}, sample_rules());
    EXPECT_EQ(lines, (std::vector<std::string>{"正在载入规则...", "policy : 0", "grouping_policy : 0"}));
    EXPECT_TRUE(stored_rows().empty());  // the table is not seeded in load mode
}

TEST_F(PermissionServiceTest, LoadModeAfterARestartSeesTheRebuiltPolicy) {
    start({.rebuild = true, .admin_users = {"alice"}, .admin_roles = {"admin"}}, sample_rules());
    auto before = stored_rows();

    // A new process: a fresh holder, loading what the last one stored.
    auto lines = start({.rebuild = false, .admin_users = {"alice"}, .admin_roles = {"admin"}}, {});
    EXPECT_EQ(lines, (std::vector<std::string>{"正在载入规则...", "policy : 5", "grouping_policy : 4"}));
    EXPECT_EQ(stored_rows(), before);
    EXPECT_TRUE(service_->has_permission("alice", "note", "write"));
    EXPECT_TRUE(run(service_->has_role("alice", "viewer")));
}

TEST_F(PermissionServiceTest, RefusalsCarryTheirTexts) {
    start({.rebuild = true, .admin_users = {"alice"}}, sample_rules());

    auto role = refusal([&] { run(service_->has_role("carol", "editor")); });
    EXPECT_EQ(role.message(), "非法访问，没有角色授权");
    EXPECT_EQ(role.errors(), "拒绝 carol - editor ");
    EXPECT_EQ(role.status_code(), 403);

    auto perm = refusal([&] { service_->has_permission("alice", "note", "delete"); });
    EXPECT_EQ(perm.message(), "非法访问，没有权限授权");
    EXPECT_EQ(perm.errors(), "拒绝 -> alice - note - delete");
    EXPECT_EQ(refusal([&] { service_->has_permission("alice", "ledger", "read"); }).errors(),
              "拒绝 -> alice - ledger - read");
    // A user holds no role it was not linked to, and a subject name is no back door to a role.
    EXPECT_EQ(refusal([&] { run(service_->has_role("role::admin", "admin")); }).errors(),
              "拒绝 role::admin - admin ");
    EXPECT_EQ(refusal([&] { run(service_->has_role("alice", "nobody")); }).errors(), "拒绝 alice - nobody ");
}

TEST_F(PermissionServiceTest, AddsTakeEffectAndReachStorageAtOnce) {
    start({.rebuild = true, .admin_users = {}, .admin_roles = {}}, {});
    run([&]() -> boost::asio::awaitable<void> {
        PermissionService::AddPermission perm{.role = "auditor", .obj = "ledger", .act = "read"};
        co_await service_->add_permission(std::move(perm));
        PermissionService::AddRoleForRole link{.parent_role = "lead", .child_role = "auditor"};
        co_await service_->add_role_for_role(std::move(link));
        PermissionService::AddRoleForUser binding{.user = "dave", .role = "lead"};
        co_await service_->add_role_for_user(std::move(binding));
        // Adding a row again passes silently.
        PermissionService::AddPermission again{.role = "auditor", .obj = "ledger", .act = "read"};
        co_await service_->add_permission(std::move(again));
    }());

    // No save_policy yet: automatic saving wrote each row when it was added.
    auto stored = stored_rows();
    std::vector<policy::Rule> expected{p("role::auditor", "ledger", "read"), g("role::lead", "role::auditor"),
                                       g("user::dave", "role::lead")};
    EXPECT_EQ(stored, expected);
    // The role chain counts at once: dave -> lead -> auditor.
    EXPECT_TRUE(service_->has_permission("dave", "ledger", "read"));
    EXPECT_TRUE(run(service_->has_role("dave", "auditor")));
    EXPECT_THROW(service_->has_permission("dave", "ledger", "write"), PermError);

    run(service_->save_policy());
    EXPECT_EQ(stored_rows().size(), 3u);
}

TEST_F(PermissionServiceTest, NumericUserIdsAreTheirText) {
    start({.rebuild = true, .admin_users = {}, .admin_roles = {}}, sample_rules());
    run([&]() -> boost::asio::awaitable<void> {
        PermissionService::AddRoleForUser binding{.user = 42, .role = "viewer"};
        co_await service_->add_role_for_user(std::move(binding));
    }());
    EXPECT_TRUE(enforcer().has_grouping_policy({"user::42", "role::viewer"}));
    EXPECT_TRUE(run(service_->has_role(42, "viewer")));
    EXPECT_TRUE(service_->has_permission(42L, "note", "read"));
    EXPECT_EQ(refusal([&] { service_->has_permission(7, "note", "read"); }).errors(),
              "拒绝 -> 7 - note - read");
    EXPECT_EQ(refusal([&] { run(service_->has_role(7u, "viewer")); }).errors(), "拒绝 7 - viewer ");
}

TEST_F(PermissionServiceTest, InitializeStopsAtTheFirstErrorWithoutCounts) {
    std::string unreachable = unreachable_url();
    EXPECT_ANY_THROW(start({.rebuild = true, .auth_url = unreachable}, sample_rules()));
    for (const auto& line : last_lines_) EXPECT_EQ(line.rfind("policy : ", 0), std::string::npos) << line;
    EXPECT_ANY_THROW(start({.rebuild = false, .auth_url = unreachable}, sample_rules()));
    EXPECT_EQ(last_lines_, std::vector<std::string>{"正在载入规则..."});
}

TEST_F(PermissionServiceTest, ServicesShareOneEnforcer) {
    start({.rebuild = true}, {});
    PermissionService other;
    EXPECT_TRUE(other.engine == service_->engine);
    EXPECT_EQ(&other.engine.get_async_enforcer(), &enforcer());
}

}  // namespace
}  // namespace taloran_auth::testing
