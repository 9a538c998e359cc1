// Reads on the loop's own connection (SQLite files in WAL): which reads run there, what they see, how
// one that would wait or run long moves to a worker, and how the connections of every thread close.
#include "platform/sql/detail/loop_reads.hpp"
#include "platform/sql/detail/driver.hpp"
#include "platform/sql/sql.hpp"
#include "tests/sql/session_fixture.hpp"
#include "tests/sql/sqlite_probe.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace taloran_sql_tests {
namespace {

class LoopReadsTest : public SessionFixture {
  protected:
    void SetUp() override {
        SessionFixture::SetUp();
        if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's loop reads";
        ASSERT_TRUE(test_thread_registered);
    }

    std::string file_url() const { return "sqlite:///" + (dir_ / "test.db").string(); }

    static sql::detail::LoopReads::Moved moved(const sql::Engine& e) {
        return e.driver().loop_reads()->moved();
    }
};

// The rows of `stmt` and the thread the database ran it on.
awaitable<std::pair<sql::Result, std::int64_t>> rows_and_thread(sql::AsyncSession& s, std::string sql) {
    auto rows = co_await s.execute(sql);
    auto where = co_await s.execute("SELECT test_thread()");
    co_return std::pair{std::move(rows), where.scalar().as_int()};
}

TEST_P(LoopReadsTest, AReadOutsideATransactionRunsOnTheLoopAndSeesEveryCommitBeforeIt) {
    sql::Engine workers_only = sql::create_async_engine(file_url(), {.sqlite_loop_reads = false});
    sql::async_sessionmaker on_workers({.bind = workers_only});
    run([&]() -> awaitable<void> {
        auto writer = (*maker_)();
        for (int i = 0; i < 3; ++i) {
            sql::Record r = item(fmt::format("row {}", i));
            r.set("num", i)
                .set("flag", i % 2 == 0)
                .set("created", sql::DateTime{{2024, 2, 29}, {23, 59, i, 5}});
            r.set("day", sql::Date{1999, 12, 31})
                .set("price", sql::Numeric{"12.50"})
                .set("data", sql::Blob{0, 1});
            r.set("doc", sql::Json{R"({"k": [1, null]})"});
            writer->add(r);
        }
        co_await writer->commit();

        // The same rows, values and column names as a worker reads; on the loop's own thread.
        auto reader = (*maker_)();
        auto worker = on_workers();
        auto all = sql::select(items_).order_by(items_->c("id").asc());
        auto here = co_await reader->execute(all);
        auto there = co_await worker->execute(all);
        EXPECT_EQ(here.columns(), there.columns());
        EXPECT_EQ(here.all().size(), 3u);
        EXPECT_EQ(here.all().size(), there.all().size());
        for (std::size_t i = 0; i < here.all().size() && i < there.all().size(); ++i)
            for (std::size_t c = 0; c < here.columns().size(); ++c)
                EXPECT_EQ(here.all()[i][c], there.all()[i][c]) << "row " << i << ", " << here.columns()[c];
        EXPECT_EQ(here.all()[1]["created"].as_datetime(), (sql::DateTime{{2024, 2, 29}, {23, 59, 1, 5}}));
        EXPECT_EQ((co_await reader->execute("SELECT test_thread()")).scalar().as_int(), thread_tag());
        EXPECT_NE((co_await worker->execute("SELECT test_thread()")).scalar().as_int(), thread_tag());

        // Another session's commit is in the very next read; so is the reader's own.
        auto other = (*maker_)();
        other->add(item("theirs"));
        co_await other->commit();
        EXPECT_EQ((co_await reader->execute(sql::count(items_))).scalar().as_int(), 4);
        writer->add(item("mine"));
        co_await writer->commit();
        auto mine = co_await writer->execute(sql::select(items_).where(items_->c("name") == "mine"));
        EXPECT_EQ(mine.all().size(), 1u);

        // Inside its transaction a session reads on its own connection, its uncommitted write included;
        // the loop's reads do not see that write.
        writer->add(item("uncommitted"));
        co_await writer->flush();
        auto [inside, inside_thread] =
            co_await rows_and_thread(*writer, "SELECT count(*) FROM items WHERE name = 'uncommitted'");
        EXPECT_EQ(inside.scalar().as_int(), 1);
        EXPECT_NE(inside_thread, thread_tag()) << "a read inside a transaction ran on the loop";
        auto [outside, outside_thread] = co_await rows_and_thread(*reader, "SELECT count(*) FROM items");
        EXPECT_EQ(outside.scalar().as_int(), 5);
        EXPECT_EQ(outside_thread, thread_tag());
        co_await writer->rollback();
        for (auto* s : {writer.get(), reader.get(), worker.get(), other.get()}) co_await s->close();
    }());
    EXPECT_EQ(count_items(), 5);
    workers_only.close();
}

TEST_P(LoopReadsTest, AReadOverItsBudgetMovesToAWorkerAndStillAnswers) {
    const std::string slow =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) "
        "SELECT count(*), test_thread() FROM c";
    // The default budget (a millisecond), and one long enough for the whole statement.
    struct Case {
        std::optional<std::chrono::microseconds> budget;
        bool moves;
    };
    for (Case c : {Case{std::nullopt, true}, Case{std::chrono::seconds(60), false}}) {
        SCOPED_TRACE(c.moves ? "default budget" : "60 s budget");
        sql::EngineOptions options;
        if (c.budget) options.sqlite_loop_read_budget = *c.budget;
        sql::Engine e = sql::create_async_engine(file_url(), options);
        sql::async_sessionmaker maker({.bind = e});
        run([&]() -> awaitable<void> {
            auto s = maker();
            auto before = moved(e).over_budget;
            auto started = std::chrono::steady_clock::now();
            auto [r, stall] = co_await longest_stall(s->execute(slow));
            auto took = std::chrono::steady_clock::now() - started;
            EXPECT_EQ(r.one()[0].as_int(), 2000000);
            EXPECT_EQ(moved(e).over_budget, before + (c.moves ? 1 : 0));
            if (c.moves) {
                EXPECT_NE(r.one()[1].as_int(), thread_tag()) << "the answer is not the worker's";
                // Held on the loop past its budget, the read would have stalled it for all its time.
                EXPECT_LT(4 * stall, took) << "the loop was held while the read ran";
            } else {
                EXPECT_EQ(r.one()[1].as_int(), thread_tag());
            }
            // The next short read is the loop's again.
            EXPECT_EQ((co_await s->execute("SELECT test_thread()")).scalar().as_int(), thread_tag());
            EXPECT_FALSE(s->in_transaction());
            co_await s->close();
        }());
        e.close();
    }
}

