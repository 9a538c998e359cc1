// SQLite's write path: where statements run, writers taking turns for the file's one write lock,
// reads beside them, and sessions that fail at each step of a write transaction beside healthy ones.
#include "platform/sql/detail/driver.hpp"
#include "platform/sql/sql.hpp"
#include "tests/sql/session_fixture.hpp"
#include "tests/sql/sqlite_probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace taloran_sql_tests {
namespace {

class SqliteWritersTest : public SessionFixture {
  protected:
    // A table whose rows name an owner, checked only at COMMIT: a row naming no owner lets every
    // statement of its transaction through and fails the COMMIT itself. Its name, as SQL.
    std::string deferred_refs() {
        std::string table = schema_.empty() ? "late_refs" : sql::quote_identifier(schema_) + ".late_refs";
        run([&]() -> awaitable<void> {
            auto s = (*maker_)();
            co_await s->execute("CREATE TABLE " + table + " (owner_id INTEGER REFERENCES " +
                                qualified(owners_) + " (id) DEFERRABLE INITIALLY DEFERRED)");
            co_await s->commit();
            co_await s->close();
        }());
        return table;
    }
};

TEST_P(SqliteWritersTest, WithoutLoopReadsEveryStatementRunsOnAWorkerAndTheLoopKeepsServing) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's worker threads";
    ASSERT_TRUE(test_thread_registered);
    sql::Engine workers_only =
        sql::create_async_engine("sqlite:///" + (dir_ / "test.db").string(), {.sqlite_loop_reads = false});
    sql::async_sessionmaker maker({.bind = workers_only});
    run([&]() -> awaitable<void> {
        auto s = maker();
        co_await s->execute("CREATE TABLE written_on (thread INTEGER)");
        co_await s->execute(
            "CREATE TRIGGER note_thread AFTER INSERT ON owners BEGIN "
            "INSERT INTO written_on VALUES (test_thread()); END");
        co_await s->commit();
        // A short read, a flush's insert, a literal insert: none on the loop's thread.
        auto r = co_await s->execute("SELECT test_thread()");
        EXPECT_NE(r.scalar().as_int(), thread_tag()) << "a read ran on the loop";
        sql::Record o(owners_);
        o.set("name", "flushed");
        s->add(o);
        co_await s->commit();
        co_await s->execute("INSERT INTO owners (name) VALUES ('as text')");
        co_await s->commit();
        auto written = co_await s->execute("SELECT thread FROM written_on ORDER BY rowid");
        EXPECT_EQ(written.all().size(), 2u);
        for (auto& row : written.all()) EXPECT_NE(row[0].as_int(), thread_tag()) << "a write ran on the loop";
        // A long read leaves the loop serving its other tasks meanwhile.
        auto started = std::chrono::steady_clock::now();
        auto [count, stall] = co_await longest_stall(
            s->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) "
                       "SELECT count(*) FROM c"));
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(count.scalar().as_int(), 3000000);
        // Held on the loop, the read would have stalled it for all of its time; a loaded machine may
        // still take the loop's thread away for a few milliseconds now and then.
        EXPECT_LT(4 * stall, took) << "the loop was held while the read ran";
        co_await s->close();
    }());
    workers_only.close();
}

TEST_P(SqliteWritersTest, ALiteralSelectRunsAsAReadBesideAWriter) {
    // The health check's statement must not queue for a write turn behind a session that holds it.
    run([&]() -> awaitable<void> {
        auto writer = (*maker_)();
        writer->add(item("held"));
        co_await writer->flush();
        auto reader = (*maker_)();
        std::optional<sql::Result> r;
        bool waited =
            co_await times_out([&]() -> awaitable<void> { r = co_await reader->execute("SELECT 1"); }(),
                               std::chrono::seconds(3));
        EXPECT_FALSE(waited) << "SELECT 1 waited for the writer";
        if (r) {
            EXPECT_EQ(r->scalar().as_int(), 1);
        }
        // PostgreSQL cannot tell a read from text: it opens a transaction, which costs no wait there.
        if (GetParam().name == "sqlite") {
            EXPECT_FALSE(reader->in_transaction());
        }
        co_await reader->commit();
        co_await reader->close();
        co_await writer->commit();
        co_await writer->close();
    }());
    EXPECT_EQ(count_items(), 1);
}

