// A session around a primary-key select through the toolkit, against the same select through the bare
// client libraries (synchronous sqlite3 with a prepared statement kept, synchronous libpq).
//
// PostgreSQL cases run when TALORAN_TEST_PG_URL names a server; they are skipped otherwise.
#include "platform/sql/sql.hpp"

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>

namespace sql = taloran::sql;
namespace asio = boost::asio;

namespace {

constexpr int kRows = 1000;

std::string sqlite_path() {
    static std::string path = [] {
        auto dir =
            std::filesystem::temp_directory_path() / ("taloran-sql-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto p = (dir / "bench.db").string();
        sqlite3* db = nullptr;
        sqlite3_open(p.c_str(), &db);
        sqlite3_exec(
            db,
            "PRAGMA journal_mode=WAL; DROP TABLE IF EXISTS bench_item;"
            "CREATE TABLE bench_item (id INTEGER PRIMARY KEY, name VARCHAR(50) NOT NULL, qty INTEGER);",
            nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 1; i <= kRows; ++i) {
            std::string q = "INSERT INTO bench_item (id, name, qty) VALUES (" + std::to_string(i) +
                            ", 'item " + std::to_string(i) + "', " + std::to_string(i * 3) + ")";
            sqlite3_exec(db, q.c_str(), nullptr, nullptr, nullptr);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return p;
    }();
    return path;
}

const char* pg_url() {
    const char* u = std::getenv("TALORAN_TEST_PG_URL");
    return u && *u ? u : nullptr;
}

void prepare_pg() {
    static bool done = [] {
        PGconn* c = PQconnectdb(pg_url());
        PQclear(PQexec(c, "DROP TABLE IF EXISTS bench_item"));
        PQclear(PQexec(
            c, "CREATE TABLE bench_item (id INTEGER PRIMARY KEY, name VARCHAR(50) NOT NULL, qty INTEGER)"));
        PQclear(PQexec(
            c, "INSERT INTO bench_item SELECT g, 'item ' || g, g * 3 FROM generate_series(1, 1000) g"));
        PQfinish(c);
        return true;
    }();
    (void)done;
}

sql::Model bench_model() {
    static sql::Registry reg;
    static sql::Model m =
        reg.declare(sql::TableModel("bench_item")
                        .add_column({.name = "id", .type = sql::types::Integer(), .primary_key = true})
                        .add_column({.name = "name", .type = sql::types::String(50), .nullable = false})
                        .add_column({.name = "qty", .type = sql::types::Integer()}));
    return m;
}

// One session per iteration: open, select one record by primary key, commit, close.
void toolkit_loop(benchmark::State& state, sql::Engine engine) {
    sql::async_sessionmaker maker(
        {.bind = engine, .class_ = {}, .expire_on_commit = false, .autoflush = true, .autocommit = false});
    auto model = bench_model();
    asio::io_context io;
    std::exception_ptr error;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            int id = 0;
            for (auto _ : state) {
                auto s = maker();
                auto rec = co_await s->get(model, (id++ % kRows) + 1);
                if (!rec) throw std::runtime_error("row missing");
                benchmark::DoNotOptimize(rec->get("qty").as_int());
                co_await s->commit();
                co_await s->close();
            }
        },
        [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
    engine.close();
}

void BM_Sqlite_Bare(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(sqlite_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, name, qty FROM bench_item WHERE id = ?", -1, &st, nullptr);
    int id = 0;
    for (auto _ : state) {
        sqlite3_bind_int(st, 1, (id++ % kRows) + 1);
        if (sqlite3_step(st) != SQLITE_ROW) {
            state.SkipWithError("row missing");
            break;
        }
        std::string name(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        benchmark::DoNotOptimize(sqlite3_column_int64(st, 2));
        benchmark::DoNotOptimize(name);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}
BENCHMARK(BM_Sqlite_Bare);

void BM_Sqlite_Toolkit(benchmark::State& state) {
    toolkit_loop(state, sql::create_async_engine("sqlite:///" + sqlite_path()));
}
BENCHMARK(BM_Sqlite_Toolkit);

// The same without the worker hand-off: what the thread hop costs.
void BM_Sqlite_ToolkitInline(benchmark::State& state) {
    toolkit_loop(state, sql::create_async_engine("sqlite:///" + sqlite_path(), {.sqlite_inline = true}));
}
BENCHMARK(BM_Sqlite_ToolkitInline);

void BM_Postgres_Bare(benchmark::State& state) {
    if (!pg_url()) {
        state.SkipWithError("TALORAN_TEST_PG_URL is not set");
        return;
    }
    prepare_pg();
    PGconn* c = PQconnectdb(pg_url());
    int id = 0;
    for (auto _ : state) {
        std::string v = std::to_string((id++ % kRows) + 1);
        const char* values[] = {v.c_str()};
        PGresult* r = PQexecParams(c, "SELECT id, name, qty FROM bench_item WHERE id = $1", 1, nullptr,
                                   values, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
            state.SkipWithError("query failed");
            PQclear(r);
            break;
        }
        std::string name(PQgetvalue(r, 0, 1));
        benchmark::DoNotOptimize(std::atoll(PQgetvalue(r, 0, 2)));
        benchmark::DoNotOptimize(name);
        PQclear(r);
    }
    PQfinish(c);
}
BENCHMARK(BM_Postgres_Bare);

void BM_Postgres_Toolkit(benchmark::State& state) {
    if (!pg_url()) {
        state.SkipWithError("TALORAN_TEST_PG_URL is not set");
        return;
    }
    prepare_pg();
    toolkit_loop(state, sql::create_async_engine(pg_url()));
}
BENCHMARK(BM_Postgres_Toolkit);

}  // namespace

BENCHMARK_MAIN();
