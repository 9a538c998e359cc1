// The generic metadata directory against a real catalogue (see fixture.hpp for its contents): a SQLite
// file, or, run with TALORAN_TEST_BACKEND=postgres, a database of its own on the PostgreSQL server of
// TALORAN_TEST_PG_URL.
#include "generic/meta/service.hpp"

#include "core/exception/service_exception.hpp"
#include "tests/generic/fixture.hpp"
#include "tests/support/backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace taloran_generic {
namespace {

namespace asio = boost::asio;
using taloran_core::AsyncSessionService;
using taloran_core::ValidError;
using testing::run;
using testing::TempDir;

// The outcome of a lookup: the entity name, or the field of the ValidError.
std::string outcome(std::string_view schema_path, std::string_view entity_path) {
    try {
        return GenericMetaService().get_metadata(schema_path, entity_path).entity_name();
    } catch (const ValidError& e) {
        return "error:" + e.fields().value_or("?");
    }
}

// What a lookup answered before anything was loaded, recorded before the first test runs (the
// directory is one per process, so no test can see it fresh).
std::optional<std::string> g_fresh_outcome;

class FreshLookup : public ::testing::Environment {
  public:
    void SetUp() override { g_fresh_outcome = outcome("shop", "items"); }
};
[[maybe_unused]] ::testing::Environment* const g_fresh_env =
    ::testing::AddGlobalTestEnvironment(new FreshLookup);

class GenericMetaTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        std::string meta_url = dir_->sqlite_url("meta.db");
        if (taloran_tests::on_postgres()) {
            auto pg = taloran_core::testing::pg_url();
            if (!pg) GTEST_SKIP() << "TALORAN_TEST_PG_URL is not set: PostgreSQL tests skipped";
            admin_url_ = *pg;
            database_ = taloran_core::testing::unique_name("generic");
            run(testing::execute_alone(admin_url_, "CREATE DATABASE " + database_));
            meta_url = admin_url_.substr(0, admin_url_.rfind('/') + 1) + database_;
        }
        testing::load_config(*dir_, meta_url);
        testing::import_fixture_modules();
        EntityClass::_reset_index_for_testing();
        run(testing::write_catalogue(taloran_core::DatabaseEngine().get_async_engine("Meta")));
    }
    static void TearDownTestSuite() {
        run(AsyncSessionService().close_all());
        taloran_core::AppConfig.reset();
        if (!database_.empty())
            run(testing::execute_alone(admin_url_, "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)"));
        delete dir_;
    }
    void SetUp() override { run(GenericMetaService().initialize()); }

    static sql::Engine meta_engine() { return taloran_core::DatabaseEngine().get_async_engine("Meta"); }

    // Literal SQL on the catalogue, committed.
    static void change_catalogue(std::string statement) {
        run([](std::string sql) -> asio::awaitable<void> {
            sql::AsyncSession s(meta_engine());
            co_await s.execute(sql);
            co_await s.commit();
            co_await s.close();
        }(std::move(statement)));
    }

    static TempDir* dir_;
    static std::string admin_url_;  // PostgreSQL: the server's maintenance database
    static std::string database_;   // PostgreSQL: the catalogue's own database
};
TempDir* GenericMetaTest::dir_ = nullptr;
std::string GenericMetaTest::admin_url_;
std::string GenericMetaTest::database_;

TEST_F(GenericMetaTest, LookupBeforeAnyLoadFailsOnTheSchema) {
    EXPECT_EQ(g_fresh_outcome, "error:schema_path");
}