TEST_P(SqliteWritersTest, AReadThatMeetsALockWaitsForItOnAWorker) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's locks";
    // Readers of a WAL database never meet a writer's lock, so the lock is one of an attached database
    // in the rollback journal, held by a writer outside the engine.
    std::string other = (dir_ / "other.db").string();
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    run([&]() -> awaitable<void> {
        auto conn = co_await engine_.connect();
        sql::Params file{other};
        co_await conn.execute("ATTACH DATABASE ? AS other", std::move(file));
        EXPECT_EQ(
            sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr),
            SQLITE_OK);
        auto ex = co_await asio::this_coro::executor;
        bool released = false;
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
                co_await pause(std::chrono::milliseconds(100));
                released = true;
                EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
            },
            asio::detached);
        auto r = co_await conn.execute("SELECT count(*), test_thread() FROM other.t");
        EXPECT_TRUE(released) << "the read did not wait for the lock";
        EXPECT_EQ(r.one()[0].as_int(), 2);
        EXPECT_NE(r.one()[1].as_int(), thread_tag()) << "the read waited on the loop";
        co_await conn.execute("DETACH DATABASE other");
        co_await conn.close();
    }());
    sqlite3_close(writer);
}

TEST_P(SqliteWritersTest, SteadyWritesKeepTheLogCheckpointed) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's write-ahead log";
    // Commits on the loop never checkpoint there: the checkpoints run on workers, and the log still
    // restarts from its beginning instead of growing with every write. With one connection the engine
    // has no write gate to finish a checkpoint under.
    constexpr int kRows = 3000;
    std::string body(3000, 'x');
    for (std::size_t pool : {5, 1}) {
        SCOPED_TRACE(pool);
        auto file = dir_ / fmt::format("steady-{}.db", pool);
        sql::Engine e = sql::create_async_engine("sqlite:///" + file.string(), {.pool_size = pool});
        run(sql::create_all(e, reg_.metadata));
        sql::async_sessionmaker maker({.bind = e});
        run([&]() -> awaitable<void> {
            auto s = maker();
            for (int i = 0; i < kRows; ++i) {
                auto r = item(fmt::format("row {}", i));
                r.set("body", body);
                s->add(r);
                co_await s->commit();
            }
            co_await s->close();
        }());
        auto wal = std::filesystem::file_size(file.string() + "-wal");
        EXPECT_GT(std::filesystem::file_size(file), kRows * body.size())
            << "the rows never reached the database file";
        // Unchecked, the log would hold every page written: about 15,000 pages here.
        EXPECT_LT(wal, 6000u * 4096u) << "the log grew with the writes";
        e.close();
    }
}

TEST_P(SqliteWritersTest, AReadThenWriteTransactionMeetsACommitOfAnotherConnection) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's snapshot rules";
    run([&]() -> awaitable<void> {
        // A session takes the write lock when it begins its transaction: its reads inside it can never
        // go stale.
        auto a = (*maker_)();
        a->add(item("a1"));
        co_await a->flush();
        co_await a->execute(sql::count(items_));
        auto b = (*maker_)();
        b->add(item("b1"));
        bool b_waited = co_await times_out(b->commit(), std::chrono::milliseconds(100));
        EXPECT_TRUE(b_waited) << "a second writer got in beside the first";
        a->add(item("a2"));
        co_await a->commit();
        co_await a->close();
        co_await b->close();
        // A plain connection's deferred transaction that read first fails its write as a conflict of its
        // own kind, which the caller can retry, not as a lock timeout. (The engine's own connections
        // begin holding the writers' turn: this one is of an engine of one connection, which has none.)
        sql::Engine single =
            sql::create_async_engine("sqlite:///" + (dir_ / "test.db").string(), {.pool_size = 1});
        auto c = co_await single.connect();
        co_await c.begin();
        co_await c.execute("SELECT count(*) FROM items");
        auto d = (*maker_)();
        d->add(item("d1"));
        co_await d->commit();
        co_await d->close();
        EXPECT_THROW(co_await c.execute("INSERT INTO items (name) VALUES ('c1')"), sql::TransactionConflict);
        co_await c.rollback();
        EXPECT_FALSE(c.in_transaction());
        co_await c.close();
        single.close();
    }());
    EXPECT_EQ(count_items(), 3);
}

TEST_P(SqliteWritersTest, ReadersFindConnectionsWhileWritersWaitForTheLock) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's single write lock";
    std::string file = "sqlite:///" + (dir_ / "test.db").string();
    sql::Engine two =
        sql::create_async_engine(file, {.pool_size = 2, .busy_timeout = std::chrono::milliseconds(3000)});
    sql::Engine other = sql::create_async_engine(file, {.pool_size = 1});
    sql::async_sessionmaker maker({.bind = two});
    std::atomic<int> written{0};
    run([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A writer outside this engine (another process, as far as it knows) holds the write lock.
        auto blocker = co_await other.connect();
        co_await blocker.begin();
        co_await blocker.execute("INSERT INTO owners (name) VALUES ('blocker')");
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(
                ex,
                [&, i]() -> awaitable<void> {
                    auto s = maker();
                    s->add(item(fmt::format("w{}", i)));
                    co_await s->commit();
                    co_await s->close();
                    ++written;
                },
                asio::detached);
        // The first writer holds the gate (its BEGIN waits for the lock on a worker), two are in line.
        auto& gate = *two.driver().pool().write_gate();
        EXPECT_TRUE(co_await eventually([&] { return gate.waiting() == 2; }));
        auto started = std::chrono::steady_clock::now();
        auto reader = maker();
        auto r = co_await reader->execute(sql::count(items_));
        EXPECT_EQ(r.scalar().as_int(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000))
            << "the reader waited behind the writers";
        co_await reader->close();
        co_await blocker.rollback();
        co_await blocker.close();
        EXPECT_TRUE(co_await eventually([&] { return written == 3; }));
    }());
    EXPECT_EQ(written.load(), 3);
    EXPECT_EQ(count_items(), 3);
    two.close();
    other.close();
}

