// The SQL storage adapter on a real database: a SQLite file, or the PostgreSQL server named by
// TALORAN_TEST_PG_URL (run with TALORAN_TEST_BACKEND=postgres).
#include "platform/policy/sql/sql_adapter.hpp"

#include "platform/policy/async/async_enforcer.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/expr.hpp"
#include "test_util.hpp"
#include "tests/support/backend.hpp"
#include "tests/support/run.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

using namespace policy_test;
using pol::Rule;
using pol::SqlAdapter;
namespace asio = boost::asio;
namespace sql = taloran::sql;

namespace {

using taloran_tests::run;

// Fixture that gives each test a fresh rule table on either backend and drops it afterwards. The
// adapter writes through the same engine that the checks read from.
class SqlAdapterTest : public ::testing::Test {
  protected:
    // On PostgreSQL a missing URL skips the test instead of failing it. On SQLite the database is
    // a file in the fixture's temporary directory.
    void SetUp() override {
        if (taloran_tests::on_postgres()) {
            const char* url = std::getenv("TALORAN_TEST_PG_URL");
            if (!url || !*url)
                GTEST_SKIP() << "TALORAN_TEST_PG_URL is not set: no PostgreSQL server to test against";
            engine_ = sql::create_async_engine(url);
            // The schema is named after the process id, so test processes sharing one server use
            // different names. On SQLite schema_ stays empty.
            schema_ = "policy_t" + std::to_string(::getpid());
        } else {
            engine_ = sql::create_async_engine("sqlite:///" + (tmp_ / "policy.db").string());
        }
        // The static counter plus the pid make each table name unique. For example, two tests in
        // process 4242 get rule_4242_0 and then rule_4242_1.
        static int counter = 0;
        table_name_ = "rule_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        table_ = registry_.declare(pol::rule_table_model(table_name_, schema_));
        adapter_ =
            std::make_shared<SqlAdapter>(pol::SqlAdapterOptions{.engine = engine_, .db_class = table_});
        // The table must exist before any test body runs; create_table is awaited synchronously
        // through run.
        run(adapter_->create_table());
    }
    void TearDown() override {
        // A skipped PostgreSQL setup leaves engine_ unset, so there is nothing to drop or close.
        if (!engine_) return;
        // Both names are quoted, and the table is schema-qualified only when a schema was set, so
        // the DROP names the same table the adapter created.
        const std::string target = (schema_.empty() ? "" : sql::quote_identifier(schema_) + ".") +
                                   sql::quote_identifier(table_name_);
        run([this, target]() -> asio::awaitable<void> {
            auto conn = co_await engine_.connect();
            co_await conn.execute("DROP TABLE IF EXISTS " + target);
            co_await conn.close();
        }());
        engine_.close();
    }
    // Counts rows directly through the engine, not through the adapter, so the checks see what is
    // actually stored.
    std::int64_t stored_rows() {
        return run([this]() -> asio::awaitable<std::int64_t> {
            auto conn = co_await engine_.connect();
            auto r = co_await conn.execute(sql::count(table_));
            co_await conn.close();
            co_return r.scalar().as_int();
        }());
    }

    TempDir tmp_;
    sql::Engine engine_;
    std::string schema_;
    std::string table_name_;
    sql::Registry registry_;
    sql::Model table_;
    std::shared_ptr<SqlAdapter> adapter_;
};

// Four rules of three types in a fixed order. The second rule holds quotes, a semicolon and SQL
// comment marks that must be stored as plain values, and `a, b` contains a comma.
const std::vector<Rule> kRules{
    {"p", {"role::admin", "note", "read"}},
    {"p", {"role::o'brien", "x\"); DROP TABLE t; --", "a, b"}},
    {"g", {"user::alice", "role::admin"}},
    {"g2", {"doc::a", "group::docs", "east"}},
};

}  // namespace

TEST_F(SqlAdapterTest, SaveAndLoadRoundTripInOrder) {
    // A freshly created table loads as empty, and calling create_table on an existing table
    // succeeds.
    EXPECT_TRUE(run(adapter_->load_policy()).empty());
    run(adapter_->create_table());  // a second time: nothing happens
    run(adapter_->save_policy(kRules));
    EXPECT_EQ(run(adapter_->load_policy()), kRules);
}

TEST_F(SqlAdapterTest, SaveReplacesEverythingOrNothing) {
    run(adapter_->save_policy(kRules));
    // save_policy replaces the whole stored set instead of appending to it.
    run(adapter_->save_policy({{"p", {"role::b", "y", "z"}}}));
    EXPECT_EQ(run(adapter_->load_policy()), (std::vector<Rule>{{"p", {"role::b", "y", "z"}}}));

    // A row that does not fit is refused before anything is deleted.
    EXPECT_THROW(run(adapter_->save_policy({{"p", {"a"}}, {"p", {"1", "2", "3", "4", "5", "6", "7"}}})),
                 pol::PolicyError);
    EXPECT_EQ(stored_rows(), 1);
    // Saving an empty list leaves the table empty.
    run(adapter_->save_policy({}));
    EXPECT_EQ(stored_rows(), 0);
}