TEST_P(LoopReadsTest, AReadThatFindsTheDatabaseLockedWaitsOnAWorkerNeverOnTheLoop) {
    // A connection outside the engine in exclusive locking mode that has written holds the file: no
    // other connection can read it, nor open a loop connection on it. (It gets the file only while no
    // other connection has it open: a connection in WAL keeps a shared lock on the file.)
    auto lock_file = [&] {
        sqlite3* holder = nullptr;
        EXPECT_EQ(sqlite3_open((dir_ / "test.db").c_str(), &holder), SQLITE_OK);
        EXPECT_EQ(
            sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; INSERT INTO owners (name) VALUES ('x')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        return holder;
    };
    engine_.close();
    sql::Engine e = sql::create_async_engine(file_url(), {.busy_timeout = std::chrono::milliseconds(300)});
    sql::Engine patient = sql::create_async_engine(file_url());
    sql::async_sessionmaker maker({.bind = e}), patient_maker({.bind = patient});
    run([&]() -> awaitable<void> {
        auto s = maker();

        // Held all along: the worker waits out the busy timeout and fails as locked.
        sqlite3* holder = lock_file();
        auto started = std::chrono::steady_clock::now();
        auto [error, stall] = co_await longest_stall([&]() -> awaitable<std::string> {
            try {
                co_await s->execute(sql::count(owners_));
            } catch (const sql::OperationalError& err) {
                co_return err.what();
            }
            co_return "no error";
        }());
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_THAT(error, ::testing::HasSubstr("database is locked"));
        EXPECT_GE(took, std::chrono::milliseconds(250)) << "the read did not wait for the lock";
        EXPECT_LT(4 * stall, took) << "the read waited on the loop";
        EXPECT_EQ(moved(e).busy, 1u);
        EXPECT_FALSE(s->in_transaction());
        co_await s->close();
        sqlite3_close(holder);

        // Let go while the worker waits (up to the default 5 s): the read answers, and the next is the
        // loop's again.
        s = patient_maker();
        holder = lock_file();
        bool released = false;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> awaitable<void> {
                co_await pause(std::chrono::milliseconds(100));
                released = true;
                sqlite3_close(holder);
            },
            asio::detached);
        auto r = co_await s->execute("SELECT count(*), test_thread() FROM owners");
        EXPECT_TRUE(released) << "the read did not wait for the lock";
        EXPECT_EQ(r.one()[0].as_int(), 2);
        EXPECT_NE(r.one()[1].as_int(), thread_tag());
        EXPECT_EQ(moved(patient).busy, 1u);
        EXPECT_EQ((co_await s->execute("SELECT test_thread()")).scalar().as_int(), thread_tag());
        co_await s->close();
    }());
    e.close();
    patient.close();
}