TEST_P(SqliteWritersTest, ABeginRefusedByTheLockIsTheWritesErrorAndFreesTheGate) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's single write lock";
    std::string file = "sqlite:///" + (dir_ / "test.db").string();
    sql::Engine two =
        sql::create_async_engine(file, {.pool_size = 2, .busy_timeout = std::chrono::milliseconds(100)});
    sql::Engine other = sql::create_async_engine(file, {.pool_size = 1});
    sql::async_sessionmaker maker({.bind = two});
    run([&]() -> awaitable<void> {
        auto blocker = co_await other.connect();
        co_await blocker.begin();
        co_await blocker.execute("INSERT INTO owners (name) VALUES ('blocker')");
        auto a = maker();
        a->add(item("a"));
        EXPECT_THROW(co_await a->flush(), sql::OperationalError);
        EXPECT_FALSE(a->in_transaction());
        co_await blocker.rollback();
        co_await blocker.close();
        // The gate went with the failed begin, not with the session: another writer goes in while `a`
        // is still open.
        auto b = maker();
        b->add(item("b"));
        EXPECT_FALSE(co_await times_out(b->commit(), std::chrono::milliseconds(1000)));
        co_await b->close();
        // `a` goes on: its record is still pending and its next write begins afresh.
        co_await a->commit();
        co_await a->close();
    }());
    EXPECT_EQ(count_items(), 2);
    two.close();
    other.close();
}

TEST_P(SqliteWritersTest, AWriterWhoseTurnDoesNotComeWithinTheBusyTimeoutFailsAsLocked) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's write gate";
    sql::Engine e = sql::create_async_engine("sqlite:///" + (dir_ / "test.db").string(),
                                             {.busy_timeout = std::chrono::milliseconds(100)});
    sql::async_sessionmaker maker({.bind = e});
    run([&]() -> awaitable<void> {
        auto holder = maker();
        holder->add(item("holds the turn"));
        co_await holder->flush();
        auto waiter = maker();
        waiter->add(item("waits for it"));
        auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(co_await waiter->flush(), sql::OperationalError);
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
        EXPECT_FALSE(waiter->in_transaction());
        co_await waiter->close();
        // A plain connection's writers, beginning a transaction or writing outside one, the same.
        auto conn = co_await e.connect();
        for (bool begin : {true, false}) {
            SCOPED_TRACE(begin ? "begin" : "autocommit write");
            std::string error;
            started = std::chrono::steady_clock::now();
            try {
                if (begin)
                    co_await conn.begin();
                else
                    co_await conn.execute("INSERT INTO items (name) VALUES ('waits too')");
            } catch (const sql::OperationalError& err) {
                error = err.what();
            }
            EXPECT_NE(error.find("database is locked"), std::string::npos) << error;
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
            EXPECT_FALSE(conn.in_transaction());
        }
        co_await holder->commit();
        co_await holder->close();
        // The turn comes now; the connection that missed it goes on.
        co_await conn.begin();
        co_await conn.execute("INSERT INTO items (name) VALUES ('its turn came')");
        co_await conn.commit();
        co_await conn.close();
    }());
    EXPECT_EQ(count_items(), 2);
    e.close();
}

TEST_P(SqliteWritersTest, APlainConnectionsWriterWaitsItsTurnWithoutAWorkerAndItsReadsDoNotWait) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's write gate";
    // One worker thread: a writer waiting in SQLite's busy handler would hold it, and every read with it.
    sql::Engine e = sql::create_async_engine(
        "sqlite:///" + (dir_ / "test.db").string(),
        {.pool_size = 3, .busy_timeout = std::chrono::milliseconds(3000), .worker_threads = 1});
    sql::async_sessionmaker maker({.bind = e});
    auto& gate = *e.driver().pool().write_gate();
    // As the policy store writes: a transaction of its own, or one statement outside any.
    for (bool begin : {true, false}) {
        SCOPED_TRACE(begin ? "begin" : "autocommit write");
        run([&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto holder = maker();
            holder->add(item(fmt::format("holder {}", begin)));
            co_await holder->flush();
            bool written = false;
            asio::co_spawn(
                ex,
                [&]() -> awaitable<void> {
                    auto conn = co_await e.connect();
                    if (begin) co_await conn.begin();
                    co_await conn.execute(sql::insert(items_).value("name", fmt::format("plain {}", begin)));
                    if (begin) co_await conn.commit();
                    co_await conn.close();
                    written = true;
                },
                asio::detached);
            EXPECT_TRUE(co_await eventually([&] { return gate.waiting() == 1; }, std::chrono::seconds(2)))
                << "the writer did not queue for its turn";
            // Reads of a plain connection beside them, on the one worker: neither waits.
            auto reader = co_await e.connect();
            auto started = std::chrono::steady_clock::now();
            auto counted = co_await reader.execute(sql::count(items_));
            auto literal = co_await reader.execute("SELECT count(*) FROM items");
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000))
                << "a read waited behind the writers";
            EXPECT_EQ(counted.scalar().as_int(), begin ? 0 : 2);
            EXPECT_EQ(literal.scalar().as_int(), begin ? 0 : 2);
            co_await reader.close();
            EXPECT_FALSE(written) << "the writer went in beside the turn's holder";
            co_await holder->commit();
            co_await holder->close();
            EXPECT_TRUE(co_await eventually([&] { return written; }));
        }());
    }
    EXPECT_EQ(count_items(), 4);
    e.close();
}

