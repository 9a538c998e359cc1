// codegen_bench: the generator over a large catalogue, as a whole process.
//
//     codegen_bench TEMPLATES_DIR [TABLES=200] [COLUMNS=15]
//
// Builds, in a fresh temporary workspace, a SQLite catalogue of one schema with TABLES tables of
// COLUMNS columns each (a primary key, an index, a foreign key to the table before, every column type
// in turn), then runs render_schema: one entity module (through black) and one page per table. Prints
// the seeding and rendering times and the number of files written, and removes the workspace.
// Run it under farm-bench; TALORAN_BLACK_ONCE=1 in the environment starts black once per module
// instead of keeping one running, which shows what the formatter's start costs.
#include "core/config/app_config.hpp"
#include "core/engine/database_engine.hpp"
#include "meta/generate/entity_table/catalog.hpp"
#include "meta/tools/codegenkit.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sql = taloran::sql;
using taloran_meta::catalog_models;

// Pairs a py_type with an sa_type. An empty sa_type leaves that column's sa_type set to an empty
// string.
struct ColumnKind {
    const char* py_type;
    const char* sa_type;
};
// Twelve kinds. Column c takes kinds[c % 12], so with 15 columns, columns 2 to 11 use kinds 2 to
// 11 and columns 12 to 14 wrap round to kinds 0 to 2.
const ColumnKind kinds[] = {{"str", ""},     {"int", ""},     {"Decimal", "Numeric"}, {"datetime", ""},
                            {"date", ""},    {"time", ""},    {"bool", "Boolean"},    {"float", "Float"},
                            {"EnumInt", ""}, {"EnumStr", ""}, {"str", "Text"},        {"dict", "JSON"}};

// Sets the fields in the order given on a fresh record of the model.
sql::Record make(const sql::Model& model, std::vector<std::pair<const char*, sql::Value>> fields) {
    sql::Record r(model);
    for (auto& [k, v] : fields) r.set(k, v);
    return r;
}

std::string table_name(int t) {
    // Zero-padded to three digits, so 7 becomes t_bench_007 and names sort in table order up to
    // 999; from 1,000 the name just grows wider.
    return fmt::format("t_bench_{:03}", t);
}

// Rows come out in index order, with sort_order equal to the index; detail_rows relies on that
// order.
std::vector<sql::Record> table_rows(const sql::Value& schema, int tables) {
    std::vector<sql::Record> rows;
    for (int t = 0; t < tables; ++t)
        rows.push_back(make(catalog_models().MetaTable, {{"meta_schema_id", schema},
                                                         {"table_name", table_name(t)},
                                                         {"comment", fmt::format("表 {}", t)},
                                                         {"sort_order", t}}));
    return rows;
}

// The tables must already be flushed so that meta_table_id is set. The position t in the vector is
// assumed to be table t, which is how the parent name and index name are derived.
std::vector<sql::Record> detail_rows(const std::vector<sql::Record>& tables, int columns) {
    const auto& m = catalog_models();
    std::vector<sql::Record> rows;
    for (std::size_t t = 0; t < tables.size(); ++t) {
        sql::Value id = tables[t].get("meta_table_id");
        std::string name = table_name(static_cast<int>(t));
        // Column 0 of every table is the autoincrement bigint primary key "id".
        rows.push_back(make(m.MetaColumn, {{"meta_table_id", id},
                                           {"name", "id"},
                                           {"py_type", "int"},
                                           {"sa_type", "BigInteger"},
                                           {"nullable", false},
                                           {"is_primary", true},
                                           {"is_increment", true},
                                           {"comment", "主键"},
                                           {"sort_order", 0}}));
        // Column 1, "parent_id", is an indexed nullable int that the foreign key below refers
        // from.
        rows.push_back(make(m.MetaColumn, {{"meta_table_id", id},
                                           {"name", "parent_id"},
                                           {"py_type", "int"},
                                           {"nullable", true},
                                           {"is_index", true},
                                           {"sort_order", 1}}));
        // Extra columns start at 2, so a COLUMNS value of 2 or less gives only the two fixed
        // columns.
        for (int c = 2; c < columns; ++c) {
            const ColumnKind& k = kinds[c % std::size(kinds)];
            rows.push_back(make(m.MetaColumn, {{"meta_table_id", id},
                                               {"name", fmt::format("field_{:02}", c)},
                                               {"py_type", k.py_type},
                                               {"sa_type", k.sa_type},
                                               {"nullable", c % 3 == 0},
                                               {"max_length", std::string(k.py_type) == "str" ? sql::Value(64)
                                                                                              : sql::Value()},
                                               {"comment", fmt::format("字段 {}", c)},
                                               {"sort_order", c}}));
        }
        // Every table gets a primary key constraint on "id" and an index on parent_id.
        rows.push_back(make(m.MetaConstraint, {{"meta_table_id", id},
                                               {"constr_type", "primary_key"},
                                               {"constr_columns", R"(["id"])"},
                                               {"referred_table", name},
                                               {"sort_order", 0}}));
        rows.push_back(make(m.MetaConstraint, {{"meta_table_id", id},
                                               {"constr_type", "index_key"},
                                               {"constr_name", "idx_" + name + "_parent"},
                                               {"constr_columns", R"(["parent_id"])"},
                                               {"referred_table", name},
                                               {"sort_order", 1}}));
        // Table 0 has no foreign key. Each later table refers to the table before it, so 200
        // tables form one chain of 199 links.
        if (t > 0) {
            std::string parent = table_name(static_cast<int>(t) - 1);
            rows.push_back(
                make(m.MetaConstraint, {{"meta_table_id", id},
                                        {"constr_type", "foreign_key"},
                                        {"constr_columns", R"(["parent_id"])"},
                                        {"referred_table", parent},
                                        {"referred_columns", R"(["id"])"},
                                        {"constr_options", R"({"ondelete": "SET NULL"})"},
                                        {"constr_field", "parent"},
                                        {"constr_class", taloran_meta::MetaConverter::get_camel_name(parent)},
                                        {"relationship_field", "children"},
                                        {"sort_order", 2}}));
        }
    }
    return rows;
}