TEST_P(LoopReadsTest, AStatementTheLoopCannotRunAnswersAsTheWorkerDoes) {
    struct Case {
        const char* sql;
        sql::Params params;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"SELECT no_such_column FROM items", {}, "no such column"},
        {"SELECT * FROM no_such_table", {}, "no such table"},
        {"SELECT abs(?)", {std::numeric_limits<std::int64_t>::min()}, "integer overflow"},
        {"SELECT 1; DELETE FROM items", {}, "one statement"},
    };
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.sql);
            std::string error = "no error";
            try {
                co_await s->execute(c.sql, c.params);
            } catch (const sql::ProgrammingError& err) {
                error = err.what();
            }
            EXPECT_THAT(error, ::testing::HasSubstr(c.error));
            // Nothing of the session's is marked: the next read runs, on the loop.
            EXPECT_EQ((co_await s->execute("SELECT test_thread()")).scalar().as_int(), thread_tag());
        }
        co_await s->close();
    }());
    EXPECT_EQ(moved(engine_).failed, cases.size());
}

TEST_P(LoopReadsTest, KeptStatementsOfTheLoopFollowSchemaChangesOfOtherConnections) {
    run([&]() -> awaitable<void> {
        auto reader = (*maker_)();
        auto changer = (*maker_)();
        std::vector<std::string> columns;
        auto read = [&]() -> awaitable<void> {
            auto [r, thread] = co_await rows_and_thread(*reader, "SELECT * FROM shifting");
            EXPECT_EQ(thread, thread_tag());
            columns = r.columns();
        };
        co_await changer->execute("CREATE TABLE shifting (a INTEGER)");
        co_await changer->commit();
        co_await read();
        EXPECT_EQ(columns, (std::vector<std::string>{"a"}));
        co_await changer->execute("ALTER TABLE shifting ADD COLUMN b TEXT");
        co_await changer->commit();
        co_await read();
        EXPECT_EQ(columns, (std::vector<std::string>{"a", "b"}));
        co_await changer->execute("DROP TABLE shifting");
        co_await changer->execute("CREATE TABLE shifting (x INTEGER, y DATE)");
        co_await changer->execute("INSERT INTO shifting VALUES (7, '2024-02-29')");
        co_await changer->commit();
        co_await read();
        EXPECT_EQ(columns, (std::vector<std::string>{"x", "y"}));
        auto r = co_await reader->execute("SELECT y FROM shifting");
        EXPECT_EQ(r.scalar().as_date(), (sql::Date{2024, 2, 29}));
        co_await reader->close();
        co_await changer->close();
    }());
}

