/*
 * Tests `MetaConfigSetting`, which is built from an `Options` struct with designated keywords. It
 * derives its schema fields from the data source named by `engine_name`. The fixture configures a
 * SQLite source in a temporary folder and a PostgreSQL source at port 1, which is only inspected
 * and never contacted. Tags, role and router paths are stored as given, and each instance owns a
 * separate model registry.
 */
#include "core/meta/routecfg.hpp"

#include "core/config/app_config.hpp"
#include "core/engine/database_engine.hpp"
#include "core/logger/logging_.hpp"
#include "tests/core/db_fixture.hpp"
#include "tests/core/stderr_capture.hpp"

#include <gtest/gtest.h>

namespace taloran_core {
namespace {

namespace sql = taloran::sql;
using testing::StderrCapture;
using testing::TempDir;

// Leaving out a required keyword does not compile.
template <class O>
concept BuildsWithoutTags = requires {
    O{.engine_name = "a", .schema_name = "b", .router_path = "c"};
};
// `router_tags` has no default, so an Options value that leaves it out fails to compile, and so
// does default construction.
static_assert(!BuildsWithoutTags<MetaConfigSetting::Options>);
static_assert(!std::is_default_constructible_v<MetaConfigSetting::Options>);

class RouteConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The PostgreSQL source is only asked about schemas: no server is contacted.
        AppConfig.load_string(
            fmt::format("environment:\n  model: test\n  logging_level: INFO\n"
                        "databases:\n  Local: {}\n  Server: postgresql://u@127.0.0.1:1/db\n",
                        dir.sqlite_url("local.db")),
            "routecfg.yaml");
        logging._reset_for_testing();
    }
    void TearDown() override {
        // Engines are closed before the configuration is reset, because the engine was built from
        // that configuration.
        DatabaseEngine().close();
        logging._reset_for_testing();
        AppConfig.reset();
    }
    TempDir dir;
};

// SQLite gives no schema table and an empty foreign-key prefix. PostgreSQL with schema "auth"
// gives table "auth" and prefix "auth.". An empty schema gives empty strings. The lower-case
// "server" still finds "Server", and `EngineName` keeps the spelling it was given.
TEST_F(RouteConfigTest, SchemaFieldsFollowTheDataSource) {
    struct Case {
        const char* engine;
        const char* schema;
        std::optional<std::string> table;
        std::string foreign;
    };
    for (const Case& c : {Case{"Local", "auth", std::nullopt, ""}, Case{"server", "auth", "auth", "auth."},
                          Case{"Server", "", "", ""}}) {
        SCOPED_TRACE(std::string(c.engine) + "/" + c.schema);
        MetaConfigSetting cfg(
            {.engine_name = c.engine, .schema_name = c.schema, .router_path = "p", .router_tags = "t"});
        EXPECT_EQ(cfg.EngineName, c.engine);
        EXPECT_EQ(cfg.SchemaName, c.schema);
        EXPECT_EQ(cfg.SchemaTable, c.table);
        EXPECT_EQ(cfg.SchemaForeignKey, c.foreign);
    }
}

// An unknown engine writes exactly two warnings with this prefix and leaves both schema fields as
// they would be without a schema.
TEST_F(RouteConfigTest, FailedEngineLookupWarnsTwiceAndGivesNoSchema) {
    StderrCapture capture;
    MetaConfigSetting cfg(
        {.engine_name = "Missing", .schema_name = "x", .router_path = "p", .router_tags = "t"});
    EXPECT_EQ(cfg.SchemaTable, std::nullopt);
    EXPECT_EQ(cfg.SchemaForeignKey, "");
    int warnings = 0;
    for (auto& l : capture.lines()) {
        if (l.rfind("Velmaris:WARNING: [WARN] 获取引擎信息失败: ", 0) == 0) ++warnings;
    }
    EXPECT_EQ(warnings, 2) << capture.text();
}

// An empty tag string becomes nullopt and a non-empty one becomes a one-element list. Adding a
// path again under the same key replaces it, and removing an unknown key does nothing.
TEST_F(RouteConfigTest, TagsRoleAndRouterPaths) {
    MetaConfigSetting tagged(
        {.engine_name = "Local", .schema_name = "s", .router_path = "items", .router_tags = "物品"});
    EXPECT_EQ(tagged.RouterTags, std::vector<std::string>{"物品"});
    EXPECT_EQ(tagged.RouterPath, "items");
    EXPECT_EQ(tagged.AuthRole, std::nullopt);
    MetaConfigSetting empty_tag({.engine_name = "Local",
                                 .schema_name = "s",
                                 .router_path = "r",
                                 .router_tags = "",
                                 .auth_role = "admin"});
    EXPECT_EQ(empty_tag.RouterTags, std::nullopt);
    EXPECT_EQ(empty_tag.AuthRole, "admin");
    MetaConfigSetting no_tag(
        {.engine_name = "Local", .schema_name = "s", .router_path = "r", .router_tags = std::nullopt});
    EXPECT_EQ(no_tag.RouterTags, std::nullopt);

    tagged.add_router_path("user", "t_user");
    tagged.add_router_path("user", "v_user");
    EXPECT_EQ(tagged.get_router_path("user"), "v_user");
    EXPECT_EQ(tagged.get_router_path("role"), std::nullopt);
    tagged.remove_router_path("role");  // unknown: ignored
    tagged.add_router_path("role", "t_role");
    tagged.remove_router_path("user");
    EXPECT_EQ(tagged.get_router_path("user"), std::nullopt);
    EXPECT_EQ(tagged.get_router_path("role"), "t_role");
    tagged.clear_router_paths();
    EXPECT_TRUE(tagged._router_list.empty());
}

// Two settings built from identical options still get distinct registries; a model declared
// through one is found only in that one's metadata.
TEST_F(RouteConfigTest, EachInstanceKeepsItsOwnRegistry) {
    MetaConfigSetting a({.engine_name = "Local", .schema_name = "s", .router_path = "a", .router_tags = "a"});
    MetaConfigSetting b({.engine_name = "Local", .schema_name = "s", .router_path = "a", .router_tags = "a"});
    EXPECT_NE(a.Registry, b.Registry);
    EXPECT_EQ(a.RegistryModel.registry(), a.Registry);
    auto model = a.RegistryModel.declare(sql::TableModel("t_thing").add_column(
        {.name = "id", .type = sql::types::Integer(), .primary_key = true}));
    EXPECT_EQ(a.Registry->metadata.find("t_thing"), model);
    EXPECT_EQ(b.Registry->metadata.find("t_thing"), nullptr);
    EXPECT_TRUE(b.Registry->metadata.empty());
}

}  // namespace
}  // namespace taloran_core