TEST_F(GenericMetaTest, PathsResolveAsTheCatalogueSays) {
    struct Case {
        const char* schema;
        const char* entity;
        const char* expected;
    };
    for (const Case& c : {
             Case{"shop", "items", "t_item"},
             Case{"shop", "dual", "v_dual"},  // the view replaces the table of the same router name
             Case{"shop", "item_view", "v_item"}, Case{"shop", "old", "error:entity_path"},  // inactive table
             Case{"shop", "gone", "error:entity_path"},                                      // inactive view
             Case{"archive", "boxes", "t_box"},  // an inactive schema is loaded all the same
             Case{"blank", "things",
                  "error:schema_path"},  // the schema name does not stand in for its router name
             Case{"nulled", "x", "error:schema_path"},
             Case{"Shop", "items", "error:schema_path"},  // exact keys: case counts
             Case{"shop", "items ", "error:entity_path"},
             Case{"", "things", "error:entity_name"},  // reachable, but no configuration declares t_thing
         }) {
        SCOPED_TRACE(std::string(c.schema) + "/" + c.entity);
        EXPECT_EQ(outcome(c.schema, c.entity), c.expected);
    }
    EntityClass e = GenericMetaService().get_metadata("archive", "boxes");
    EXPECT_EQ(e.schema_name(), "archive");
    EXPECT_EQ(e.engine_name(), "Shop");
}

TEST_F(GenericMetaTest, ErrorsCarryTheExactTexts) {
    struct Case {
        const char* schema;
        const char* entity;
        const char* fields;
        const char* errors;
    };
    for (const Case& c : {Case{"nope", "items", "schema_path", "nope不存在，请检查元数据设置"},
                          Case{"shop", "nope", "entity_path", "nope不存在，请检查元数据设置"},
                          Case{"", "", "entity_path", "不存在，请检查元数据设置"}}) {
        SCOPED_TRACE(std::string(c.schema) + "/" + c.entity);
        try {
            GenericMetaService().get_metadata(c.schema, c.entity);
            ADD_FAILURE() << "no error";
        } catch (const ValidError& e) {
            EXPECT_EQ(e.message(), "验证失败");
            EXPECT_EQ(e.fields(), c.fields);
            EXPECT_EQ(e.errors(), c.errors);
        }
    }
    try {
        GenericMetaService().get_metadata("", "things");
        ADD_FAILURE() << "no error";
    } catch (const ValidError& e) {
        EXPECT_EQ(e.fields(), "entity_name");
        EXPECT_NE(e.errors()->find("blank.t_thing"), std::string::npos) << *e.errors();
    }
}

TEST_F(GenericMetaTest, ModuleNameIsRecordedOnTheFirstLookupAndForgottenOnReload) {
    EntityClass first = GenericMetaService().get_metadata("shop", "items");
    EXPECT_EQ(first.module_name(), std::nullopt);
    // Declared in the shop folder's entity module, not the package that re-exports it.
    EXPECT_EQ(first.model_class().module_name(), "generic_fixture.shop.t_item");
    EXPECT_EQ(first.model_class().table()->name(), "t_item");

    EntityClass second = GenericMetaService().get_metadata("shop", "items");
    EXPECT_EQ(second.module_name(), "generic_fixture.shop.t_item");
    EXPECT_EQ(&second.model_class(), &first.model_class());

    EXPECT_EQ(GenericMetaService().get_metadata("shop", "item_view").model_class().module_name(),
              "generic_fixture.shop.views");
    // Bound by no module of its own: the configuration's module declared it.
    EXPECT_EQ(GenericMetaService().get_metadata("archive", "boxes").model_class().module_name(),
              "generic_fixture.archive.meta_config");

    run(GenericMetaService().initialize());
    EXPECT_EQ(GenericMetaService().get_metadata("shop", "items").module_name(), std::nullopt);
    EXPECT_EQ(GenericMetaService().get_metadata("shop", "items").module_name(),
              "generic_fixture.shop.t_item");
}

TEST_F(GenericMetaTest, CloseEmptiesTheDirectoryUntilTheNextLoad) {
    ASSERT_EQ(outcome("shop", "items"), "t_item");
    GenericMetaService().close();
    EXPECT_EQ(outcome("shop", "items"), "error:schema_path");
    EXPECT_EQ(outcome("archive", "boxes"), "error:schema_path");
    run(GenericMetaService().initialize());
    EXPECT_EQ(outcome("shop", "items"), "t_item");
}