TEST_P(LoopReadsTest, ASessionWhoseConnectionHoldsTemporaryTablesReadsThemThere) {
    // A temporary table of the session's connection hides the database's table of that name: another
    // connection would read the wrong one.
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        co_await s->execute("CREATE TEMP TABLE owners (id INTEGER PRIMARY KEY, name TEXT)");
        co_await s->execute("INSERT INTO owners (name) VALUES ('temporary')");
        co_await s->commit();
        auto [r, thread] = co_await rows_and_thread(*s, "SELECT name FROM owners");
        EXPECT_EQ(r.all().size(), 1u);
        EXPECT_EQ(r.scalar().as_text(), "temporary");
        EXPECT_NE(thread, thread_tag());
        co_await s->execute("DROP TABLE temp.owners");
        co_await s->commit();
        co_await s->close();
    }());
}

// What a session's connection carries besides its transaction: functions that answer of that
// connection's own statements, settings made on it. A read of a session that holds a connection answers
// as that connection does, loop reads on or off.
struct ConnectionStateScript {
    const char* name;
    bool autocommit;
    // Literal statements in order; "COMMIT" commits the session. The rows of every SELECT are the answer.
    std::vector<const char*> steps;
};

const ConnectionStateScript kConnectionStateScripts[] = {
    {"an insert's rowid and changes, autocommit",
     true,
     {"INSERT INTO t (name) VALUES ('d')", "SELECT last_insert_rowid(), changes(), total_changes()"}},
    {"an insert's rowid and changes, after its commit",
     false,
     {"INSERT INTO t (name) VALUES ('d')", "COMMIT",
      "SELECT last_insert_rowid(), changes(), total_changes()"}},
    {"a read first, then a delete",
     true,
     {"SELECT count(*) FROM t", "DELETE FROM t WHERE id > 1", "SELECT changes(), total_changes()"}},
    {"a setting made and committed",
     false,
     {"PRAGMA case_sensitive_like = ON", "COMMIT", "SELECT count(*) FROM t WHERE name LIKE 'a'"}},
    {"a setting made in autocommit",
     true,
     {"PRAGMA case_sensitive_like = ON", "SELECT count(*) FROM t WHERE name LIKE 'b'"}},
};

TEST_P(LoopReadsTest, ASessionsReadsAnswerAsItsOwnConnectionWould) {
    // Each script on a database of its own, three rows ('A', 'b', 'c'), through an engine of its own.
    auto answers = [&](const ConnectionStateScript& script, bool loop_reads) {
        std::string path = (dir_ / fmt::format("state-{}.db", loop_reads ? "on" : "off")).string();
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
        sql::Engine e = sql::create_async_engine("sqlite:///" + path, {.sqlite_loop_reads = loop_reads});
        sql::async_sessionmaker maker({.bind = e, .autocommit = script.autocommit});
        std::vector<std::string> out;
        run([&]() -> awaitable<void> {
            auto setup = co_await e.connect();
            co_await setup.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
            co_await setup.execute("INSERT INTO t (name) VALUES ('A'), ('b'), ('c')");
            co_await setup.close();
            auto s = maker();
            for (std::string step : script.steps) {
                if (step == "COMMIT") {
                    co_await s->commit();
                    continue;
                }
                auto r = co_await s->execute(step);
                if (step.rfind("SELECT", 0) != 0) continue;
                std::string row;
                auto first = r.first();
                for (auto& v : first->values()) row += v.to_string() + ",";
                out.push_back(row);
            }
            co_await s->close();
        }());
        e.close();
        return out;
    };
    for (const auto& script : kConnectionStateScripts) {
        SCOPED_TRACE(script.name);
        auto off = answers(script, false);
        EXPECT_EQ(answers(script, true), off);
        EXPECT_FALSE(off.empty());
    }
    // The first script's answer, so that equal answers are not equally wrong: the fourth row, one change.
    EXPECT_THAT(answers(kConnectionStateScripts[0], true),
                ::testing::ElementsAre(::testing::StartsWith("4,1,")));
}