// The database refuses a row half-way through (a value longer than its column): the earlier delete
// and inserts of the same save are undone. SQLite does not enforce column lengths.
TEST_F(SqlAdapterTest, SaveFailingInTheDatabaseKeepsTheStoredRows) {
    if (!taloran_tests::on_postgres()) GTEST_SKIP() << "needs a database that enforces column lengths";
    run(adapter_->save_policy(kRules));
    // The second rule's 300-character object exceeds its column, so the first rule of the same
    // save is already inserted when the database refuses.
    std::vector<Rule> bad{{"p", {"role::a", "b", "c"}}, {"p", {"role::a", std::string(300, 'x'), "c"}}};
    // A database refusal surfaces as sql::SqlError, not PolicyError, because the adapter's own
    // checks pass.
    EXPECT_THROW(run(adapter_->save_policy(bad)), sql::SqlError);
    EXPECT_EQ(run(adapter_->load_policy()), kRules);
}

TEST_F(SqlAdapterTest, SingleRowWritesForAutomaticSaving) {
    run(adapter_->add_policy({"p", {"role::a", "note", "read"}}));
    run(adapter_->add_policy({"p", {"role::a", "note", ""}}));
    run(adapter_->add_policy({"g", {"user::u", "role::a"}}));
    // Three single-row inserts; the second differs from the first only by an empty action.
    EXPECT_EQ(stored_rows(), 3);
    run(adapter_->remove_policy({"p", {"role::a", "note", ""}}));
    run(adapter_->remove_policy({"p", {"role::a", "note"}}));  // the same row, shorter: already gone
    // Removing a rule that was never stored does nothing and does not throw.
    run(adapter_->remove_policy({"g", {"user::u", "role::other"}}));
    EXPECT_EQ(run(adapter_->load_policy()),
              (std::vector<Rule>{{"p", {"role::a", "note", "read"}}, {"g", {"user::u", "role::a"}}}));
    // Seven values do not fit the columns, so add_policy refuses with PolicyError, as save_policy
    // does.
    EXPECT_THROW(run(adapter_->add_policy({"p", {"1", "2", "3", "4", "5", "6", "7"}})), pol::PolicyError);
}

// The enforcer over this storage, as the application uses it: seeded with automatic saving, read
// back by a second enforcer, emptied by clear + save.
TEST_F(SqlAdapterTest, EnforcerStateSurvivesThroughTheTable) {
    // The demo model from the source tree; source_dir follows TALORAN_SOURCE_DIR.
    const auto model = source_dir() / "examples/demo/config/casbin/model.conf";
    pol::AsyncEnforcer e(model, adapter_);
    // With auto save, each add and remove below writes through the adapter at once, so no
    // save_policy call is needed before the second enforcer loads.
    e.enable_auto_save(true);
    run([&]() -> asio::awaitable<void> {
        co_await e.add_policy("role::admin", "note", "read");
        co_await e.add_grouping_policy("role::root", "role::admin");
        co_await e.add_grouping_policy("user::alice", "role::root");
        co_await e.remove_policy("role::admin", "note", "read");
        co_await e.add_policy("role::admin", "note", "write");
    }());

    // A second enforcer over the same adapter sees only what reached the table. Alice gets write
    // through root and then admin, and the removed read rule is gone.
    pol::AsyncEnforcer again(model, adapter_);
    run(again.load_policy());
    EXPECT_TRUE(again.enforce("user::alice", "note", "write"));
    EXPECT_FALSE(again.enforce("user::alice", "note", "read"));
    // Sorted because the order of implicit roles is not part of the check.
    auto roles = run(again.get_implicit_roles_for_user("user::alice"));
    std::sort(roles.begin(), roles.end());
    EXPECT_EQ(roles, (std::vector<std::string>{"role::admin", "role::root"}));

    // clear_policy empties only the enforcer's memory; save_policy then replaces the table's rows
    // with nothing.
    again.clear_policy();
    run(again.save_policy());
    EXPECT_EQ(stored_rows(), 0);
}

// The constructor checks the mapped table's columns. A table with only an integer id lacks the
// rule columns and is refused at construction.
TEST(SqlAdapter, TableWithoutRuleColumnsIsRefused) {
    auto t = std::make_shared<sql::TableModel>("not_rules");
    t->add_column({.name = "id", .type = sql::types::Integer(), .primary_key = true});
    EXPECT_THROW(SqlAdapter({.engine = sql::create_async_engine("sqlite:///:memory:"), .db_class = t}),
                 pol::PolicyError);
}
