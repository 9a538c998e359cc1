#include "core/config/app_config.hpp"

#include "tests/core/stderr_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace taloran_core {
namespace {

using testing::ScopedEnv;
namespace fs = std::filesystem;

using taloran_tests::TempDir;

// The variables that would leak into a test from the machine running it.
class AppConfigTest : public ::testing::Test {
  protected:
    void SetUp() override { AppConfig.reset(); }
    void TearDown() override { AppConfig.reset(); }

    ScopedEnv no_dir_{"TALORAN_CONFIG_DIR", nullptr};
    ScopedEnv no_secret_{"TALORAN_JWT_SECRET", nullptr};
    ScopedEnv no_password_{"TALORAN_DEFAULT_ADMIN_PASSWORD", nullptr};
    ScopedEnv no_host_{"TALORAN_HOST", nullptr};
    ScopedEnv no_port_{"TALORAN_PORT", nullptr};
    ScopedEnv no_workers_{"TALORAN_WORKERS", nullptr};
    ScopedEnv no_plugins_{"TALORAN_PLUGIN_PATH", nullptr};
    ScopedEnv no_auth_db_{"TALORAN_DB_AUTH_URL", nullptr};
};

const char* full_config = R"(
webapp:
  name: 演示应用
  version: "1.2.0"
environment:
  model: dev
  is_prod: false
  logging_level: debug
auth:
  tenant:
    enabled: true
    default_tenant_id: 7
  rebuild_auth_rule: yes
  default_admin_users: [admin, root]
  default_admin_roles: [super]
  access_token_expire_minutes: 30
  refresh_token_expire_minutes: 10080
routers:
  - name: taloran_core
    enabled: true
    prefix: /core
    check_database: false
  - name: taloran_auth
    enabled: true
    prefix: /auth
    check_database: true
server:
  host: 0.0.0.0
  port: 9000
  workers: 3
plugins:
  path: [plugins, /opt/taloran/plugins]
databases:
  Auth: sqlite:///data/auth.db
  Meta: "sqlite:///:memory:"  # quoted: a plain YAML value cannot end in a colon
  Demo: postgresql://app:secret@127.0.0.1:5432/demo
)";

TEST_F(AppConfigTest, ReadsEveryKey) {
    AppConfig.load_string(full_config, "full.yaml", "/etc/taloran");
    EXPECT_EQ(AppConfig.webapp().name(), "演示应用");
    EXPECT_EQ(AppConfig.webapp().version(), "1.2.0");
    EXPECT_EQ(AppConfig.environment().model(), "dev");
    EXPECT_FALSE(AppConfig.environment().is_prod());
    EXPECT_EQ(AppConfig.environment().logging_level(), "debug");
    EXPECT_TRUE(AppConfig.auth().tenant().enabled());
    EXPECT_TRUE(AppConfig.auth().rebuild_auth_rule());
    EXPECT_EQ(AppConfig.auth().default_admin_users(), (std::vector<std::string>{"admin", "root"}));
    EXPECT_EQ(AppConfig.auth().default_admin_roles(), std::vector<std::string>{"super"});
    EXPECT_EQ(AppConfig.auth().access_token_expire_minutes(), 30);
    EXPECT_EQ(AppConfig.auth().refresh_token_expire_minutes(), 10080);
    EXPECT_EQ(AppConfig.get_default_tenant_id(), 7);
    EXPECT_EQ(AppConfig.server().host(), "0.0.0.0");
    EXPECT_EQ(AppConfig.server().port(), 9000);
    EXPECT_EQ(AppConfig.server().workers(), 3u);
    EXPECT_EQ(AppConfig.plugin_path(), (std::vector<fs::path>{"plugins", "/opt/taloran/plugins"}));
    EXPECT_EQ(AppConfig.config_dir(), fs::path("/etc/taloran"));

    auto routers = AppConfig.routers();
    ASSERT_EQ(routers.size(), 2u);
    EXPECT_EQ(routers[0].name(), "taloran_core");
    EXPECT_FALSE(routers[0].check_database());
    EXPECT_EQ(routers[1].prefix(), "/auth");
    EXPECT_TRUE(routers[1].enabled());

    auto dbs = AppConfig.databases();
    ASSERT_EQ(dbs.size(), 3u);
    EXPECT_EQ(dbs[0].name, "Auth");
    EXPECT_EQ(dbs[2].url, "postgresql://app:secret@127.0.0.1:5432/demo");
}