// Sessions and plain connections take the pool's connections and the write turn in one order, so a
// turn's holder never waits for a connection that writers in line behind it hold: on a database nobody
// else uses, every writer waits only for those ahead of it, never out the busy timeout.
TEST_P(SqliteWritersTest, WritersOfSessionsAndPlainConnectionsNeverWaitForEachOther) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's write gate";
    sql::Engine e =
        sql::create_async_engine("sqlite:///" + (dir_ / "test.db").string(),
                                 {.pool_size = 3, .busy_timeout = std::chrono::milliseconds(2000)});
    sql::async_sessionmaker maker({.bind = e});
    std::vector<std::string> errors;
    int done = 0;
    auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration last{};
    run([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto writer = [&](std::chrono::milliseconds at, auto body) {
            asio::co_spawn(
                ex,
                [&, at, body]() -> awaitable<void> {
                    co_await pause(at);
                    try {
                        co_await body();
                    } catch (const std::exception& err) {
                        errors.push_back(err.what());
                    }
                    ++done;
                    last = std::chrono::steady_clock::now() - started;
                },
                asio::detached);
        };
        // A session holds the turn for 200 ms; another queues behind it with a flush of its own.
        writer(std::chrono::milliseconds(0), [&]() -> awaitable<void> {
            auto s = maker();
            s->add(item("holds the turn"));
            co_await s->flush();
            co_await pause(std::chrono::milliseconds(200));
            co_await s->commit();
            co_await s->close();
        });
        writer(std::chrono::milliseconds(20), [&]() -> awaitable<void> {
            auto s = maker();
            s->add(item("next in line"));
            co_await s->flush();
            co_await s->commit();
            co_await s->close();
        });
        // Then as many plain connections' writes as the pool holds.
        for (int i = 0; i < 3; ++i)
            writer(std::chrono::milliseconds(40), [&, i]() -> awaitable<void> {
                auto conn = co_await e.connect();
                co_await conn.execute(sql::insert(items_).value("name", fmt::format("plain {}", i)));
                co_await conn.close();
            });
        EXPECT_TRUE(co_await eventually([&] { return done == 5; }, std::chrono::seconds(10)));
    }());
    EXPECT_TRUE(errors.empty()) << fmt::format("{}", fmt::join(errors, "; "));
    EXPECT_LT(last, std::chrono::milliseconds(1000)) << "the writers waited for each other";
    EXPECT_EQ(count_items(), 5);
    e.close();
}

// Units of work run as one job each (a commit with nothing written before it): the turn passes from one
// to the next on the workers, so a loop that stops running costs the writers queued behind it nothing.
TEST_P(SqliteWritersTest, UnitsOfWorkPassTheWriteTurnOnWithoutWaitingForTheirLoop) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's write gate";
    constexpr int kUnits = 20;
    const std::string path = (dir_ / "test.db").string();
    auto& gate = *engine_.driver().pool().write_gate();
    std::int64_t stored_while_blocked = -1;
    run([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto holder = (*maker_)();
        holder->add(item("holder"));
        co_await holder->flush();  // holds the turn until its commit
        int done = 0;
        for (int i = 0; i < kUnits; ++i)
            asio::co_spawn(
                ex,
                [&, i]() -> awaitable<void> {
                    auto s = (*maker_)();
                    s->add(item(fmt::format("unit-{}", i)));
                    co_await s->commit();
                    co_await s->close();
                    ++done;
                },
                asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return gate.waiting() == std::size_t(kUnits); }));
        co_await holder->commit();
        // This loop, where every unit's task lives, stops for a while: the units commit meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM items WHERE name LIKE 'unit-%'", -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW) stored_while_blocked = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        co_await holder->close();
        EXPECT_TRUE(co_await eventually([&] { return done == kUnits; }));
    }());
    EXPECT_EQ(stored_while_blocked, kUnits) << "the units waited for their loop to pass the turn on";
    EXPECT_EQ(count_items(), kUnits + 1);
}

