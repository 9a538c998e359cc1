// The policy holder: one process-wide instance loaded once, its loading log, the schema rule of the
// rule table, the start-up table check, and failed loading.
#include "auth/engine/policyengine.hpp"
#include "auth/services/policysvc.hpp"
#include "core/config/app_config.hpp"
#include "platform/runtime/modules.hpp"
#include "tests/auth/auth_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace taloran_auth::testing {
namespace {

const std::string dashes(60, '-');

using PolicyEngineTest = AuthTest;

TEST_F(PolicyEngineTest, LoadsOnceWithItsSixLogLinesAndReadsNoStoredRule) {
    seed_store({p("role::admin", "note", "read"), g("user::alice", "role::admin")});
    StderrCapture capture;
    PermissionEngine first;
    PermissionEngine second;
    capture.restore();

    EXPECT_TRUE(first == second);
    EXPECT_EQ(&first.get_async_enforcer(), &second.get_async_enforcer());
    std::vector<std::string> expected{
        dashes,
        "加载: .yaml - auth ",
        dashes,
        "验证模型: casbin 「访问控制框架」",
        "数据存储: name: Auth - " + sql::mask_url_password(own_url()),
        "模型文件: " + (dir_ / "casbin/model.conf").string(),
    };
    EXPECT_EQ(debug_lines(capture), expected);
    // Stored rules wait for the permission service to load them.
    EXPECT_TRUE(first.get_async_enforcer().get_policy().empty());
    EXPECT_TRUE(first.get_async_enforcer().get_grouping_policy().empty());
    EXPECT_EQ(stored_rows().size(), 2u);
}

TEST_F(PolicyEngineTest, LogShowsNoDatabasePassword) {
    if (on_postgres) GTEST_SKIP() << "opens no connection: covered by the SQLite build";
    // Loading opens no connection, so an address nobody listens on will do.
    configure(
        {.auth_url = "postgresql://app:s3cret-one@127.0.0.1:1/authdb?sslmode=disable&PassWord=s3cret-two"});
    StderrCapture capture;
    PermissionEngine holder;
    capture.restore();
    auto lines = debug_lines(capture);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4],
              "数据存储: name: Auth - postgresql://app:***@127.0.0.1:1/authdb?sslmode=disable&PassWord=***");
    EXPECT_EQ(capture.text().find("s3cret"), std::string::npos) << capture.text();
}

TEST_F(PolicyEngineTest, ConcurrentFirstConstructionsWaitForTheOneLoading) {
    std::mutex m;
    std::condition_variable cv;
    int loads = 0;
    bool release = false;
    PermissionEngine::_on_load_for_testing([&] {
        std::unique_lock lock(m);
        ++loads;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });

    constexpr int n = 8;
    std::vector<const policy::AsyncEnforcer*> seen(n, nullptr);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        seen[0] = &PermissionEngine().get_async_enforcer();
        ++finished;
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return loads == 1; });
    }
    for (int i = 1; i < n; ++i)
        threads.emplace_back([&, i] {
            seen[i] = &PermissionEngine().get_async_enforcer();
            ++finished;
        });
    // While the first loading is held up, no construction may come back with a half-made holder.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(finished.load(), 0);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();

    EXPECT_EQ(loads, 1);
    for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i], seen[0]) << i;
}

TEST_F(PolicyEngineTest, FirstConstructionOnAnEventLoopThread) {
    configure({.rebuild = true});
    auto* enforcer = run([]() -> boost::asio::awaitable<policy::AsyncEnforcer*> {
        PermissionService service;  // loads the holder right here, on the loop
        co_await service.engine.check_table();
        PermissionService::AddPermission row{.role = "admin", .obj = "note", .act = "read"};
        co_await service.add_permission(std::move(row));
        co_return &service.engine.get_async_enforcer();
    }());
    EXPECT_EQ(enforcer, &PermissionEngine().get_async_enforcer());
    EXPECT_TRUE(enforcer->has_policy({"role::admin", "note", "read"}));
}

TEST_F(PolicyEngineTest, CheckTableWithoutRebuildTouchesNothing) {
    // A database that cannot be opened: any connection attempt would fail.
    std::string unreachable = unreachable_url();
    configure({.rebuild = false, .auth_url = unreachable});
    PermissionEngine holder;
    StderrCapture capture;
    EXPECT_NO_THROW(run(holder.check_table()));
    capture.restore();
    EXPECT_TRUE(debug_lines(capture).empty());

    // The flag is read when the check runs.
    write_config({.rebuild = true, .auth_url = unreachable});
    EXPECT_ANY_THROW(run(holder.check_table()));
}

TEST_F(PolicyEngineTest, CheckTableCreatesAMissingTable) {
    configure({.rebuild = true});
    PermissionEngine holder;
    EXPECT_FALSE(run(holder._check_table_exists()));

    StderrCapture capture;
    run(holder.check_table());
    capture.restore();
    EXPECT_EQ(debug_lines(capture), std::vector<std::string>{"正在创建数据表..."});
    EXPECT_TRUE(run(holder._check_table_exists()));
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_TRUE(holder.get_async_enforcer().get_policy().empty());
}