TEST_F(GenericMetaTest, ReloadRewritesWhatItReadsAndKeepsRemovedSchemas) {
    change_catalogue("UPDATE meta_table SET is_active = FALSE WHERE table_name = 't_item'");
    change_catalogue("DELETE FROM meta_schema WHERE schema_name = 'archive'");
    run(GenericMetaService().initialize());
    EXPECT_EQ(outcome("shop", "items"), "error:entity_path");  // fresh entity map: the table is gone
    EXPECT_EQ(outcome("archive", "boxes"), "t_box");           // no record rewrote it: it stays
    change_catalogue("UPDATE meta_table SET is_active = TRUE WHERE table_name = 't_item'");
    change_catalogue(
        "INSERT INTO meta_schema (schema_name, router_name, engine_name, is_active) "
        "VALUES ('archive', 'archive', 'Shop', FALSE)");
    change_catalogue(
        "INSERT INTO meta_table (meta_schema_id, table_name, router_name, is_active) "
        "SELECT meta_schema_id, 't_box', 'boxes', TRUE FROM meta_schema WHERE schema_name = 'archive'");
    run(GenericMetaService().initialize());
    EXPECT_EQ(outcome("shop", "items"), "t_item");
}

TEST_F(GenericMetaTest, ATableOfAnUnknownSchemaStopsTheLoadAndKeepsWhatCameBefore) {
    // A catalogue of its own, given as the caller's session; foreign keys off so the orphan can exist.
    TempDir broken;
    auto engine = sql::create_async_engine(broken.sqlite_url("broken.db"));
    run([](sql::Engine engine) -> asio::awaitable<void> {
        const auto& m = taloran_meta::catalog_models();
        co_await sql::create_all(engine, m.registry.metadata);
        sql::AsyncSession s(engine, {.autocommit = true});
        co_await s.execute("PRAGMA foreign_keys = OFF");
        co_await s.execute(
            "INSERT INTO meta_schema (meta_schema_id, schema_name, router_name, engine_name, is_active) "
            "VALUES (1, 'shop', 'store', 'Shop', 1)");
        co_await s.execute(
            "INSERT INTO meta_table (meta_table_id, meta_schema_id, table_name, router_name, is_active) "
            "VALUES (1, 1, 't_item', 'goods', 1), (2, 77, 't_lost', 'lost', 1), (3, 1, 't_dual', 'late', 1)");
        co_await s.close();
    }(engine));

    std::optional<std::string> missing;
    run([](sql::Engine engine, std::optional<std::string>& missing) -> asio::awaitable<void> {
        sql::AsyncSession s(engine);
        try {
            co_await GenericMetaService().initialize(&s);
        } catch (const KeyError& e) {
            missing = e.key();
        }
        co_await s.close();
    }(engine, missing));
    run(engine.dispose());

    EXPECT_EQ(missing, "77");
    EXPECT_EQ(outcome("store", "goods"), "t_item");            // processed before the orphan
    EXPECT_EQ(outcome("store", "late"), "error:entity_path");  // never reached
    // The earlier load's path still leads to "shop", whose entity map this load made afresh.
    EXPECT_EQ(outcome("shop", "items"), "error:entity_path");
}

TEST_F(GenericMetaTest, ACatalogueErrorPropagatesAndLeavesTheDirectoryAsItWas) {
    TempDir empty;
    auto engine = sql::create_async_engine(empty.sqlite_url("empty.db"));
    bool failed = false;
    run([](sql::Engine engine, bool& failed) -> asio::awaitable<void> {
        sql::AsyncSession s(engine);
        try {
            co_await GenericMetaService().initialize(&s);
        } catch (const sql::SqlError&) {
            failed = true;
        }
        co_await s.close();
    }(engine, failed));
    run(engine.dispose());
    EXPECT_TRUE(failed);
    EXPECT_EQ(outcome("shop", "items"), "t_item");
}