// A unit of one statement runs without BEGIN and COMMIT around it: SQLite makes the statement a
// transaction of its own, so when it fails (here at its end, where a deferred reference is checked
// outside a transaction) nothing of it is stored.
TEST_P(SqliteWritersTest, AUnitOfOneStatementThatFailsStoresNothing) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's units of work";
    const std::string late_refs = deferred_refs();
    sql::Model refs = reg_.declare(sql::TableModel("late_refs")
                                       .add_column({.name = "owner_id",
                                                    .type = sql::types::Integer(),
                                                    .primary_key = true,
                                                    .autoincrement = false}));
    auto stored = [&]() {
        return run([&]() -> awaitable<std::int64_t> {
            auto s = (*maker_)();
            auto r = co_await s->execute("SELECT count(*) FROM late_refs");
            co_await s->close();
            co_return r.scalar().as_int();
        }());
    };
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        sql::Record dangling(refs);
        dangling.set("owner_id", std::int64_t(-1));
        s->add(dangling);
        EXPECT_THROW(co_await s->commit(), sql::IntegrityError);
        EXPECT_FALSE(s->in_transaction());
        co_await s->rollback();
        co_await s->close();
    }());
    EXPECT_EQ(stored(), 0);
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        s->add(item("owner"));
        co_await s->commit();
        co_await s->close();
    }());
    EXPECT_EQ(count_items(), 1) << "the unit connection did not go on after a failed unit";
}

// A unit of work waits in the writers' line like any writer: out of time it fails as locked, and one
// whose task is cancelled in line never runs; neither stores anything, and the line goes on.
TEST_P(SqliteWritersTest, AUnitOfWorkThatWaitsTooLongFailsAsLockedAndOneCancelledInLineNeverRuns) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's write gate";
    sql::Engine e = sql::create_async_engine("sqlite:///" + (dir_ / "test.db").string(),
                                             {.busy_timeout = std::chrono::milliseconds(100)});
    sql::async_sessionmaker maker({.bind = e});
    auto& gate = *e.driver().pool().write_gate();
    run([&]() -> awaitable<void> {
        auto holder = maker();
        holder->add(item("holds the turn"));
        co_await holder->flush();

        auto late = maker();
        late->add(item("waits too long"));
        auto started = std::chrono::steady_clock::now();
        try {
            co_await late->commit();
            ADD_FAILURE() << "a unit committed while another writer held the turn";
        } catch (const sql::OperationalError& err) {
            EXPECT_EQ(err.code(), "5") << err.what();
        }
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
        co_await late->rollback();
        co_await late->close();

        auto cancelled = maker();
        cancelled->add(item("cancelled in line"));
        EXPECT_TRUE(co_await times_out(cancelled->commit(), std::chrono::milliseconds(20)));
        EXPECT_EQ(gate.waiting(), 0u) << "a cancelled unit stayed in line";
        co_await cancelled->rollback();
        co_await cancelled->close();

        co_await holder->commit();
        co_await holder->close();
        auto next = maker();
        next->add(item("after them"));
        co_await next->commit();
        co_await next->close();
    }());
    EXPECT_EQ(count_items(), 2);
    e.close();
}

// A unit whose task is cancelled while SQLite waits for a lock that another program holds stops waiting
// there and then: its task, the write turn and the worker are free at once, and nothing is stored.
TEST_P(SqliteWritersTest, ACancelledUnitStopsWaitingForALockHeldElsewhere) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's units of work";
    std::string file = "sqlite:///" + (dir_ / "test.db").string();
    // One worker: a unit left waiting would hold it, and the read below with it.
    sql::Engine e = sql::create_async_engine(
        file, {.pool_size = 2, .busy_timeout = std::chrono::milliseconds(5000), .worker_threads = 1});
    sql::Engine other = sql::create_async_engine(file, {.pool_size = 1});
    sql::async_sessionmaker maker({.bind = e});
    auto& gate = *e.driver().pool().write_gate();
    run([&]() -> awaitable<void> {
        auto blocker = co_await other.connect();
        co_await blocker.begin();
        co_await blocker.execute("INSERT INTO owners (name) VALUES ('blocker')");
        for (std::size_t rows : {1u, 3u}) {
            SCOPED_TRACE(fmt::format("a unit of {} statements", rows));
            auto s = maker();
            for (std::size_t i = 0; i < rows; ++i) s->add(item(fmt::format("cancelled {}", i)));
            auto started = std::chrono::steady_clock::now();
            EXPECT_TRUE(co_await times_out(s->commit(), std::chrono::milliseconds(100)));
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000))
                << "the cancelled unit went on waiting for the lock";
            EXPECT_TRUE(gate.try_acquire()) << "the cancelled unit kept the write turn";
            gate.release();
            auto reader = co_await e.connect();
            started = std::chrono::steady_clock::now();
            EXPECT_EQ((co_await reader.execute(sql::count(items_))).scalar().as_int(), 0);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000))
                << "the cancelled unit kept the worker";
            co_await reader.close();
            co_await s->rollback();
            co_await s->close();
        }
        co_await blocker.rollback();
        co_await blocker.close();
    }());
    EXPECT_EQ(count_items(), 0);
    e.close();
    other.close();
}