TEST_F(PolicyEngineTest, CheckTableEmptiesAnExistingTableAndTheEnforcer) {
    seed_store({p("role::admin", "note", "read"), p("role::admin", "note", "write"),
                g("user::alice", "role::admin")});
    configure({.rebuild = true});
    PermissionEngine holder;
    auto& enforcer = holder.get_async_enforcer();
    run(enforcer.load_policy());
    ASSERT_EQ(enforcer.get_policy().size(), 2u);

    StderrCapture capture;
    run(holder.check_table());
    capture.restore();
    EXPECT_EQ(debug_lines(capture), std::vector<std::string>{"正在清除规则数据..."});
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_TRUE(enforcer.get_policy().empty());
    EXPECT_TRUE(enforcer.get_grouping_policy().empty());
    EXPECT_FALSE(enforcer.enforce("user::alice", "note", "read"));
}

TEST_F(PolicyEngineTest, RuleTableSchemaFollowsTheDatabase) {
    configure({.rebuild = true});
    ASSERT_FALSE(AuthRule::table()->schema().empty());  // declared with a schema
    PermissionEngine holder;
    // Cleared process-wide where the database has no schemas; kept where it has them.
    EXPECT_EQ(AuthRule::table()->schema(), expected_rule_schema());
    EXPECT_EQ(holder.adapter()->db_class(), AuthRule::table());

    run(holder.check_table());
    EXPECT_TRUE(run(holder._check_table_exists()));
    if (on_postgres) {
        // The table sits in the declared schema, not the connection's default one: the existence test
        // passes the schema, and asks the default schema when there is none.
        AuthRule::table()->set_schema("");
        EXPECT_FALSE(run(holder._check_table_exists()));
        AuthRule::table()->set_schema(rule_schema_);
    }
}

TEST_F(PolicyEngineTest, RuleTableWithoutDeclaredSchemaLivesInTheDefaultSchema) {
    if (!on_postgres) GTEST_SKIP() << "SQLite has no schemas: covered by the test above";
    configure({.rebuild = true});
    AuthRule::table()->set_schema("");
    PermissionEngine holder;
    EXPECT_EQ(AuthRule::table()->schema(), "");
    run(holder.check_table());
    EXPECT_TRUE(run(holder._check_table_exists()));
    bool in_default = run(admin_.connect([&](sql::AsyncConnection& c) -> boost::asio::awaitable<bool> {
        co_return co_await c.run_sync([&](sql::SyncConnection& s) {
            return sql::inspect(s).has_table("t_auth_rule", default_schema_);
        });
    }));
    EXPECT_TRUE(in_default);
}

TEST_F(PolicyEngineTest, MissingModelFileFailsOnceAndForAll) {
    configure({.rebuild = true, .with_model = false});
    EXPECT_THROW(PermissionEngine(), policy::PolicyError);

    StderrCapture capture;
    PermissionEngine later;  // no second loading, no error
    capture.restore();
    EXPECT_TRUE(debug_lines(capture).empty());
    EXPECT_TRUE(later.engine());  // what loading set before the failure stays
    try {
        later.get_async_enforcer();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PermissionEngine 未正确初始化");
    }
    EXPECT_THROW(PermissionService(), std::runtime_error);
    // A model file that turns up later changes nothing: loading is not retried.
    write_config({.rebuild = true});
    EXPECT_THROW(PermissionService(), std::runtime_error);

    // The table check still runs the steps it has the parts for: the existence test and the table
    // creation; it fails at clearing the enforcer that loading never made.
    EXPECT_FALSE(run(later._check_table_exists()));
    StderrCapture check_log;
    try {
        run(later.check_table());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PermissionEngine 未正确初始化");
    }
    check_log.restore();
    EXPECT_EQ(debug_lines(check_log), std::vector<std::string>{"正在创建数据表..."});
    EXPECT_TRUE(run(later._check_table_exists()));
}

TEST_F(PolicyEngineTest, UnknownAuthDataSourceFailsTheFirstConstruction) {
    configure({.with_auth = false});
    EXPECT_THROW(PermissionEngine(), taloran_core::ConfigError);
    PermissionEngine later;
    EXPECT_FALSE(later.engine());
    EXPECT_FALSE(later.adapter());
    EXPECT_THROW(later.get_async_enforcer(), std::runtime_error);
}

TEST(PolicyEngineModules, ModulesImportByName) {
    auto& svc = rt::import_module("taloran_auth.services.policysvc");
    EXPECT_EQ(svc.file_name(), "policysvc.cpp");
    EXPECT_TRUE(rt::find_module("taloran_auth.engine.policyengine")->is_imported());
    auto rule = rt::import_module("taloran_auth.entity_table.t_auth_rule").get<sql::Model>("AuthRule");
    EXPECT_EQ(*rule, AuthRule::table());
    EXPECT_EQ((*rule)->name(), "t_auth_rule");
}

}  // namespace
}  // namespace taloran_auth::testing
