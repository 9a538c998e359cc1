// The process-wide configuration `AppConfig`, read from a YAML file.
//
// Where it comes from: the file "app.yaml" in the configuration directory, which is the command-line
// flag `--config-dir` when the program passes one on, else the environment variable TALORAN_CONFIG_DIR,
// else "config" relative to the working directory. Nothing is read when the program loads; the first
// read loads that default file unless the program loaded one itself:
//
//     AppConfig.load_dir(AppSettings::resolve_config_dir(flag_value));
//     std::string title = AppConfig.webapp().name();
//     for (RouterEntry& entry : AppConfig.routers()) { ... entry.set_prefix(""); ... }
//
// Readers read when they run, never when their module loads; each read sees the configuration as it is
// at that moment. A key that the file does not give (or gives as null) is a ConfigError at the reader,
// naming the file and the key. Types are checked when the file is loaded: a YAML syntax error, a
// missing file or a known key of the wrong type is a ConfigError naming the file and the key.
//
// Secrets need not be in the file: environment variables win over it.
//   TALORAN_JWT_SECRET              auth.jwt_secret
//   TALORAN_DEFAULT_ADMIN_PASSWORD  auth.default_admin_password
//   TALORAN_DB_<NAME>_URL           databases.<Name> (NAME upper-cased, other characters than letters
//                                   and digits turned into '_': "Auth" is TALORAN_DB_AUTH_URL)
//   TALORAN_HOST, TALORAN_PORT, TALORAN_WORKERS   server.host, server.port, server.workers
//   TALORAN_PLUGIN_PATH             plugins.path (directories separated by ':')
// An empty variable counts as unset. Environment variables are read when a file is loaded.
//
// Database URLs: "sqlite:///relative/path.db", "sqlite:////absolute/path.db", "sqlite:///:memory:" (quote
// it in YAML: a plain value cannot end in a colon),
// "postgresql://user:password@host:port/database". Data-source names are matched without regard to
// letter case. Relative paths (SQLite files, plug-in directories) are relative to the working directory.
//
// Thread safety: reads may come from any thread. Loading replaces the whole configuration at once
// (meant for start-up and tests); a reader that already holds a section keeps the one it read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace taloran_core {

// A configuration that cannot be used. what() reads "<file>: key '<key>' <problem>", or
// "<file>: <problem>" when no single key is at fault (an unreadable file, a syntax error).
class ConfigError : public std::runtime_error {
  public:
    ConfigError(std::string file, std::string key, std::string problem);

    const std::string& file() const noexcept { return file_; }
    const std::string& key() const noexcept { return key_; }
    const std::string& problem() const noexcept { return problem_; }

  private:
    std::string file_;
    std::string key_;
    std::string problem_;
};

namespace config_detail {
struct Snapshot;
struct RouterData;
}  // namespace config_detail

// One entry of `routers`: a router package. Copies share the entry, so a prefix written through one is
// seen by every later reader of `AppConfig.routers()`.
class RouterEntry {
  public:
    std::string name() const;     // importable package name
    bool enabled() const;         // a disabled entry is skipped
    bool check_database() const;  // take part in the start-up schema synchronisation
    std::string prefix() const;   // route prefix
    void set_prefix(std::string prefix);

    explicit RouterEntry(std::shared_ptr<config_detail::RouterData> data) : data_(std::move(data)) {}

  private:
    std::shared_ptr<config_detail::RouterData> data_;
};

// One configured data source.
struct DataSourceConfig {
    std::string name;  // as written in the configuration ("Auth")
    std::string url;
};

// Sections: light views on one loaded configuration.
class SettingsView {
  public:
    explicit SettingsView(std::shared_ptr<const config_detail::Snapshot> snapshot)
        : snapshot_(std::move(snapshot)) {}

  protected:
    std::shared_ptr<const config_detail::Snapshot> snapshot_;
};

class WebappSettings : public SettingsView {
  public:
    using SettingsView::SettingsView;
    std::string name() const;     // webapp.name
    std::string version() const;  // webapp.version
};

class EnvironmentSettings : public SettingsView {
  public:
    using SettingsView::SettingsView;
    std::string model() const;          // environment.model ("dev" in development)
    bool is_prod() const;               // environment.is_prod
    std::string logging_level() const;  // environment.logging_level
};

class TenantSettings : public SettingsView {
  public:
    using SettingsView::SettingsView;
    bool enabled() const;  // auth.tenant.enabled
};