// ---- sessions failing at each step, beside healthy ones ----

enum class Fault {
    None,
    BeforeAnyWrite,
    AfterAWrite,
    CutOffMidWrite,
    DestroyedWithoutClose,
    RolledBack,
    CommitOntoAFullDisk,
    CommitBreaksADeferredKey,
    // A commit with nothing written before it: its unit of work runs as one job on a worker.
    OneJob,
    OneJobFailsAtAnInsert,
    OneJobFailsAtTheCommit,
    OneJobCutOffMidWrite,
};

struct FaultCase {
    Fault fault;
    const char* name;
};

constexpr FaultCase kFaults[] = {
    {Fault::None, "healthy"},
    {Fault::BeforeAnyWrite, "before-any-write"},
    {Fault::AfterAWrite, "after-a-write"},
    {Fault::CutOffMidWrite, "cut-off-mid-write"},
    {Fault::DestroyedWithoutClose, "destroyed-without-close"},
    {Fault::RolledBack, "rolled-back"},
    {Fault::CommitOntoAFullDisk, "commit-onto-a-full-disk"},
    {Fault::CommitBreaksADeferredKey, "commit-breaks-a-deferred-key"},
    {Fault::OneJob, "one-job"},
    {Fault::OneJobFailsAtAnInsert, "one-job-fails-at-an-insert"},
    {Fault::OneJobFailsAtTheCommit, "one-job-fails-at-the-commit"},
    {Fault::OneJobCutOffMidWrite, "one-job-cut-off-mid-write"},
};

bool one_job(Fault f) {
    return f == Fault::OneJob || f == Fault::OneJobFailsAtAnInsert || f == Fault::OneJobFailsAtTheCommit ||
           f == Fault::OneJobCutOffMidWrite;
}

// What one session of the matrix saw.
struct Outcome {
    Outcome(FaultCase w, std::string t) : what(w), tag(std::move(t)) {}
    FaultCase what;
    std::string tag;
    bool committed = false;  // its commit() reported success
    std::string error;       // the toolkit error its owner caught
    std::string code;
    bool hung = false;
    std::chrono::steady_clock::duration commit_took{};
};

