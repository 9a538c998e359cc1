// The demo program as a child process on an ephemeral loopback port, for end-to-end tests.
//
//     e2e::DataDir data;                                  // SQLite files of the run, removed at the end
//     e2e::DemoProcess demo({.config_dir = cfg.path(), .data = &data});
//     testhttp::get(demo.port(), "/hello");
//     demo.stop();                                        // SIGTERM: the lifespan's shutdown runs
//
// The program runs in examples/demo (where its "static" folder is). Its data sources never point into
// the source tree: each is a SQLite file of `data` (a folder of the process's own when none is given),
// unless `env` names a URL for it (TALORAN_DB_<NAME>_URL).
#pragma once

#include "tests/support/server_process.hpp"

#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace e2e {

namespace fs = std::filesystem;
using taloran_tests::bin_dir;
using taloran_tests::source_dir;
using taloran_tests::TempFolder;

// Where the SQLite data sources of one or more runs live.
class DataDir : public TempFolder {
  public:
    DataDir() : TempFolder("data") {}
    std::string url(const std::string& file) const { return "sqlite:///" + (path() / file).string(); }
};

// The demo's three packages over its three data sources (the URLs are replaced by those of a DataDir or
// a DemoDatabase), with a token key and an administrator password of the file's own.
inline constexpr const char* kDemoAppYaml = R"(
webapp: {name: Taloran Demo, version: "0.1.0"}
environment: {model: test, is_prod: false, logging_level: INFO}  # the launcher waits for the INFO line "监听"
auth:
  tenant: {enabled: true, default_tenant_id: 1}
  rebuild_auth_rule: false
  default_admin_users: [admin]
  default_admin_roles: [admin]
  jwt_secret: e2e-secret-of-at-least-32-bytes-length
  default_admin_password: e2e-admin-password
  access_token_expire_minutes: 30
  refresh_token_expire_minutes: 60
routers:
  - {name: taloran_core, enabled: true, prefix: "", check_database: false}
  - {name: taloran_auth, enabled: true, prefix: "", check_database: true}
  - {name: taloran_demo, enabled: true, prefix: "", check_database: true}
databases: {Auth: "sqlite:///unused/auth.db", Meta: "sqlite:///unused/meta.db", Demo: "sqlite:///unused/demo.db"}
)";

// A configuration folder: app.yaml as given, with the demo's policy model beside it.
class ConfigDir : public TempFolder {
  public:
    explicit ConfigDir(const std::string& app_yaml) : TempFolder("config") {
        std::ofstream(path() / "app.yaml") << app_yaml;
        fs::create_directories(path() / "casbin");
        fs::copy_file(source_dir() / "examples/demo/config/casbin/model.conf", path() / "casbin/model.conf");
    }
};

struct DemoOptions {
    // Relative to examples/demo, or absolute.
    fs::path config_dir = "config";
    // The folder of the SQLite files; nullptr: one of the process's own.
    const DataDir* data = nullptr;
    // Set in the program's environment, after the defaults (so a database URL here wins).
    std::map<std::string, std::string> env = {};
};

namespace detail {
// The data folder of a demo process, held by a base that is built before the process and removed
// after it.
class DemoData {
  protected:
    explicit DemoData(const DataDir* given)
        : own_(given ? nullptr : std::make_unique<DataDir>()), data_(given ? *given : *own_) {}
    const DataDir& data() const { return data_; }

  private:
    std::unique_ptr<DataDir> own_;
    const DataDir& data_;
};
}  // namespace detail

class DemoProcess : private detail::DemoData, public taloran_tests::ServerProcess {
  public:
    explicit DemoProcess(DemoOptions options = {})
        : DemoData(options.data), ServerProcess(process_options(options, data())) {}

  private:
    static taloran_tests::ProcessOptions process_options(const DemoOptions& options, const DataDir& data) {
        std::map<std::string, std::string> env = {
            {"TALORAN_PORT", "0"},
            {"TALORAN_HOST", "127.0.0.1"},
            {"TALORAN_WORKERS", "2"},
            {"TALORAN_DB_AUTH_URL", data.url("auth.db")},
            {"TALORAN_DB_META_URL", data.url("meta.db")},
            {"TALORAN_DB_DEMO_URL", data.url("demo.db")},
        };
        for (const auto& [k, v] : options.env) env[k] = v;
        return {.binary = bin_dir() / "taloran-demo",
                .args = {"--config-dir", options.config_dir.string()},
                .env = std::move(env),
                .unset = {"TALORAN_CONFIG_DIR"},
                .workdir = source_dir() / "examples/demo"};
    }
};

}  // namespace e2e
