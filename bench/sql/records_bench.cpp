// A page of 20 notes from the driver's rows to the answer's JSON text: the rows become records (values
// converted to the columns' kinds), then the success envelope's text. `Convert` builds it as a JSON
// document and serialises it, `ConvertText` writes it straight from the records (what the notes list
// answers with). Both start from rows as a driver hands them over (copying them is `RowsOnly`, to
// subtract). `Session` reads the page from a SQLite file through a session (identity map included) and
// writes the text, on the caller's thread so the figure is the path's CPU, not a thread hop.
#include "platform/sql/detail/driver.hpp"
#include "platform/sql/sql.hpp"
#include "platform/web/http.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <unistd.h>
#include <filesystem>

namespace sql = taloran::sql;
namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr int kPage = 20;

sql::Model notes_model() {
    static sql::Registry reg;
    static sql::Model m = reg.declare(
        sql::TableModel("t_note")
            .add_column(
                {.name = "id", .type = sql::types::Integer(), .primary_key = true, .autoincrement = true})
            .add_column({.name = "tenant_id", .type = sql::types::BigInteger(), .index = true})
            .add_column({.name = "title", .type = sql::types::String(100), .nullable = false})
            .add_column({.name = "body", .type = sql::types::Text(), .nullable = false, .default_ = ""})
            .add_column({.name = "create_by", .type = sql::types::String(64)})
            .add_column({.name = "create_at", .type = sql::types::DateTime()})
            .add_column({.name = "update_by", .type = sql::types::String(64)})
            .add_column({.name = "update_at", .type = sql::types::DateTime()}));
    return m;
}

std::vector<sql::Value> note_row(int i) {
    sql::DateTime at{{2026, 12, 15}, {1, 2, i % 60, 123456 + i}};
    return {sql::Value(i),       sql::Value(1),         sql::Value("editor1 note " + std::to_string(i)),
            sql::Value("seed"),  sql::Value("editor1"), sql::Value(at),
            sql::Value(nullptr), sql::Value(nullptr)};
}

// The rows of one page as the SQLite driver hands them over (values already of the declared kinds).
sql::detail::RawResult page_rows() {
    sql::detail::RawResult raw;
    for (auto& c : notes_model()->columns()) raw.columns.push_back(c.name);
    for (int i = 1; i <= kPage; ++i) raw.rows.push_back(note_row(i));
    return raw;
}

// The handler's part: the records as JSON, in the success envelope, as text.
std::string answer(const std::vector<sql::Record>& notes) {
    json::array out;
    out.reserve(notes.size());
    for (const auto& note : notes) out.push_back(note.to_json());
    json::value envelope = json::object{{"code", 200}, {"message", "查询成功"}, {"data", std::move(out)}};
    return taloran::web::to_json_text(envelope);
}

// The same written as text straight from the records.
std::string answer_text(const std::vector<sql::Record>& notes) {
    std::string text;
    text.reserve(64 + 192 * notes.size());
    text += R"({"code":200,"message":"查询成功","data":)";
    sql::write_json(text, notes);
    text += '}';
    return text;
}

void BM_NotesPage_RowsOnly(benchmark::State& state) {
    const auto raw = page_rows();
    for (auto _ : state) {
        auto copy = raw;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_NotesPage_RowsOnly);

void BM_NotesPage_Convert(benchmark::State& state) {
    const auto raw = page_rows();
    auto c = sql::compile(sql::select(notes_model()).limit(kPage), sql::Dialect::SQLite);
    std::size_t bytes = 0;
    for (auto _ : state) {
        sql::Result r = sql::detail::make_result(raw, c);
        std::string text = answer(r.records());
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NotesPage_Convert);

void BM_NotesPage_ConvertText(benchmark::State& state) {
    const auto raw = page_rows();
    auto c = sql::compile(sql::select(notes_model()).limit(kPage), sql::Dialect::SQLite);
    {
        sql::Result r = sql::detail::make_result(raw, c);
        if (answer_text(r.records()) != answer(r.records())) state.SkipWithError("the two texts differ");
    }
    for (auto _ : state) {
        sql::Result r = sql::detail::make_result(raw, c);
        std::string text = answer_text(r.records());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_NotesPage_ConvertText);

void BM_NotesPage_Session(benchmark::State& state) {
    auto dir =
        std::filesystem::temp_directory_path() / ("taloran-records-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto engine =
        sql::create_async_engine("sqlite:///" + (dir / "notes.db").string(), {.sqlite_inline = true});
    auto model = notes_model();
    asio::io_context io;
    std::exception_ptr error;
    std::size_t bytes = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            {
                auto conn = co_await engine.connect();
                for (auto& ddl : sql::create_table_ddl(*model, sql::Dialect::SQLite))
                    co_await conn.execute(ddl, {});
                sql::AsyncSession s(engine);
                for (int i = 1; i <= 1000; ++i) {
                    sql::Record r(model);
                    auto row = note_row(i);
                    for (std::size_t k = 1; k < row.size(); ++k) r.set(model->columns()[k].name, row[k]);
                    s.add(r);
                }
                co_await s.commit();
                co_await s.close();
            }
            sql::async_sessionmaker maker({.bind = engine,
                                           .class_ = {},
                                           .expire_on_commit = false,
                                           .autoflush = true,
                                           .autocommit = false});
            int page = 0;
            for (auto _ : state) {
                auto s = maker();
                auto r = co_await s->execute(sql::select(model)
                                                 .where(model->c("tenant_id") == 1)
                                                 .order_by(model->c("id"))
                                                 .limit(kPage)
                                                 .offset((page++ % 50) * kPage));
                std::string text = answer_text(r.records());
                bytes = text.size();
                benchmark::DoNotOptimize(text);
                co_await s->close();
            }
        },
        [&](std::exception_ptr e) { error = e; });
    io.run();
    engine.close();
    std::filesystem::remove_all(dir);
    state.counters["bytes"] = static_cast<double>(bytes);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
    }
}
BENCHMARK(BM_NotesPage_Session);

}  // namespace

BENCHMARK_MAIN();