TEST_P(SqliteWritersTest, SessionsFailingAtEachStepNeverCostAHealthyOneItsCommit) {
    const bool pg = GetParam().name == "postgres";
    const std::string late_refs = deferred_refs();
    constexpr int kRows = 3, kHealthy = 8, kCopies = 2;
    // A write that runs for seconds; the time limit below cuts it off after its transaction wrote.
    const std::string slow_write =
        pg ? "INSERT INTO " + qualified(items_) + " (name) SELECT 'cut' FROM pg_sleep(5)"
           : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000000) "
             "INSERT INTO items (name) SELECT 'cut ' || count(*) FROM c";
    // The deferred references as a model (keyed by its one column), for a unit of work whose COMMIT
    // fails by itself; and an insert that runs for seconds, for a unit cut off while it writes.
    sql::Model refs = reg_.declare(sql::TableModel("late_refs", {.schema = schema_})
                                       .add_column({.name = "owner_id",
                                                    .type = sql::types::Integer(),
                                                    .primary_key = true,
                                                    .autoincrement = false}));
    if (!pg)
        run([&]() -> awaitable<void> {
            auto s = (*maker_)();
            co_await s->execute("CREATE TABLE numbers (n INTEGER)");
            co_await s->execute(
                "INSERT INTO numbers WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                "WHERE x < 3000) SELECT x FROM c");
            co_await s->execute(
                "CREATE TRIGGER slow_insert AFTER INSERT ON items WHEN NEW.name LIKE '%-slow-%' BEGIN "
                "SELECT count(*) FROM numbers a, numbers b, numbers c; END");
            co_await s->commit();
            co_await s->close();
        }());
    auto session = [&](Outcome& out) -> awaitable<void> {
        auto s = (*maker_)();
        auto add_rows = [&](const char* step, std::size_t body = 0) {
            for (int i = 0; i < kRows; ++i) {
                auto r = item(fmt::format("{}-{}-{}", out.tag, step, i));
                if (body) r.set("body", std::string(body, 'x'));
                s->add(r);
            }
        };
        // Whether the session refuses a statement as one whose transaction the database ended.
        auto refuses_a_statement = [&]() -> awaitable<bool> {
            try {
                co_await s->execute(sql::count(items_));
            } catch (const sql::OperationalError& e) {
                co_return e.code() == "25P02";
            }
            co_return false;
        };
        try {
            switch (out.what.fault) {
                case Fault::None: {
                    add_rows("a");
                    co_await s->flush();
                    auto started = std::chrono::steady_clock::now();
                    co_await s->commit();
                    out.commit_took = std::chrono::steady_clock::now() - started;
                    out.committed = true;
                    break;
                }
                case Fault::BeforeAnyWrite:
                    co_await s->execute("SELECT no_such_column FROM " + qualified(items_));
                    break;
                case Fault::AfterAWrite:
                    add_rows("a");
                    co_await s->flush();
                    s->add(item(out.tag + "-a-0"));  // the unique name again
                    co_await s->flush();
                    break;
                case Fault::CutOffMidWrite: {
                    add_rows("a");
                    co_await s->flush();
                    EXPECT_TRUE(co_await times_out(s->execute(slow_write), std::chrono::milliseconds(50)));
                    // The session goes on as if nothing had happened. Its transaction is gone with
                    // the rows above: no statement and no commit may run as if it were not.
                    EXPECT_TRUE(co_await refuses_a_statement())
                        << "a statement ran after the transaction was lost";
                    s->add(item(out.tag + "-b-0"));
                    co_await s->commit();
                    out.committed = true;
                    break;
                }
                case Fault::DestroyedWithoutClose:
                    add_rows("a");
                    co_await s->flush();
                    s.reset();
                    co_return;
                case Fault::RolledBack:
                    add_rows("a");
                    co_await s->flush();
                    co_await s->rollback();
                    break;
                case Fault::CommitBreaksADeferredKey: {
                    // Every statement goes through; the COMMIT fails, and its transaction is gone
                    // with the rows: no statement and no commit may run as if it were not.
                    add_rows("a");
                    co_await s->execute("INSERT INTO " + late_refs + " (owner_id) VALUES (-1)");
                    bool failed = false;
                    try {
                        co_await s->commit();
                    } catch (const sql::IntegrityError&) {
                        failed = true;
                    }
                    EXPECT_TRUE(failed) << "the commit did not fail";
                    EXPECT_TRUE(co_await refuses_a_statement()) << "a statement ran after the commit failed";
                    s->add(item(out.tag + "-b-0"));
                    co_await s->commit();
                    out.committed = true;
                    break;
                }
                case Fault::OneJob:
                    add_rows("a");
                    co_await s->commit();
                    out.committed = true;
                    break;
                case Fault::OneJobFailsAtAnInsert:
                    add_rows("a");
                    s->add(item(out.tag + "-a-0"));  // the unique name again
                    co_await s->commit();
                    out.committed = true;
                    break;
                case Fault::OneJobFailsAtTheCommit: {
                    add_rows("a");
                    sql::Record dangling(refs);
                    dangling.set("owner_id", std::int64_t(999999));
                    s->add(dangling);
                    co_await s->commit();
                    out.committed = true;
                    break;
                }
                case Fault::OneJobCutOffMidWrite:
                    // The first copy's unit is one statement (run without BEGIN and COMMIT), the
                    // second's several.
                    if (out.tag.ends_with("-0"))
                        s->add(item(out.tag + "-slow-0"));
                    else
                        add_rows("slow");
                    EXPECT_TRUE(co_await times_out(s->commit(), std::chrono::milliseconds(50)));
                    co_await s->rollback();
                    break;
                case Fault::CommitOntoAFullDisk: {
                    // The session's own connection may not grow the file: its write meets a full disk.
                    auto pages = co_await s->execute("PRAGMA page_count");
                    co_await s->execute(
                        fmt::format("PRAGMA max_page_count = {}", pages.scalar().as_int() + 1));
                    add_rows("a", 64 * 1024);
                    co_await s->commit();
                    out.committed = true;
                    break;
                }
            }
        } catch (const sql::SqlError& e) {
            out.error = e.what();
            out.code = e.code();
        }
        // Its owner rolls back what failed (as a session scope does) and closes.
        if (!out.error.empty()) co_await s->rollback();
        if (out.what.fault == Fault::CommitOntoAFullDisk)
            co_await s->execute("PRAGMA max_page_count = 1073741823");
        // After the rollback the session is usable again.
        auto after = co_await s->execute("SELECT 1");
        EXPECT_EQ(after.scalar().as_int(), 1);
        co_await s->close();
    };

    std::vector<Outcome> outcomes;
    for (auto& f : kFaults) {
        if (pg && (f.fault == Fault::CommitOntoAFullDisk || one_job(f.fault))) continue;
        int copies = f.fault == Fault::None || f.fault == Fault::OneJob ? kHealthy : kCopies;
        for (int i = 0; i < copies; ++i) outcomes.emplace_back(f, fmt::format("{}-{}", f.name, i));
    }
    run([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (auto& out : outcomes)
            asio::co_spawn(
                ex,
                [&]() -> awaitable<void> {
                    out.hung = co_await times_out(session(out), std::chrono::seconds(20));
                },
                asio::detached);
        co_return;
    }());

    auto stored = [&](const std::string& tag) {
        return run([&]() -> awaitable<std::size_t> {
            auto s = (*maker_)();
            auto r = co_await s->execute(sql::select(items_).where(items_->c("name").like(tag + "-%")));
            co_await s->close();
            co_return r.records().size();
        }());
    };
    for (auto& out : outcomes) {
        SCOPED_TRACE(out.tag);
        EXPECT_FALSE(out.hung) << "the session hung";
        if (out.what.fault == Fault::None || out.what.fault == Fault::OneJob) {
            EXPECT_TRUE(out.committed) << out.error;
            EXPECT_EQ(stored(out.tag), std::size_t(kRows)) << "a reported commit is not fully stored";
            // A commit ends its own transaction: it waits for no other session's work.
            EXPECT_LT(out.commit_took, std::chrono::seconds(2));
            continue;
        }
        EXPECT_EQ(stored(out.tag), 0u) << "a failed session left rows behind";
        EXPECT_FALSE(out.committed) << "a session reported a commit that did not store its rows";
        switch (out.what.fault) {
            case Fault::BeforeAnyWrite:
            case Fault::AfterAWrite:
            case Fault::CommitOntoAFullDisk:
                EXPECT_FALSE(out.error.empty());
                break;
            case Fault::OneJobFailsAtAnInsert:
            case Fault::OneJobFailsAtTheCommit:
                EXPECT_FALSE(out.error.empty());
                EXPECT_EQ(std::stoi(out.code) & 0xff, SQLITE_CONSTRAINT) << out.error;
                break;
            case Fault::CutOffMidWrite:
            case Fault::CommitBreaksADeferredKey:
                EXPECT_EQ(out.code, "25P02") << out.error;
                break;
            default:
                EXPECT_TRUE(out.error.empty()) << out.error;
        }
    }
}