TEST_F(GenericMetaTest, EntityClassFindsTheDeclaredModel) {
    using O = EntityClass::Options;
    struct Case {
        O options;
        std::string module;
    };
    for (const Case& c : {
             Case{O{.entity_name = "t_item", .schema_name = "shop", .engine_name = "SHOP"},
                  "generic_fixture.shop.t_item"},
             Case{O{.entity_name = "t_item", .schema_name = "shop", .engine_name = "other"},
                  "generic_fixture.other.meta_config"},
             // by module first, whatever the engine
             Case{O{.entity_name = "t_item",
             .schema_name = "shop",
             .engine_name = "Shop",
             .module_name = "generic_fixture.other.meta_config"},
                  "generic_fixture.other.meta_config"},
             // a module that holds no such model: found by schema
             Case{O{.entity_name = "v_dual",
             .schema_name = "shop",
             .engine_name = "Shop",
             .module_name = "generic_fixture.shop.t_item"},
                  "generic_fixture.shop.views"},
         }) {
        SCOPED_TRACE(c.module);
        EntityClass e(c.options);
        EXPECT_EQ(e.model_class().module_name(), c.module);
        EXPECT_EQ(e.module_name(), c.options.module_name);
    }
    for (const O& missing : {O{.entity_name = "t_box", .schema_name = "shop", .engine_name = "Shop"},
                             O{.entity_name = "t_item", .schema_name = "nowhere", .engine_name = "Shop"}}) {
        try {
            EntityClass e(missing);
            ADD_FAILURE() << "no error";
        } catch (const ValidError& e) {
            EXPECT_EQ(e.errors(), missing.schema_name + "." + missing.entity_name +
                                      " 没有已加载的模型定义，请检查元数据配置");
        }
    }
}

// Four threads look up while a fifth reloads and closes in a loop. Every answer must be one that a
// lookup could give between the steps of a load: the full answer, the table that a view replaces
// later in the same load, or a clean ValidError. Run under ThreadSanitizer too (see the README).
TEST_F(GenericMetaTest, LookupsOnFourThreadsDuringReloadsAndCloses) {
    const std::map<std::pair<std::string, std::string>, std::set<std::string>> allowed{
        {{"shop", "items"}, {"t_item", "error:schema_path", "error:entity_path"}},
        {{"shop", "dual"}, {"v_dual", "t_dual", "error:schema_path", "error:entity_path"}},
        {{"shop", "item_view"}, {"v_item", "error:schema_path", "error:entity_path"}},
        {{"archive", "boxes"}, {"t_box", "error:schema_path", "error:entity_path"}},
        {{"shop", "old"}, {"error:schema_path", "error:entity_path"}},
    };
    std::atomic<bool> done{false};
    std::atomic<long> answers{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;

    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                for (const auto& [path, ok] : allowed) {
                    std::string got;
                    try {
                        got = outcome(path.first, path.second);
                    } catch (const std::exception& e) {
                        got = std::string("unexpected: ") + e.what();
                    }
                    if (got.rfind("t_", 0) == 0 || got.rfind("v_", 0) == 0) answers.fetch_add(1);
                    if (!ok.count(got)) {
                        std::lock_guard lock(failures_mutex);
                        failures.push_back(path.first + "/" + path.second + " -> " + got);
                    }
                }
            }
        });
    std::thread writer([&] {
        for (int i = 0; i < 40; ++i) {
            run(GenericMetaService().initialize());
            if (i % 3 == 0) GenericMetaService().close();
        }
        done.store(true);
    });
    writer.join();
    for (auto& r : readers) r.join();

    EXPECT_TRUE(failures.empty()) << failures.size() << " bad answers, first: " << failures.front();
    EXPECT_GT(answers.load(), 0);
    run(GenericMetaService().initialize());
    EXPECT_EQ(outcome("shop", "dual"), "v_dual");
}

}  // namespace
}  // namespace taloran_generic