// How many open files of this process are `file`.
int open_handles(const std::filesystem::path& file) {
    int n = 0;
    for (auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target == file) ++n;
    }
    return n;
}

TEST_P(LoopReadsTest, EveryThreadsConnectionClosesWithTheEngineAndWithItsThread) {
    constexpr int kThreads = 3;
    auto file = std::filesystem::canonical(dir_) / "lifetime.db";
    std::optional<sql::Engine> e = sql::create_async_engine("sqlite:///" + file.string());
    run(sql::create_all(*e, reg_.metadata));
    e->close();
    ASSERT_EQ(open_handles(file), 0);
    std::optional<sql::async_sessionmaker> maker(sql::async_sessionmaker::Options{.bind = *e});

    // Each thread runs the step it is given on a loop of its own, in lockstep with this one.
    std::function<void(asio::io_context&)> step;
    std::barrier sync(kThreads + 1);
    std::atomic<int> off_loop{0}, failures{0};
    auto read = [&](asio::io_context& io) {
        io.restart();
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                auto s = (*maker)();
                auto r = co_await s->execute("SELECT count(*), test_thread() FROM owners");
                if (r.one()[1].as_int() != thread_tag()) ++off_loop;
                co_await s->close();
            },
            [&](std::exception_ptr err) {
                if (err) ++failures;
            });
        io.run();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            asio::io_context io;
            for (;;) {
                sync.arrive_and_wait();
                if (!step) break;
                step(io);
                sync.arrive_and_wait();
            }
        });
    auto all_threads = [&](std::function<void(asio::io_context&)> s, std::function<void()> meanwhile = {}) {
        step = std::move(s);
        sync.arrive_and_wait();
        if (meanwhile) meanwhile();
        sync.arrive_and_wait();
    };
    // Every thread reads on a connection of its own. (Those that open one at the same moment on a file
    // that no connection has open may find it busy while the first sets up the log's index: their
    // reads go to a worker, and the next read tries again.)
    auto every_thread_reads_on_its_loop = [&] {
        all_threads(read);
        off_loop = 0;
        all_threads(read);
        EXPECT_EQ(off_loop.load(), 0);
    };

    // A connection for each thread, all closed by the engine's close; the engine goes on.
    every_thread_reads_on_its_loop();
    EXPECT_GE(open_handles(file), kThreads);
    e->close();
    EXPECT_EQ(open_handles(file), 0);
    // Closed again and again while the threads read: each read answers, on a connection that is open.
    all_threads(
        [&](asio::io_context& io) {
            for (int i = 0; i < 200; ++i) read(io);
        },
        [&] {
            for (int i = 0; i < 50; ++i) {
                e->close();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    // The engine ends while every thread still holds its connection.
    every_thread_reads_on_its_loop();
    EXPECT_GE(open_handles(file), kThreads);
    maker.reset();
    e.reset();
    EXPECT_EQ(open_handles(file), 0);
    EXPECT_EQ(failures.load(), 0);
    step = nullptr;
    sync.arrive_and_wait();
    for (auto& t : threads) t.join();

    // A thread that ends closes its connection; the engine goes on without it.
    e = sql::create_async_engine("sqlite:///" + file.string());
    maker.emplace(sql::async_sessionmaker::Options{.bind = *e});
    off_loop = 0;
    std::thread([&] {
        asio::io_context io;
        read(io);
        EXPECT_EQ(open_handles(file), 1) << "the thread's own connection (a read takes no pooled one)";
    }).join();
    EXPECT_EQ(open_handles(file), 0);
    asio::io_context io;
    read(io);
    EXPECT_EQ(open_handles(file), 1);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(off_loop.load(), 0);
    maker.reset();
    e.reset();
    EXPECT_EQ(open_handles(file), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, LoopReadsTest, ::testing::ValuesIn(backends()), backend_name);

}  // namespace
}  // namespace taloran_sql_tests
