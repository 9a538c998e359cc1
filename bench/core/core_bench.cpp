// One `get_session` scope of the session manager around a primary-key select, against the same select
// through the bare client libraries: sqlite3 (statement prepared per query, and kept) and libpq
// (synchronous PQexecParams on one open connection).
//
// PostgreSQL cases run when TALORAN_TEST_PG_URL names a server and are skipped otherwise. The ratio of
// interest is Toolkit / Bare for each database.
#include "core/config/app_config.hpp"
#include "core/logger/logging_.hpp"
#include "core/services/sessionhub.hpp"
#include "platform/sql/sql.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>

namespace sql = taloran::sql;
namespace asio = boost::asio;
using taloran_core::AsyncSession;
using taloran_core::AsyncSessionService;

namespace {

// kRows must equal the 1000 rows that prepare_pg inserts. Every loop maps its counter onto an
// existing id with id % kRows + 1, so counter 0 gives id 1 and counter 1000 wraps back to id 1.
constexpr int kRows = 1000;
// Each case appends its own placeholder: "?" for sqlite3 and "$1" for libpq. The toolkit cases
// build the same where clause through sql::select.
constexpr const char* kSelect = "SELECT id, name, qty FROM core_bench_item WHERE id = ";

// Returns null both when the variable is unset and when it is empty, so an empty
// TALORAN_TEST_PG_URL skips the PostgreSQL cases just as an absent one does.
const char* pg_url() {
    const char* u = std::getenv("TALORAN_TEST_PG_URL");
    return u && *u ? u : nullptr;
}

std::string sqlite_path() {
    // The function-local static runs the setup lambda once per process, so every case and
    // configure() share one database file. The process id in the directory name gives concurrent
    // runs separate files.
    static std::string path = [] {
        auto dir = std::filesystem::temp_directory_path() / fmt::format("taloran-core-bench-{}", ::getpid());
        std::filesystem::create_directories(dir);
        auto p = (dir / "bench.db").string();
        sqlite3* db = nullptr;
        sqlite3_open(p.c_str(), &db);
        // The table is dropped and recreated on every run. BEGIN opens a transaction that the
        // COMMIT after the loop closes, so all kRows inserts are committed together rather than
        // one by one.
        sqlite3_exec(
            db,
            "PRAGMA journal_mode=WAL; DROP TABLE IF EXISTS core_bench_item;"
            "CREATE TABLE core_bench_item (id INTEGER PRIMARY KEY, name VARCHAR(50) NOT NULL, qty INTEGER);"
            "BEGIN;",
            nullptr, nullptr, nullptr);
        for (int i = 1; i <= kRows; ++i)
            sqlite3_exec(
                db,
                fmt::format("INSERT INTO core_bench_item VALUES ({0}, 'item {0}', {1})", i, i * 3).c_str(),
                nullptr, nullptr, nullptr);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return p;
    }();
    return path;
}

void prepare_pg() {
    // Runs once per process, and only after a case has checked that pg_url() is non-null. It
    // refills the server table so each run starts from the same 1000 rows.
    static bool done = [] {
        PGconn* c = PQconnectdb(pg_url());
        PQclear(PQexec(c, "DROP TABLE IF EXISTS core_bench_item"));
        PQclear(PQexec(
            c,
            "CREATE TABLE core_bench_item (id INTEGER PRIMARY KEY, name VARCHAR(50) NOT NULL, qty INTEGER)"));
        PQclear(PQexec(
            c, "INSERT INTO core_bench_item SELECT g, 'item ' || g, g * 3 FROM generate_series(1, 1000) g"));
        PQfinish(c);
        return true;
    }();
    (void)done;
}

// The configuration the manager reads its data sources from; logging at INFO as in production.
void configure() {
    // The YAML always declares the SQLite source "Bench" and adds "BenchPg" only when a server URL
    // is set. These names must match the strings the cases pass to toolkit_loop and session_loop.
    // The static makes the configuration load only once.
    static bool done = [] {
        std::string yaml = fmt::format(
            "environment:\n  model: prod\n  logging_level: INFO\ndatabases:\n  Bench: sqlite:///{}\n",
            sqlite_path());
        if (pg_url()) yaml += fmt::format("  BenchPg: {}\n", pg_url());
        taloran_core::AppConfig.load_string(yaml, "bench.yaml");
        return true;
    }();
    (void)done;
}

// Registry and model are function statics, so the table is declared once and every toolkit case
// selects through the same model. Each caller receives a copy of the handle.
sql::Model item_model() {
    static sql::Registry registry;
    static sql::Model model =
        registry.declare(sql::TableModel("core_bench_item")
                             .add_column({.name = "id", .type = sql::types::Integer(), .primary_key = true})
                             .add_column({.name = "name", .type = sql::types::String(50), .nullable = false})
                             .add_column({.name = "qty", .type = sql::types::Integer()}));
    return model;
}

// Prepares, binds, steps and finalizes on every iteration. It therefore measures the statement
// compile cost that BM_Sqlite_Bare_PreparedKept leaves out.
void BM_Sqlite_Bare_PrepareEach(benchmark::State& state) {
    sqlite3* db = nullptr;
    // Opened without SQLITE_OPEN_CREATE; the file already exists because sqlite_path() builds it
    // before returning the path.
    sqlite3_open_v2(sqlite_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    std::string q = kSelect;
    q += "?";
    int id = 0;
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr);
        sqlite3_bind_int(st, 1, id % kRows + 1);
        if (sqlite3_step(st) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int(st, 0));
            // The name is copied into a std::string so the column text is actually read and
            // copied, not just pointed at.
            benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))));
            benchmark::DoNotOptimize(sqlite3_column_int(st, 2));
        }
        sqlite3_finalize(st);
        ++id;
    }
    sqlite3_close(db);
}
BENCHMARK(BM_Sqlite_Bare_PrepareEach);

