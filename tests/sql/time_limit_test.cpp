// Statements and calls cut off by a time limit or a cancelled task: they end where they run, the caller
// resumes once they have, and the session's transaction is never half committed.
#include "platform/sql/sql.hpp"
#include "tests/sql/session_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <string_view>
#include <thread>

namespace taloran_sql_tests {
namespace {

class TimeLimitTest : public SessionFixture {};

TEST_P(TimeLimitTest, AStatementCutOffByATimeLimitEndsOnTheServerAndTheSessionGoesOn) {
    auto started = std::chrono::steady_clock::now();
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        EXPECT_TRUE(
            co_await times_out(s->execute(slow_statement(GetParam())), std::chrono::milliseconds(100)));
        // The handler's fallback: the same session, its connection in a known state.
        auto r = co_await s->execute("SELECT 41 + 1");
        EXPECT_EQ(r.scalar().as_int(), 42);
        s->add(item("after the time limit"));
        co_await s->commit();
        co_await s->close();
        if (GetParam().name == "postgres") {
            auto probe = (*maker_)();
            auto left = co_await probe->execute(
                "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(5)' AND state <> "
                "'idle'");
            EXPECT_EQ(left.scalar().as_int(), 0) << "the statement still runs on the server";
            co_await probe->close();
        }
    }());
    EXPECT_EQ(count_items(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_P(TimeLimitTest, ATimeLimitInsideATransactionNeverCommitsHalfOfIt) {
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        s->add(item("before the time limit"));
        co_await s->flush();
        EXPECT_TRUE(
            co_await times_out(s->execute(slow_statement(GetParam())), std::chrono::milliseconds(100)));
        if (GetParam().name == "postgres") {
            // The cancel doomed the transaction: the commit says so instead of rolling back silently.
            EXPECT_THROW(co_await s->commit(), sql::OperationalError);
        } else {
            // SQLite only stops the select; the transaction and its insert stand.
            co_await s->commit();
        }
        co_await s->close();
    }());
    EXPECT_EQ(count_items(), GetParam().name == "postgres" ? 0 : 1);
    // The connection went back to the pool clean: the next sessions work.
    run([&]() -> awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto s = (*maker_)();
            s->add(item(fmt::format("next {}", i)));
            co_await s->commit();
            co_await s->close();
        }
    }());
}

TEST_P(TimeLimitTest, AConnectionWhoseTransactionAWriteCutOffEndedRefusesToGoOn) {
    // A write cut off inside a transaction ends the whole transaction (SQLite rolls it back, PostgreSQL
    // dooms it): the row before it is gone, so neither a statement nor the commit may act as if not;
    // whether the write ran as a statement of the connection or in a callable of run_sync, which here
    // swallows the write's error as a callable may.
    const bool pg = GetParam().name == "postgres";
    const std::string slow_write =
        pg ? "INSERT INTO " + qualified(items_) + " (name) SELECT 'cut' FROM pg_sleep(5)"
           : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000000) "
             "INSERT INTO items (name) SELECT 'cut ' || count(*) FROM c";
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "run_sync" : "statement");
        run([&]() -> awaitable<void> {
            auto conn = co_await engine_.connect();
            co_await conn.begin();
            co_await conn.execute("INSERT INTO " + qualified(items_) + " (name) VALUES ('before')");
            if (sync) {
                EXPECT_TRUE(co_await times_out(conn.run_sync([&slow_write](sql::SyncConnection& c) {
                    try {
                        c.execute(slow_write);
                    } catch (const sql::SqlError&) {
                    }
                }),
                                               std::chrono::milliseconds(100)));
            } else {
                EXPECT_TRUE(co_await times_out(conn.execute(slow_write), std::chrono::milliseconds(100)));
            }
            co_await expect_refused_until_rollback(conn, qualified(items_), "the transaction was lost");
            auto r = co_await conn.execute("SELECT 5");
            EXPECT_EQ(r.scalar().as_int(), 5);
            co_await conn.close();
        }());
        EXPECT_EQ(count_items(), 0);
    }
}

TEST_P(TimeLimitTest, RunSyncCancelledWaitsForItsCallableAndKeepsTheConnection) {
    // The callable outlives the time limit by far and writes into what the call owns at its end.
    run([&]() -> awaitable<void> {
        auto conn = co_await engine_.connect();
        std::atomic<bool> finished{false};
        auto started = std::chrono::steady_clock::now();
        bool cut = co_await times_out(conn.run_sync([&finished](sql::SyncConnection&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::vector<int> big(1000, 7);
            finished = true;
            return big;
        }),
                                      std::chrono::milliseconds(10));
        EXPECT_TRUE(cut);
        EXPECT_TRUE(finished.load()) << "the caller resumed while its callable still ran";
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
        // A statement run by the callable is interrupted; the further ones are refused.
        std::string slow = slow_statement(GetParam());
        std::atomic<int> ran{0};
        started = std::chrono::steady_clock::now();
        cut = co_await times_out(conn.run_sync([&](sql::SyncConnection& c) {
            for (int i = 0; i < 3; ++i) {
                ++ran;
                try {
                    c.execute(slow);
                } catch (const sql::SqlError&) {
                }
            }
        }),
                                 std::chrono::milliseconds(50));
        EXPECT_TRUE(cut);
        EXPECT_EQ(ran.load(), 3);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        auto r = co_await conn.execute("SELECT 5");
        EXPECT_EQ(r.scalar().as_int(), 5);
        co_await conn.close();
    }());
}

TEST_P(TimeLimitTest, ACallCutOffAsItStartsStillWaitsForIt) {
    // A time limit that ends at once cuts the call off while a worker (the one that just finished the
    // call before, and spins for the next) takes it.
    run([&]() -> awaitable<void> {
        auto conn = co_await engine_.connect();
        // A loaded machine may let a call end before its limit fires; most are cut off all the same.
        int cuts = 0;
        for (int i = 0; i < 20; ++i) {
            co_await conn.run_sync([](sql::SyncConnection& c) { c.execute("SELECT 1"); });
            std::atomic<bool> finished{false};
            bool cut = co_await times_out(conn.run_sync([&finished](sql::SyncConnection&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                finished = true;
            }),
                                          std::chrono::milliseconds(0));
            cuts += cut ? 1 : 0;
            EXPECT_TRUE(finished.load()) << "the caller resumed while its callable still ran";
        }
        EXPECT_GT(cuts, 0) << "no call was cut off: the test tested nothing";
        auto r = co_await conn.execute("SELECT 5");
        EXPECT_EQ(r.scalar().as_int(), 5);
        co_await conn.close();
    }());
}

INSTANTIATE_TEST_SUITE_P(Backends, TimeLimitTest, ::testing::ValuesIn(backends()), backend_name);

}  // namespace
}  // namespace taloran_sql_tests
