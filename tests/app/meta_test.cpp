// The start-up loader of metadata configurations and the schema check, over test packages registered in
// this program and a real SQLite file.
#include "app/meta.hpp"
#include "app/checker.hpp"
#include "core/taloran_core.hpp"
#include "tests/core/db_fixture.hpp"
#include "tests/core/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace rt = taloran::rt;
namespace sql = taloran::sql;
using taloran_core::AppConfig;
using taloran_core::MetaConfigSetting;
using taloran_core::testing::StderrCapture;
using taloran_core::testing::TempDir;

namespace metatest {

// One MetaConfigSetting for the MetaTest engine with the single table t_widget. The static lambda
// builds it once, so every module that defines it and the scan test share the same pointer.
std::shared_ptr<MetaConfigSetting> widget_config() {
    static auto config = [] {
        auto c = std::make_shared<MetaConfigSetting>(MetaConfigSetting::Options{.engine_name = "MetaTest",
                                                                                .schema_name = "demo",
                                                                                .router_path = "widgets",
                                                                                .router_tags = "部件"});
        // t_widget has only an autoincrement integer key. Its creation is what the first loader
        // run reports for this setting.
        c->RegistryModel.declare(sql::TableModel("t_widget")
                                     .add_column({.name = "id",
                                                  .type = sql::types::Integer(),
                                                  .primary_key = true,
                                                  .autoincrement = true}));
        return c;
    }();
    return config;
}

// Packages laid out as source folders: the file names decide which modules are metadata configurations.
const rt::ModuleRegistrar registrars[] = {
    {"metatest_pkg", "metatest_pkg/package.cpp",
     [](rt::Module& m) { m.define("MetaConfig", widget_config()); }},
    {"metatest_pkg.meta_config", "metatest_pkg/meta_config.cpp",
     [](rt::Module& m) {
         // The configuration module defines the shared setting and two other names. The scan test
         // finds exactly two settings here, so names are collected by type.
         m.define("MetaConfig", widget_config());
         // This is a string, not a MetaConfigSetting, so the scan passes it over.
         m.define("Label", std::make_shared<std::string>("not a setting"));
         // A second setting in the same module, on the same engine but with its own router path
         // "gadgets". Its t_gadget table is created on the first run right after t_widget.
         auto extra = std::make_shared<MetaConfigSetting>(MetaConfigSetting::Options{
             .engine_name = "MetaTest", .schema_name = "demo", .router_path = "gadgets", .router_tags = ""});
         extra->RegistryModel.declare(sql::TableModel("t_gadget")
                                          .add_column({.name = "id",
                                                       .type = sql::types::Integer(),
                                                       .primary_key = true,
                                                       .autoincrement = true}));
         // The scan test expects this setting second, after the shared MetaConfig.
         m.define("Extra", extra);
     }},
    // An entity module takes its folder's MetaConfig; it must not be collected a second time.
    {"metatest_pkg.entity", "metatest_pkg/entity.cpp",
     [](rt::Module& m) { m.define("MetaConfig", widget_config()); }},
    // Named like a configuration module, but its file is not one.
    {"metatest_pkg.sub.meta_config", "metatest_pkg/sub/meta_config_backup.cpp",
     [](rt::Module& m) { m.define("MetaConfig", widget_config()); }},
    {"metatest_broken.a.meta_config", "metatest_broken/a/meta_config.cpp",
     [](rt::Module& m) { m.define("MetaConfig", widget_config()); }},
    {"metatest_broken.b", "metatest_broken/b.cpp",
     [](rt::Module&) { throw std::runtime_error("b 初始化失败"); }},
    {"metatest_broken.c.meta_config", "metatest_broken/c/meta_config.cpp",
     [](rt::Module& m) { m.define("MetaConfig", widget_config()); }},
    {"metatest_plain.api", "metatest_plain/api.cpp", [](rt::Module&) {}},
};

}  // namespace metatest

