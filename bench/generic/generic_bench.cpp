// `GenericMetaService::get_metadata` on a loaded catalogue of 1,000 entities (10 schemas of 100 tables,
// every one declared by a loaded metadata configuration), on one thread and on four at once. A lookup
// includes the construction of its EntityClass, which finds the entity's model. Target: under 1 µs per
// lookup.
//
//     build/bin/generic_bench --benchmark_filter=GetMetadata
#include "core/config/app_config.hpp"
#include "core/engine/database_engine.hpp"
#include "core/meta/routecfg.hpp"
#include "core/services/sessionhub.hpp"
#include "generic/meta/service.hpp"
#include "meta/generate/entity_table/catalog_models.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/sql/sql.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace sql = taloran::sql;
namespace asio = boost::asio;
namespace rt = taloran::rt;
using taloran_core::MetaConfigSetting;
using taloran_generic::EntityClass;
using taloran_generic::GenericMetaService;

namespace {

// The catalogue is kSchemas × kTablesPerSchema = 10 × 100 = 1,000 entities. Both the module below
// and write_catalogue loop over these two constants, so the declared tables and the catalogue rows
// stay in step when either constant changes.
constexpr int kSchemas = 10;
constexpr int kTablesPerSchema = 100;

std::string schema_name(int s) {
    return fmt::format("schema_{}", s);
}
std::string table_name(int s, int t) {
    return fmt::format("t_entity_{}_{}", s, t);
}
// The router name depends only on the table index. So entity-17 exists in every schema, and a
// lookup is told apart only by its schema: (schema_3, entity-17) and (schema_4, entity-17) are two
// different entities.
std::string router_name(int t) {
    return fmt::format("entity-{}", t);
}

// The application's configurations: one per schema, each declaring its hundred tables.
TALORAN_MODULE("generic_bench.catalogue.meta_config", [](rt::Module& m) {
    for (int s = 0; s < kSchemas; ++s) {
        // Each configuration is defined as MetaConfig{s} on engine "Bench". Its schema name and
        // router path are both schema_name(s), which matches the router_name given to that
        // schema's row in write_catalogue.
        auto config = m.define(
            fmt::format("MetaConfig{}", s),
            std::make_shared<MetaConfigSetting>(MetaConfigSetting::Options{.engine_name = "Bench",
                                                                           .schema_name = schema_name(s),
                                                                           .router_path = schema_name(s),
                                                                           .router_tags = std::nullopt}));
        // Every table is declared on its own configuration's RegistryModel with the same two
        // columns: an autoincrement bigint primary key "id" and a 64-character "name".
        for (int t = 0; t < kTablesPerSchema; ++t)
            m.define(table_name(s, t),
                     config->RegistryModel.declare(
                         sql::TableModel(table_name(s, t))
                             .add_column({.name = "id",
                                          .type = sql::types::BigInteger(),
                                          .primary_key = true,
                                          .autoincrement = true,
                                          .nullable = false})
                             .add_column({.name = "name", .type = sql::types::String(64)})));
    }
});

// Drives one coroutine to completion on a private io_context. The completion handler only stores
// the exception, and it is rethrown after io.run() returns, so a failing coroutine surfaces as an
// exception from run itself.
template <typename T>
void run(asio::awaitable<T> aw) {
    asio::io_context io;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
}

// Creates the catalogue tables in the "Meta" engine, then writes one MetaSchema row per schema and
// one MetaTable row per table, 1,010 rows in all.
asio::awaitable<void> write_catalogue() {
    const auto& m = taloran_meta::catalog_models();
    sql::Engine engine = taloran_core::DatabaseEngine().get_async_engine("Meta");
    co_await sql::create_all(engine, m.registry.metadata);
    sql::AsyncSession db(engine);
    for (int s = 0; s < kSchemas; ++s) {
        sql::Record schema(m.MetaSchema);
        schema.set("schema_name", schema_name(s))
            .set("router_name", schema_name(s))
            .set("engine_name", "Bench");
        db.add(schema);
        // The flush gives the schema row its generated meta_schema_id, which each table row reads
        // just below; without the flush that key would not be set yet.
        co_await db.flush();
        for (int t = 0; t < kTablesPerSchema; ++t) {
            sql::Record table(m.MetaTable);
            table.set("meta_schema_id", schema.get("meta_schema_id"))
                .set("table_name", table_name(s, t))
                .set("router_name", router_name(t));
            db.add(table);
        }
    }
    // A single commit covers every row, so the catalogue is written all at once or not at all.
    co_await db.commit();
    co_await db.close();
}

struct Paths {
    std::vector<std::pair<std::string, std::string>> all;
};

const Paths& loaded_catalogue() {
    // A function-local static, so the setup runs once per process even when four benchmark threads
    // call it together. C++ serialises initialisation of local statics.
    static const Paths paths = [] {
        // The directory name carries the process id, so two benchmark processes never share the
        // same SQLite files.
        auto dir =
            std::filesystem::temp_directory_path() / fmt::format("taloran-generic-bench-{}", ::getpid());
        std::filesystem::create_directories(dir);
        // The YAML points both "Meta" and "Bench" at SQLite files in that directory. {0} is used
        // twice, and the doubled braces are fmt escapes for literal braces in the YAML flow
        // mapping.
        taloran_core::AppConfig.load_string(
            fmt::format(
                "environment:\n  model: test\n  logging_level: WARNING\n"
                "routers:\n  - {{name: generic_bench, enabled: true, prefix: '', check_database: true}}\n"
                "databases:\n  Meta: sqlite:///{0}/meta.db\n  Bench: sqlite:///{0}/bench.db\n",
                dir.string()),
            "bench.yaml");
        // Importing the module runs the TALORAN_MODULE body above, which defines the ten
        // configurations and their declared tables.
        rt::import_module("generic_bench.catalogue.meta_config");
        run(write_catalogue());
        run(GenericMetaService().initialize());
        Paths p;
        // The pairs are (schema name, router name), the names get_metadata is asked with, in
        // schema-major order: index 0 is (schema_0, entity-0) and index 101 is (schema_1,
        // entity-1).
        for (int s = 0; s < kSchemas; ++s)
            for (int t = 0; t < kTablesPerSchema; ++t) p.all.emplace_back(schema_name(s), router_name(t));
        // Every entity looked up once, so the measured lookups are the steady state (module names
        // recorded, models indexed).
        for (auto& [schema, entity] : p.all) GenericMetaService().get_metadata(schema, entity);
        return p;
    }();
    return paths;
}

void BM_GetMetadata(benchmark::State& state) {
    const auto& paths = loaded_catalogue().all;
    GenericMetaService service;
    // Threads start at different places so they do not walk in step.
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 257;
    for (auto _ : state) {
        // The modulo wraps the index round the 1,000 pairs, so every entity is looked up in turn.
        const auto& [schema, entity] = paths[i++ % paths.size()];
        EntityClass e = service.get_metadata(schema, entity);
        // Keeps the constructed EntityClass from being optimised away, so its construction stays
        // in the timing.
        benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(state.iterations());
}
// UseRealTime reports wall-clock time, so the four-thread run shows throughput rather than the
// summed CPU time of the threads.
BENCHMARK(BM_GetMetadata)->Threads(1)->Threads(4)->UseRealTime();

// The EntityClass construction alone (module name given, as in the steady state).
void BM_EntityClass(benchmark::State& state) {
    // Called only for its setup: the configurations, module and databases must exist before an
    // EntityClass can find its model.
    loaded_catalogue();
    // The same name the TALORAN_MODULE above is registered under.
    const std::string module = "generic_bench.catalogue.meta_config";
    // This uses the table name t_entity_3_17 as the entity, not the router name entity-17 that
    // get_metadata is given.
    const std::string entity = table_name(3, 17), schema = schema_name(3);
    for (auto _ : state) {
        EntityClass e(
            {.entity_name = entity, .schema_name = schema, .engine_name = "Bench", .module_name = module});
        benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntityClass)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