void BM_Sqlite_Bare_PreparedKept(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(sqlite_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    std::string q = kSelect;
    q += "?";
    sqlite3_stmt* st = nullptr;
    // Prepared once before the loop; each iteration only rebinds and resets.
    sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr);
    int id = 0;
    for (auto _ : state) {
        sqlite3_bind_int(st, 1, id % kRows + 1);
        if (sqlite3_step(st) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int(st, 0));
            benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))));
            benchmark::DoNotOptimize(sqlite3_column_int(st, 2));
        }
        // Reset rewinds the statement so the next step runs the query again. The next
        // sqlite3_bind_int replaces the bound id.
        sqlite3_reset(st);
        ++id;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}
BENCHMARK(BM_Sqlite_Bare_PreparedKept);

// The whole benchmark loop runs inside one task on a loop of this thread.
void toolkit_loop(benchmark::State& state, const char* source) {
    configure();
    auto items = item_model();
    AsyncSessionService svc;
    asio::io_context io;
    std::exception_ptr failed;
    // The benchmark's state loop runs inside the coroutine, so the co_await suspensions fall
    // inside the timing. io.run() returns only when the coroutine has finished or thrown.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            int id = 0;
            for (auto _ : state) {
                // Each iteration opens and closes one get_session scope, so the manager's
                // per-scope cost is timed along with the query.
                co_await svc.get_session(source, [&](AsyncSession& db) -> asio::awaitable<void> {
                    sql::Result r =
                        co_await db.execute(sql::select(items).where(items->c("id") == id % kRows + 1));
                    benchmark::DoNotOptimize(r.first_record());
                });
                ++id;
            }
        },
        [&](std::exception_ptr e) { failed = e; });
    io.run();
    // An exception ends the task early and lands in `failed`. It is rethrown here only to read its
    // message for SkipWithError, which marks the case as errored in the report.
    if (failed) {
        try {
            std::rethrow_exception(failed);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
}

// The same select in a toolkit session made and closed by hand, without the manager: the difference
// to the GetSession case is the manager's own cost (factory look-up, scope, log checks).
void session_loop(benchmark::State& state, const char* source, sql::Engine engine = {}) {
    configure();
    auto items = item_model();
    // With no engine argument, the engine comes from DatabaseEngine for the configured source
    // name. A non-empty engine argument, such as the inline one, replaces it.
    sql::async_sessionmaker maker(
        {.bind = engine ? engine : taloran_core::DatabaseEngine().get_async_engine(source),
         .class_ = {},
         .expire_on_commit = false,
         .autoflush = true,
         .autocommit = false});
    asio::io_context io;
    std::exception_ptr failed;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            int id = 0;
            for (auto _ : state) {
                // A new session every iteration, with commit and close awaited each time, so the
                // session's whole lifetime lies inside the timed loop.
                auto db = maker();
                sql::Result r =
                    co_await db->execute(sql::select(items).where(items->c("id") == id % kRows + 1));
                benchmark::DoNotOptimize(r.first_record());
                co_await db->commit();
                co_await db->close();
                ++id;
            }
        },
        [&](std::exception_ptr e) { failed = e; });
    io.run();
    if (failed) {
        try {
            std::rethrow_exception(failed);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
}

void BM_Sqlite_Toolkit_GetSession(benchmark::State& state) {
    toolkit_loop(state, "Bench");
}
BENCHMARK(BM_Sqlite_Toolkit_GetSession);

void BM_Sqlite_Toolkit_PlainSession(benchmark::State& state) {
    session_loop(state, "Bench");
}
BENCHMARK(BM_Sqlite_Toolkit_PlainSession);

// The same on an engine that runs SQLite on the caller's thread: what the hand-off to a worker costs.
void BM_Sqlite_Toolkit_PlainSessionInline(benchmark::State& state) {
    // Static, so the engine is built once and reused across repetitions. It points at the same
    // file as the "Bench" source.
    static sql::Engine inline_engine =
        sql::create_async_engine("sqlite:///" + sqlite_path(), {.sqlite_inline = true});
    session_loop(state, "Bench", inline_engine);
}
BENCHMARK(BM_Sqlite_Toolkit_PlainSessionInline);

void BM_Postgres_Bare(benchmark::State& state) {
    if (!pg_url()) {
        state.SkipWithError("TALORAN_TEST_PG_URL is not set");
        return;
    }
    prepare_pg();
    PGconn* c = PQconnectdb(pg_url());
    std::string q = kSelect;
    q += "$1";
    int id = 0;
    for (auto _ : state) {
        // libpq text parameters: the id is sent as a decimal string and its type is left to the
        // server (paramTypes null). Result format 0 asks for text values, which is why the columns
        // are read with atoi.
        std::string v = std::to_string(id % kRows + 1);
        const char* values[1] = {v.c_str()};
        PGresult* r = PQexecParams(c, q.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
        // Only a result with exactly one row is read. Any other result, an error included, is just
        // cleared.
        if (PQntuples(r) == 1) {
            benchmark::DoNotOptimize(std::atoi(PQgetvalue(r, 0, 0)));
            benchmark::DoNotOptimize(std::string(PQgetvalue(r, 0, 1)));
            benchmark::DoNotOptimize(std::atoi(PQgetvalue(r, 0, 2)));
        }
        PQclear(r);
        ++id;
    }
    PQfinish(c);
}
BENCHMARK(BM_Postgres_Bare);

void BM_Postgres_Toolkit_GetSession(benchmark::State& state) {
    if (!pg_url()) {
        state.SkipWithError("TALORAN_TEST_PG_URL is not set");
        return;
    }
    prepare_pg();
    toolkit_loop(state, "BenchPg");
}
BENCHMARK(BM_Postgres_Toolkit_GetSession);

void BM_Postgres_Toolkit_PlainSession(benchmark::State& state) {
    if (!pg_url()) {
        state.SkipWithError("TALORAN_TEST_PG_URL is not set");
        return;
    }
    prepare_pg();
    session_loop(state, "BenchPg");
}
BENCHMARK(BM_Postgres_Toolkit_PlainSession);

}  // namespace

// BENCHMARK_MAIN supplies main, which parses the benchmark flags and runs every registered case.
// The PostgreSQL cases run too and skip themselves when no server is set.
BENCHMARK_MAIN();