namespace {

class MetaLoader : public ::testing::Test {
  protected:
    // Works like the checker's load, but routers is a raw YAML block placed after "routers:". Each
    // entry line must already carry its indentation, as all_kinds does, and "  []\n" means no
    // routers.
    void load(bool is_prod, const std::string& routers) {
        AppConfig.load_string(fmt::format(R"(
webapp: {{name: Test App, version: "1"}}
environment: {{model: dev, is_prod: {}, logging_level: DEBUG}}
auth: {{tenant: {{enabled: false}}, rebuild_auth_rule: false, default_admin_users: [], default_admin_roles: []}}
databases: {{MetaTest: "{}"}}
routers:
{})",
                                          is_prod, dir.sqlite_url("meta.db"), routers));
        taloran_core::logging._reset_for_testing();
    }
    // Closing the database engine after each test releases the SQLite file in that test's
    // temporary directory.
    void TearDown() override { taloran_core::DatabaseEngine().close(); }

    // The lines of one loader run, without the facade's "Velmaris:LEVEL  : " head.
    std::vector<std::string> run_loader() {
        StderrCapture capture;
        taloran_core::testing::run(taloran_app::load_meta_config());
        std::vector<std::string> out;
        for (auto& line : capture.lines()) out.push_back(line.substr(line.find(": ") + 2));
        return out;
    }

    TempDir dir;
};

// One entry of each kind the loader treats apart: disabled entries, a known package with
// check_database off, a package with configuration modules, a package that cannot be found, one
// whose module throws on import, and one with no configuration module. The taloran_core entry
// prints nothing, but it still counts toward the name width.
const std::string all_kinds = R"(
  - {name: taloran_core, enabled: true, prefix: "", check_database: true}
  - {name: metatest_off, enabled: false, prefix: "", check_database: true}
  - {name: taloran_auth, enabled: true, prefix: /auth, check_database: false}
  - {name: taloran_common, enabled: false, prefix: /common, check_database: true}
  - {name: metatest_pkg, enabled: true, prefix: "", check_database: true}
  - {name: metatest_missing, enabled: true, prefix: "", check_database: true}
  - {name: metatest_broken, enabled: true, prefix: "", check_database: true}
  - {name: metatest_plain, enabled: true, prefix: "", check_database: true}
)";

TEST_F(MetaLoader, FirstRunCreatesTablesAndSecondFindsThem) {
    load(false, all_kinds);
    // Width 16: the longest enabled name with a check ("metatest_missing"); the core entry counts too.
    const std::vector<std::string> first = {
        "❗router 禁用 name: metatest_off 如需启用，请设置 enabled: true  ❗",
        "taloran_auth     - 跳过数据库检查",
        "❗router 禁用 name: taloran_common 如需启用，请设置 enabled: true  ❗",
        "metatest_pkg     - MetaTest - 数据源 MetaTest: 创建数据表: t_widget",
        "metatest_pkg     - MetaTest - 数据源 MetaTest: 创建数据表: t_gadget",
        "❌ 无法导入包 metatest_missing: module not found: 'metatest_missing' ❌",
        "metatest_missing - 跳过，无需检查",
        "❌ 无法导入包 metatest_broken: b 初始化失败 ❌",
        "metatest_broken  - MetaTest",
        "metatest_plain   - 跳过，无需检查",
    };
    auto lines = run_loader();
    // Session lines of the check may stand between the loader's own; keep only the loader's.
    std::erase_if(lines, [](const std::string& l) { return l.find("会话") != std::string::npos; });
    // The broken package logs its import error and then one MetaTest line with nothing created,
    // because t_widget and t_gadget already exist by then. The missing package gets a skip line
    // after its import error.
    EXPECT_EQ(lines, first);

    // The prefixes of the two known packages: cleared when enabled, kept when disabled.
    for (const auto& entry : AppConfig.routers()) {
        if (entry.name() == "taloran_auth") {
            EXPECT_EQ(entry.prefix(), "");
        } else if (entry.name() == "taloran_common") {
            EXPECT_EQ(entry.prefix(), "/common");
        }
    }

    auto second = run_loader();
    std::erase_if(second, [](const std::string& l) { return l.find("会话") != std::string::npos; });
    // Nothing is missing any more; the module that failed is imported again and fails again.
    auto expected = first;
    // Indices 3 and 4 are the two creation lines. With the tables now present, each becomes the
    // bare engine line, and every other line, the import failures included, repeats unchanged.
    expected[3] = expected[4] = "metatest_pkg     - MetaTest";
    EXPECT_EQ(second, expected);
}