TEST_P(SqliteWritersTest, AConnectionWhoseCommitFailedRefusesToGoOn) {
    // A COMMIT that fails ends its transaction with everything in it (SQLite would keep it open; it is
    // rolled back, as PostgreSQL does): the connection refuses to go on as if it had not, until it rolls
    // back, and holds no writers' turn meanwhile.
    const std::string late_refs = deferred_refs();
    run([&]() -> awaitable<void> {
        auto conn = co_await engine_.connect();
        co_await conn.begin();
        co_await conn.execute("INSERT INTO " + qualified(items_) + " (name) VALUES ('before')");
        co_await conn.execute("INSERT INTO " + late_refs + " (owner_id) VALUES (-1)");
        EXPECT_THROW(co_await conn.commit(), sql::IntegrityError);
        EXPECT_FALSE(conn.in_transaction());
        // Another writer's turn comes at once.
        auto other = (*maker_)();
        other->add(item("other"));
        EXPECT_FALSE(co_await times_out(other->commit(), std::chrono::milliseconds(1000)));
        co_await other->close();
        co_await expect_refused_until_rollback(conn, qualified(items_), "the commit failed");
        co_await conn.execute("INSERT INTO " + qualified(items_) + " (name) VALUES ('rolled back first')");
        co_await conn.close();
    }());
    auto names = run([&]() -> awaitable<std::vector<std::string>> {
        auto s = (*maker_)();
        auto r = co_await s->execute(sql::select(items_).order_by(items_->c("name")));
        std::vector<std::string> out;
        for (auto& rec : r.records()) out.push_back(rec.get<std::string>("name"));
        co_await s->close();
        co_return out;
    }());
    EXPECT_EQ(names, (std::vector<std::string>{"other", "rolled back first"}));
}

TEST(SqlWriteGate, AWaiterBeatenToTheGateStaysFirstInLine) {
    auto gate = std::make_shared<sql::detail::WriteGate>(std::chrono::milliseconds(2000));
    std::vector<std::string> order;
    run([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        EXPECT_TRUE(gate->try_acquire());
        auto writer = [&](std::string name) -> awaitable<void> {
            co_await gate->acquire();
            order.push_back(name);
            gate->release();
        };
        asio::co_spawn(ex, writer("first waiter"), asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return gate->waiting() == 1; }));
        asio::co_spawn(ex, writer("second waiter"), asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return gate->waiting() == 2; }));
        // Released and taken again before the woken waiter's loop comes round to it.
        gate->release();
        EXPECT_TRUE(gate->try_acquire()) << "a free gate was not free to take";
        co_await asio::post(ex, asio::use_awaitable);
        EXPECT_TRUE(order.empty());
        gate->release();
        EXPECT_TRUE(co_await eventually([&] { return order.size() == 2; }));
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"first waiter", "second waiter"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, SqliteWritersTest, ::testing::ValuesIn(backends()), backend_name);

}  // namespace
}  // namespace taloran_sql_tests