class AuthSettings : public SettingsView {
  public:
    using SettingsView::SettingsView;
    TenantSettings tenant() const;                         // auth.tenant
    bool rebuild_auth_rule() const;                        // auth.rebuild_auth_rule
    std::vector<std::string> default_admin_users() const;  // auth.default_admin_users
    std::vector<std::string> default_admin_roles() const;  // auth.default_admin_roles
    std::string default_admin_password() const;            // auth.default_admin_password
    std::string jwt_secret() const;  // auth.jwt_secret (HS256 key); ConfigError when empty, or
                                     // shorter than 32 bytes in production
    std::int64_t access_token_expire_minutes() const;   // auth.access_token_expire_minutes
    std::int64_t refresh_token_expire_minutes() const;  // auth.refresh_token_expire_minutes
};

// server.*: these keys have defaults, so a configuration may leave them out.
class ServerSettings : public SettingsView {
  public:
    using SettingsView::SettingsView;
    std::string host() const;    // server.host, default "127.0.0.1"
    std::uint16_t port() const;  // server.port, default 8000; 0 asks the system for a free port
    unsigned workers() const;    // server.workers event loops; 0 or absent: the number of cores
};

class AppSettings {
  public:
    static constexpr std::string_view file_name = "app.yaml";

    constexpr AppSettings() = default;
    AppSettings(const AppSettings&) = delete;
    AppSettings& operator=(const AppSettings&) = delete;

    // The configuration directory: `flag` when given and not empty, else TALORAN_CONFIG_DIR when set and
    // not empty, else "config".
    static std::filesystem::path resolve_config_dir(std::optional<std::string_view> flag = std::nullopt);

    // Loading. Each replaces the whole configuration, or throws ConfigError and leaves it as it was.
    void load_dir(const std::filesystem::path& dir);    // dir / "app.yaml"
    void load_file(const std::filesystem::path& file);  // its directory becomes config_dir()
    void load_string(std::string_view yaml, std::string source_name = "<string>",
                     std::filesystem::path config_dir = "config");
    // Forgets the loaded configuration; the next read loads from resolve_config_dir() again.
    void reset();

    std::filesystem::path config_dir() const;  // where the configuration lives (policy model, ...)
    std::string source() const;                // the file (or source name) it was read from

    WebappSettings webapp() const;
    EnvironmentSettings environment() const;
    AuthSettings auth() const;
    ServerSettings server() const;
    // The router entries in file order; the same entries each time.
    std::vector<RouterEntry> routers() const;
    // auth.tenant.default_tenant_id: the tenant of the system's own user; none when not configured.
    std::optional<std::int64_t> get_default_tenant_id() const;

    // The data sources in file order, and the URL of one by name, matched without regard to case.
    std::vector<DataSourceConfig> databases() const;
    std::string database_url(std::string_view name) const;

    // Directories searched for plug-in packages (plugins.path); empty when none are configured.
    std::vector<std::filesystem::path> plugin_path() const;

    // Generic reads by dotted key ("webapp.name"), for settings without an accessor of their own.
    bool has(std::string_view key) const;
    std::string get_text(std::string_view key) const;
    bool get_bool(std::string_view key) const;
    std::int64_t get_int(std::string_view key) const;
    std::vector<std::string> get_text_list(std::string_view key) const;

    // For development set-ups without secrets: fills a missing auth.jwt_secret with a fresh random value
    // and returns what it filled, so the caller can warn. Tokens then do not outlive the process. An
    // empty value counts as missing, in the file as in the environment. In production
    // (environment.is_prod) a missing secret is a ConfigError naming the key and its environment variable
    // instead, and so is a token key shorter than 32 bytes (the HS256 hash length). The administrators'
    // initial password is never made up: an account created with a password nobody was shown could never be
    // used, and a later start with the real password would find it and keep it; without one the start-up
    // check creates no account and warns.
    struct GeneratedSecret {
        std::string key;       // "auth.jwt_secret"
        std::string variable;  // "TALORAN_JWT_SECRET"
        bool operator==(const GeneratedSecret&) const = default;
    };
    std::vector<GeneratedSecret> generate_missing_dev_secrets();

    // Hides the password of a URL ("postgresql://app:***@db:5432/app") for log lines.
    static std::string redacted_url(std::string_view url);

  private:
    std::shared_ptr<const config_detail::Snapshot> snapshot() const;
};

// The process-wide configuration.
inline constinit AppSettings AppConfig{};

}  // namespace taloran_core