// Rows are built outside the coroutines: g++ 12 mis-compiles braced lists that live across a co_await.
sql::Record schema_row() {
    // "bench" is the schema name that render passes to render_schema; the two must match or
    // nothing is rendered.
    return make(catalog_models().MetaSchema, {{"schema_name", "bench"},
                                              {"engine_name", "Bench"},
                                              {"output_frontend", "web"},
                                              {"output_backend", "server"}});
}

// Creates the catalogue tables, then inserts the schema, the tables and their columns and
// constraints.
boost::asio::awaitable<void> seed(sql::Engine engine, int tables, int columns) {
    co_await sql::create_all(engine, catalog_models().registry.metadata);
    sql::AsyncSession db(engine);
    sql::Record schema = schema_row();
    db.add(schema);
    // Each flush generates the keys the next step reads: first meta_schema_id for the table rows,
    // then meta_table_id for the detail rows.
    co_await db.flush();
    std::vector<sql::Record> rows = table_rows(schema.get("meta_schema_id"), tables);
    for (auto& r : rows) db.add(r);
    co_await db.flush();
    std::vector<sql::Record> details = detail_rows(rows, columns);
    for (auto& r : details) db.add(r);
    // All seeded rows are committed in one transaction.
    co_await db.commit();
    co_await db.close();
}

// files is taken by reference and counts every write reported by the generator's observer.
boost::asio::awaitable<void> render(sql::Engine engine, std::size_t& files) {
    sql::AsyncSession db(engine);
    taloran_meta::MetaTemplate generator(&db);
    // Counts every write whatever its Written value.
    generator.set_write_observer([&](const fs::path&, taloran_meta::MetaTemplate::Written) { ++files; });
    co_await generator.render_schema("bench");
    co_await db.close();
}

template <class Aw>
void run(Aw aw) {
    // The same pattern as elsewhere: a private io_context, with the coroutine's exception rethrown
    // after it finishes.
    boost::asio::io_context io;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: codegen_bench TEMPLATES_DIR [TABLES=200] [COLUMNS=15]\n");
        // A missing templates directory exits with status 2; runtime failures below exit with 1.
        return 2;
    }
    int tables = argc > 2 ? std::stoi(argv[2]) : 200;
    int columns = argc > 3 ? std::stoi(argv[3]) : 15;
    // The workspace is named by process id, so parallel runs do not collide.
    fs::path ws = fs::temp_directory_path() / fmt::format("codegen-bench-{}", ::getpid());
    fs::create_directories(ws / "app/config");
    int status = 0;
    try {
        // Writes app.yaml with the Meta SQLite path and the templates path, made absolute so it no
        // longer depends on the working directory, then loads it as the app's configuration.
        std::ofstream(ws / "app/config/app.yaml")
            << "databases:\n  Meta: sqlite:///" << (ws / "meta.db").string()
            << "\npaths:\n  templates: " << fs::absolute(argv[1]).string() << "\n";
        taloran_core::AppConfig.load_dir(ws / "app/config");
        sql::Engine engine = taloran_core::DatabaseEngine().get_async_engine("Meta");
        auto t0 = std::chrono::steady_clock::now();
        // The seed and render times are measured separately with a monotonic clock.
        run(seed(engine, tables, columns));
        auto t1 = std::chrono::steady_clock::now();
        std::size_t files = 0;
        run(render(engine, files));
        auto t2 = std::chrono::steady_clock::now();
        // Closes the engines before the times are printed and the workspace is removed.
        taloran_core::DatabaseEngine().close();
        std::printf(
            "codegen_bench: %d tables x %d columns: seed %.2f s, render_schema %.2f s, %zu files written\n",
            tables, columns, std::chrono::duration<double>(t1 - t0).count(),
            std::chrono::duration<double>(t2 - t1).count(), files);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "codegen_bench: %s\n", e.what());
        status = 1;
    }
    // The workspace is removed whether or not the run threw.
    fs::remove_all(ws);
    return status;
}