// In production the loader still lists metatest_pkg once for each of its two settings, but it
// reports the production message instead of checking. meta.db is therefore never created. The
// disabled entry's longer name does not widen the padding.
TEST_F(MetaLoader, ProductionOpensNoDatabase) {
    load(true, R"(
  - {name: metatest_pkg, enabled: true, prefix: "", check_database: true}
  - {name: 名字很长的包, enabled: false, prefix: "", check_database: true}
)");
    auto lines = run_loader();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "metatest_pkg - MetaTest - 发布模式，不检查数据库");
    EXPECT_EQ(lines[1], "metatest_pkg - MetaTest - 发布模式，不检查数据库");
    EXPECT_EQ(lines[2], "❗router 禁用 name: 名字很长的包 如需启用，请设置 enabled: true  ❗");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "meta.db"));
}

// 名字很长的包 is the only enabled entry with a check, so the width is 6. metatest_plain has 14
// characters and is neither cut nor padded.
TEST_F(MetaLoader, WidthCountsCharactersAndNoQualifyingEntryPadsNothing) {
    load(false, R"(
  - {name: 名字很长的包, enabled: true, prefix: "", check_database: true}
  - {name: metatest_plain, enabled: true, prefix: "", check_database: false}
)");
    auto lines = run_loader();
    ASSERT_EQ(lines.size(), 3u);
    // Six characters of width: the longer name is written whole, never cut.
    EXPECT_EQ(lines[0], "❌ 无法导入包 名字很长的包: module not found: '名字很长的包' ❌");
    EXPECT_EQ(lines[1], "名字很长的包 - 跳过，无需检查");
    EXPECT_EQ(lines[2], "metatest_plain - 跳过数据库检查");

    // With no enabled entry that checks the database, the width is zero and the name is written as
    // it stands.
    load(false, "  - {name: metatest_plain, enabled: true, prefix: \"\", check_database: false}\n");
    EXPECT_EQ(run_loader(), std::vector<std::string>{"metatest_plain - 跳过数据库检查"});
}

// Only modules whose file is named meta_config yield settings. The package module, the entity
// module and meta_config_backup.cpp all define the shared setting, yet none of them adds a copy,
// leaving the two settings of metatest_pkg.meta_config.
TEST_F(MetaLoader, ScanFindsOnlyConfigurationModulesInWalkOrder) {
    load(false, "  []\n");
    auto found =
        taloran_app::_scan_package_instances("metatest_pkg", std::type_identity<MetaConfigSetting>{});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], metatest::widget_config());
    EXPECT_EQ(found[1]->RouterPath, "gadgets");
    // A package that does not exist gives an empty list.
    StderrCapture capture;
    EXPECT_TRUE(
        taloran_app::_scan_package_instances("metatest_nowhere", std::type_identity<MetaConfigSetting>{})
            .empty());
}

// In production check_metadata_to_database hands back the metadata it was given together with
// PROD_MESSAGE, and never opens the MetaTest database.
TEST_F(MetaLoader, SchemaCheckInProductionHandsBackTheSameMetadata) {
    load(true, "  []\n");
    sql::MetaData given = metatest::widget_config()->Registry->metadata;
    auto [metadata, message] =
        taloran_core::testing::run(taloran_app::check_metadata_to_database(given, "MetaTest"));
    EXPECT_EQ(message, taloran_app::PROD_MESSAGE);
    ASSERT_EQ(metadata.tables().size(), 1u);
    EXPECT_EQ(metadata.tables()[0], given.tables()[0]);  // the same model, not a copy
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "meta.db"));

    // Out of production, the same metadata creates t_widget and names it in the message. The
    // returned metadata still holds the model that was passed in.
    load(false, "  []\n");
    auto [created, text] =
        taloran_core::testing::run(taloran_app::check_metadata_to_database(given, "MetaTest"));
    EXPECT_EQ(text, "数据源 MetaTest: 创建数据表: t_widget");
    EXPECT_EQ(created.tables()[0], given.tables()[0]);
}

}  // namespace
