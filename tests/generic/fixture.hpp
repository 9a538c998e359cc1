// The application side of the generic tests: a router package "generic_fixture" whose modules declare
// table models through metadata configurations, and a catalogue in a SQLite file that describes them.
//
//   generic_fixture                    package; re-exports TItem (so it is not where TItem was declared)
//   generic_fixture.shop.meta_config   MetaConfig: schema "shop" on the data source "Shop"
//   generic_fixture.shop.t_item        TItem (t_item), declared here
//   generic_fixture.shop.views         TDual, VDual, VItem (t_dual, v_dual, v_item)
//   generic_fixture.archive.meta_config MetaConfig of schema "archive" and its model t_box, bound nowhere
//   else generic_fixture.other.meta_config  MetaConfig: schema "shop" again, on the data source "Other", with
//   a
//                                      t_item of its own
//
// Catalogue (schemas in id order):
//   1 shop     router "shop"     tables items->t_item, old->t_old (inactive), dual->t_dual
//                                views  dual->v_dual, item_view->v_item, gone->v_gone (inactive)
//   2 archive  router "archive"  (is_active false: schemas are not filtered) table boxes->t_box
//   3 blank    router ""         table things->t_thing (no model declared anywhere)
//   4 nulled   router null
#pragma once

#include "core/config/app_config.hpp"
#include "core/engine/database_engine.hpp"
#include "core/logger/logging_.hpp"
#include "core/services/sessionhub.hpp"
#include "meta/generate/entity_table/catalog_models.hpp"
#include "platform/runtime/loop.hpp"
#include "platform/sql/sql.hpp"
#include "tests/core/db_fixture.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace taloran_generic::testing {

namespace sql = taloran::sql;
using taloran_core::testing::TempDir;

// On the tests' one loop: the SQL toolkit's workers post their last completion to it and may still be
// inside that post when the coroutine's caller goes on.
template <typename T>
T run(boost::asio::awaitable<T> task) {
    return taloran_tests::run_on_test_loop(std::move(task));
}

// Imports the fixture package's modules (the way the start-up loader would).
void import_fixture_modules();

inline sql::Record catalog_record(const sql::Model& model,
                                  std::initializer_list<std::pair<const char*, sql::Value>> values) {
    sql::Record r(model);
    for (auto& [k, v] : values) r.set(k, v);
    return r;
}

// Writes the catalogue above into the engine's database (tables created first).
inline boost::asio::awaitable<void> write_catalogue(sql::Engine engine) {
    const auto& m = taloran_meta::catalog_models();
    co_await sql::create_all(engine, m.registry.metadata);
    sql::AsyncSession s(engine);
    auto schema = [&](const char* name, sql::Value router, bool active) {
        return catalog_record(
            m.MetaSchema,
            {{"schema_name", name}, {"router_name", router}, {"engine_name", "Shop"}, {"is_active", active}});
    };
    s.add(schema("shop", "shop", true));
    s.add(schema("archive", "archive", false));
    s.add(schema("blank", "", true));
    s.add(schema("nulled", nullptr, true));
    co_await s.flush();
    auto table = [&](int schema_id, const char* name, const char* router, bool active = true) {
        s.add(catalog_record(m.MetaTable, {{"meta_schema_id", schema_id},
                                           {"table_name", name},
                                           {"router_name", router},
                                           {"is_active", active}}));
    };
    auto view = [&](int schema_id, const char* name, const char* router, bool active = true) {
        s.add(catalog_record(m.MetaView, {{"meta_schema_id", schema_id},
                                          {"view_name", name},
                                          {"router_name", router},
                                          {"is_active", active}}));
    };
    table(1, "t_item", "items");
    table(1, "t_old", "old", false);
    table(1, "t_dual", "dual");
    view(1, "v_dual", "dual");
    view(1, "v_item", "item_view");
    view(1, "v_gone", "gone", false);
    table(2, "t_box", "boxes");
    table(3, "t_thing", "things");
    co_await s.commit();
    co_await s.close();
}

// A configuration whose router entries name the fixture package, with the catalogue "Meta" at
// `meta_url` and the data sources "Shop" and "Other" as SQLite files in `dir`.
inline void load_config(const TempDir& dir, const std::string& meta_url) {
    taloran_core::AppConfig.load_string(
        fmt::format("environment:\n  model: test\n  logging_level: WARNING\n"
                    "routers:\n"
                    "  - {{name: taloran_core, enabled: true, prefix: '', check_database: false}}\n"
                    "  - {{name: generic_fixture, enabled: true, prefix: '', check_database: true}}\n"
                    "  - {{name: generic_missing_pkg, enabled: true, prefix: '', check_database: true}}\n"
                    "databases:\n  Meta: \"{}\"\n  Shop: {}\n  Other: {}\n",
                    meta_url, dir.sqlite_url("shop.db"), dir.sqlite_url("other.db")),
        "generic.yaml");
}

// One statement outside any transaction (CREATE DATABASE, PRAGMA) on a connection of its own.
inline boost::asio::awaitable<void> execute_alone(std::string url, std::string statement) {
    sql::Engine engine = sql::create_async_engine(url);
    {
        sql::AsyncSession db(engine, {.autocommit = true});
        co_await db.execute(statement);
        co_await db.close();
    }
    co_await engine.dispose();
}

}  // namespace taloran_generic::testing