TEST_F(AppConfigTest, RouterPrefixIsWritableAndSeenByLaterReaders) {
    AppConfig.load_string(full_config, "full.yaml");
    for (auto& entry : AppConfig.routers())
        if (entry.name() == "taloran_auth") entry.set_prefix("");
    // Read anew: the same entries in the same order, with the change.
    auto again = AppConfig.routers();
    EXPECT_EQ(again[0].prefix(), "/core");
    EXPECT_EQ(again[1].prefix(), "");
    EXPECT_EQ(AppConfig.routers()[1].name(), "taloran_auth");
}

TEST_F(AppConfigTest, DataSourceNamesIgnoreLetterCase) {
    AppConfig.load_string(full_config, "full.yaml");
    for (const char* name : {"Auth", "auth", "AUTH", "aUtH"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(AppConfig.database_url(name), "sqlite:///data/auth.db");
    }
    EXPECT_EQ(AppConfig.database_url("meta"), "sqlite:///:memory:");
    try {
        AppConfig.database_url("Nowhere");
        FAIL() << "an unknown data source must be an error";
    } catch (const ConfigError& e) {
        EXPECT_EQ(e.key(), "databases.Nowhere");
        EXPECT_EQ(e.file(), "full.yaml");
    }
    // Two names for one data source are refused when loading.
    EXPECT_THROW(
        AppConfig.load_string("databases:\n  Auth: sqlite:///a.db\n  AUTH: sqlite:///b.db\n", "dup.yaml"),
        ConfigError);
}

TEST_F(AppConfigTest, MissingKeysAreErrorsAtTheReader) {
    AppConfig.load_string("webapp:\n  name: only a name\nenvironment:\n  model: dev\n", "partial.yaml");
    EXPECT_EQ(AppConfig.webapp().name(), "only a name");
    struct Case {
        const char* key;
        std::function<void()> read;
    };
    const Case cases[] = {
        {"webapp.version", [] { AppConfig.webapp().version(); }},
        {"environment.logging_level", [] { AppConfig.environment().logging_level(); }},
        {"environment.is_prod", [] { AppConfig.environment().is_prod(); }},
        {"auth", [] { AppConfig.auth(); }},
        {"routers", [] { AppConfig.routers(); }},
        {"some.other.key", [] { AppConfig.get_text("some.other.key"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        try {
            c.read();
            FAIL() << "no error";
        } catch (const ConfigError& e) {
            EXPECT_EQ(e.key(), c.key);
            EXPECT_EQ(e.file(), "partial.yaml");
            EXPECT_EQ(std::string(e.what()), fmt::format("partial.yaml: key '{}' is missing", c.key));
        }
    }
    // A key given as null counts as missing; the default tenant is an operation that may answer none.
    AppConfig.load_string("auth:\n  jwt_secret: ~\n  tenant:\n    enabled: false\n", "nulls.yaml");
    EXPECT_FALSE(AppConfig.has("auth.jwt_secret"));
    EXPECT_THROW(AppConfig.auth().jwt_secret(), ConfigError);
    EXPECT_EQ(AppConfig.get_default_tenant_id(), std::nullopt);
    // Router entries report their own missing attributes.
    AppConfig.load_string("routers:\n  - name: pkg\n", "r.yaml");
    try {
        AppConfig.routers()[0].enabled();
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_EQ(e.key(), "routers[0].enabled");
    }
}

TEST_F(AppConfigTest, WrongTypesNameTheFileAndKey) {
    struct Case {
        const char* yaml;
        const char* key;
        const char* problem_start;
    };
    const Case cases[] = {
        {"environment:\n  is_prod: maybe\n", "environment.is_prod",
         "must be true or false, found 'maybe' (line 2)"},
        {"environment:\n  model: [dev]\n", "environment.model", "must be text, found a list"},
        {"webapp: [a, b]\n", "webapp", "must be a section of keys"},
        {"auth:\n  default_admin_users: admin\n", "auth.default_admin_users", "must be a list of texts"},
        {"auth:\n  default_admin_roles: [a, {b: c}]\n", "auth.default_admin_roles[1]", "must be text"},
        {"auth:\n  tenant:\n    default_tenant_id: true\n", "auth.tenant.default_tenant_id",
         "must be a whole number"},
        {"auth:\n  access_token_expire_minutes: 0\n", "auth.access_token_expire_minutes",
         "must be between 1 and"},
        {"server:\n  port: 70000\n", "server.port", "must be between 0 and 65535"},
        {"server:\n  port: 80.5\n", "server.port", "must be a whole number"},
        {"routers: {name: x}\n", "routers", "must be a list of router entries"},
        {"routers:\n  - name: x\n    enabled: sometimes\n", "routers[0].enabled", "must be true or false"},
        {"routers:\n  - just-a-name\n", "routers[0]", "must be a mapping"},
        {"databases: [a]\n", "databases", "must be a mapping"},
        {"databases:\n  Auth: data/auth.db\n", "databases.Auth", "must be a database URL"},
        {"databases:\n  Auth:\n", "databases.Auth",
         "has no URL; give it here or in the environment variable "
         "TALORAN_DB_AUTH_URL"},
        {"webapp:\n  name: a\n  name: b\n", "webapp.name", "is given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        try {
            AppConfig.load_string(c.yaml, "types.yaml");
            FAIL() << "loaded";
        } catch (const ConfigError& e) {
            EXPECT_EQ(e.file(), "types.yaml");
            EXPECT_EQ(e.key(), c.key);
            EXPECT_TRUE(e.problem().starts_with(c.problem_start)) << e.problem();
            EXPECT_TRUE(std::string(e.what()).starts_with(fmt::format("types.yaml: key '{}' ", c.key)));
        }
    }
    // A failed load leaves the configuration that was there.
    AppConfig.load_string("webapp:\n  name: kept\n", "good.yaml");
    EXPECT_THROW(AppConfig.load_string("webapp: [", "bad.yaml"), ConfigError);
    EXPECT_EQ(AppConfig.webapp().name(), "kept");
}

TEST_F(AppConfigTest, UnreadableFilesAndSyntaxErrorsNameTheFile) {
    TempDir dir;
    try {
        AppConfig.load_dir(dir.path());
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_EQ(e.file(), (dir.path() / "app.yaml").string());
        EXPECT_EQ(e.key(), "");
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }

    auto broken = dir.write("app.yaml", "webapp:\n  name: x\n  version: [1, 2\nenvironment: {}\n");
    try {
        AppConfig.load_dir(dir.path());
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_EQ(e.file(), broken.string());
        EXPECT_TRUE(e.problem().starts_with("YAML syntax error at line ")) << e.problem();
    }

    dir.write("top.yaml", "- just\n- a list\n");
    EXPECT_THROW(AppConfig.load_file(dir.path() / "top.yaml"), ConfigError);

    // An empty file loads and sets nothing.
    auto empty = dir.write("empty.yaml", "");
    AppConfig.load_file(empty);
    EXPECT_FALSE(AppConfig.has("webapp"));
    EXPECT_EQ(AppConfig.config_dir(), dir.path());
}

TEST_F(AppConfigTest, ConfigurationDirectoryAndFirstReadLoadsTheDefault) {
    EXPECT_EQ(AppSettings::resolve_config_dir(), fs::path("config"));
    {
        ScopedEnv env("TALORAN_CONFIG_DIR", "/from/env");
        EXPECT_EQ(AppSettings::resolve_config_dir(), fs::path("/from/env"));
        EXPECT_EQ(AppSettings::resolve_config_dir("/from/flag"), fs::path("/from/flag"));
        EXPECT_EQ(AppSettings::resolve_config_dir(""), fs::path("/from/env"));
    }

    TempDir dir;
    dir.write("app.yaml", "webapp:\n  name: lazily loaded\n");
    ScopedEnv env("TALORAN_CONFIG_DIR", dir.path().c_str());
    AppConfig.reset();
    EXPECT_EQ(AppConfig.webapp().name(), "lazily loaded");
    EXPECT_EQ(AppConfig.source(), (dir.path() / "app.yaml").string());
}

TEST_F(AppConfigTest, EnvironmentOverridesSecretsHostAndPort) {
    ScopedEnv secret("TALORAN_JWT_SECRET", "s3cr3t-from-env");
    ScopedEnv password("TALORAN_DEFAULT_ADMIN_PASSWORD", "pw-from-env");
    ScopedEnv host("TALORAN_HOST", "127.0.0.2");
    ScopedEnv port("TALORAN_PORT", "18080");
    ScopedEnv workers("TALORAN_WORKERS", "2");
    ScopedEnv auth_db("TALORAN_DB_AUTH_URL", "postgresql://u:p@127.0.0.1:5432/auth");
    ScopedEnv meta_db("TALORAN_DB_META_STORE_URL", "sqlite:///env-meta.db");
    ScopedEnv plugins("TALORAN_PLUGIN_PATH", "/a:/b");
    AppConfig.load_string(
        "auth:\n  jwt_secret: from-file\nserver:\n  host: 0.0.0.0\n  port: 8000\n"
        "databases:\n  Auth: sqlite:///file.db\n  meta-store:\n",
        "env.yaml");
    EXPECT_EQ(AppConfig.auth().jwt_secret(), "s3cr3t-from-env");
    EXPECT_EQ(AppConfig.auth().default_admin_password(), "pw-from-env");
    EXPECT_EQ(AppConfig.server().host(), "127.0.0.2");
    EXPECT_EQ(AppConfig.server().port(), 18080);
    EXPECT_EQ(AppConfig.server().workers(), 2u);
    EXPECT_EQ(AppConfig.database_url("auth"), "postgresql://u:p@127.0.0.1:5432/auth");
    EXPECT_EQ(AppConfig.database_url("Meta-Store"), "sqlite:///env-meta.db");
    EXPECT_EQ(AppConfig.plugin_path(), (std::vector<fs::path>{"/a", "/b"}));

    // A bad value from the environment names the variable.
    ScopedEnv bad_port("TALORAN_PORT", "eighty");
    try {
        AppConfig.load_string("{}", "env.yaml");
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_EQ(e.key(), "server.port");
        EXPECT_NE(e.problem().find("environment variable TALORAN_PORT"), std::string::npos) << e.problem();
    }
}

TEST_F(AppConfigTest, ServerDefaults) {
    AppConfig.load_string("{}", "empty.yaml");
    EXPECT_EQ(AppConfig.server().host(), "127.0.0.1");
    EXPECT_EQ(AppConfig.server().port(), 8000);
    EXPECT_GE(AppConfig.server().workers(), 1u);
    EXPECT_TRUE(AppConfig.plugin_path().empty());
    EXPECT_TRUE(AppConfig.databases().empty());
}

TEST_F(AppConfigTest, DevelopmentSecretsAreGeneratedOnlyOutsideProduction) {
    AppConfig.load_string(full_config, "full.yaml");
    auto routers = AppConfig.routers();
    routers[1].set_prefix("");
    auto filled = AppConfig.generate_missing_dev_secrets();
    EXPECT_EQ(filled, (std::vector<AppSettings::GeneratedSecret>{{"auth.jwt_secret", "TALORAN_JWT_SECRET"}}));
    std::string secret = AppConfig.auth().jwt_secret();
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    // An initial password nobody is shown is never made up.
    EXPECT_FALSE(AppConfig.has("auth.default_admin_password"));
    EXPECT_EQ(AppConfig.routers()[1].prefix(), "");  // the rest of the configuration is untouched
    EXPECT_EQ(AppConfig.webapp().name(), "演示应用");
    EXPECT_TRUE(AppConfig.generate_missing_dev_secrets().empty());  // nothing missing any more
    EXPECT_EQ(AppConfig.auth().jwt_secret(), secret);

    AppConfig.load_string(full_config, "again.yaml");
    AppConfig.generate_missing_dev_secrets();
    EXPECT_NE(AppConfig.auth().jwt_secret(), secret);  // fresh for each start

    AppConfig.load_string("environment:\n  is_prod: true\nauth:\n  default_admin_password: set\n",
                          "prod.yaml");
    try {
        AppConfig.generate_missing_dev_secrets();
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_EQ(e.key(), "auth.jwt_secret");
        EXPECT_NE(e.problem().find("TALORAN_JWT_SECRET"), std::string::npos);
    }
}

TEST_F(AppConfigTest, AnEmptyTokenKeyIsNoKeyAndProductionWantsALongOne) {
    struct Case {
        const char* what;
        bool is_prod;
        const char* secret;   // YAML
        const char* problem;  // in the ConfigError; nullptr: none
        bool generated;       // a key was made up
    };
    const Case cases[] = {
        {"development, empty", false, "\"\"", nullptr, true},
        {"development, short", false, "short", nullptr, false},
        {"production, empty", true, "\"\"", "TALORAN_JWT_SECRET", false},
        {"production, 31 bytes", true, "0123456789abcdef0123456789abcde", "at least 32 bytes", false},
        {"production, 32 bytes", true, "0123456789abcdef0123456789abcdef", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AppConfig.load_string(
            fmt::format("environment: {{is_prod: {}}}\nauth: {{jwt_secret: {}}}\n", c.is_prod, c.secret),
            "key.yaml");
        try {
            auto filled = AppConfig.generate_missing_dev_secrets();
            EXPECT_EQ(c.problem, nullptr);
            EXPECT_EQ(filled.size(), c.generated ? 1u : 0u);
            EXPECT_FALSE(AppConfig.auth().jwt_secret().empty());
        } catch (const ConfigError& e) {
            ASSERT_NE(c.problem, nullptr) << e.what();
            EXPECT_EQ(e.key(), "auth.jwt_secret");
            EXPECT_NE(e.problem().find(c.problem), std::string::npos) << e.what();
        }
    }
    // Where the key is read, an empty one is refused too, whether or not the start-up check ran.
    AppConfig.load_string("auth: {jwt_secret: \"\"}\n", "empty.yaml");
    EXPECT_THROW(AppConfig.auth().jwt_secret(), ConfigError);
}

TEST_F(AppConfigTest, RedactedUrls) {
    EXPECT_EQ(AppSettings::redacted_url("postgresql://app:secret@db:5432/app"),
              "postgresql://app:***@db:5432/app");
    EXPECT_EQ(AppSettings::redacted_url("postgresql://app@db/app"), "postgresql://app@db/app");
    EXPECT_EQ(AppSettings::redacted_url("sqlite:///data/auth.db"), "sqlite:///data/auth.db");
    EXPECT_EQ(AppSettings::redacted_url("postgresql://u:p@ss@h/d"), "postgresql://u:***@h/d");
}

TEST_F(AppConfigTest, TheDemoConfigurationIsComplete) {
    AppConfig.load_dir("examples/demo/config");
    EXPECT_FALSE(AppConfig.webapp().name().empty());
    EXPECT_FALSE(AppConfig.webapp().version().empty());
    EXPECT_FALSE(AppConfig.environment().model().empty());
    EXPECT_FALSE(AppConfig.environment().is_prod());
    EXPECT_FALSE(AppConfig.environment().logging_level().empty());
    AppConfig.auth().tenant().enabled();
    AppConfig.auth().rebuild_auth_rule();
    EXPECT_FALSE(AppConfig.auth().default_admin_users().empty());
    EXPECT_FALSE(AppConfig.auth().default_admin_roles().empty());
    AppConfig.auth().access_token_expire_minutes();
    AppConfig.auth().refresh_token_expire_minutes();
    AppConfig.get_default_tenant_id();
    for (auto& entry : AppConfig.routers()) {
        entry.name(), entry.enabled(), entry.prefix(), entry.check_database();
    }
    for (const char* name : {"Auth", "Meta", "Demo"}) {
        EXPECT_TRUE(AppConfig.database_url(name).starts_with("sqlite:///data/")) << name;
    }
    EXPECT_EQ(AppConfig.server().port(), 8000);
    EXPECT_EQ(AppConfig.server().host(), "127.0.0.1");
    // No secret is committed: they come from the environment or are generated for development.
    EXPECT_FALSE(AppConfig.has("auth.jwt_secret"));
    EXPECT_FALSE(AppConfig.has("auth.default_admin_password"));
}

}  // namespace
}  // namespace taloran_core
