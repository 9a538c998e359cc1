#include "core/config/app_config.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <yaml-cpp/yaml.h>

#include "platform/runtime/modules.hpp"
#include "platform/runtime/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

namespace taloran_core {

namespace {
std::string compose(const std::string& file, const std::string& key, const std::string& problem) {
    if (key.empty()) return fmt::format("{}: {}", file, problem);
    return fmt::format("{}: key '{}' {}", file, key, problem);
}
}  // namespace

ConfigError::ConfigError(std::string file, std::string key, std::string problem)
    : std::runtime_error(compose(file, key, problem)),
      file_(std::move(file)),
      key_(std::move(key)),
      problem_(std::move(problem)) {}

namespace config_detail {

// The parsed document, independent of yaml-cpp so that reads from many threads share nothing mutable.
struct Node {
    enum Kind { null, scalar, sequence, mapping };
    Kind kind = null;
    std::string text;
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
    std::string origin;  // "line 4", "environment variable TALORAN_PORT", ...

    const Node* find(std::string_view key) const {
        for (const auto& [name, node] : members)
            if (name == key) return &node;
        return nullptr;
    }
    Node* find(std::string_view key) {
        for (auto& [name, node] : members)
            if (name == key) return &node;
        return nullptr;
    }
};

struct RouterData {
    std::string source;
    std::string key;  // "routers[2]"
    std::optional<std::string> name;
    std::optional<bool> enabled;
    std::optional<bool> check_database;
    mutable std::mutex mutex;  // guards prefix, the one value written after loading
    std::optional<std::string> prefix;
};

struct Snapshot {
    std::string source;
    std::filesystem::path config_dir;
    Node root;
    std::optional<std::vector<std::shared_ptr<RouterData>>> routers;
    std::vector<DataSourceConfig> databases;

    [[noreturn]] void fail(std::string key, std::string problem) const {
        throw ConfigError(source, std::move(key), std::move(problem));
    }

    // The node of a dotted key; nullptr when the key, or a section on its way, is missing or null.
    const Node* at(std::string_view key) const {
        const Node* node = &root;
        while (true) {
            if (node->kind != Node::mapping) return nullptr;
            auto dot = key.find('.');
            node = node->find(key.substr(0, dot));
            if (!node || node->kind == Node::null) return nullptr;
            if (dot == std::string_view::npos) return node;
            key.remove_prefix(dot + 1);
        }
    }

    const Node& require(std::string_view key) const {
        const Node* node = at(key);
        if (!node) fail(std::string(key), "is missing");
        return *node;
    }
};

namespace {

std::string where(const Node& node) {
    return node.origin.empty() ? "" : " (" + node.origin + ")";
}

std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::null:
            return "nothing";
        case Node::scalar:
            return fmt::format("'{}'", node.text);
        case Node::sequence:
            return "a list";
        case Node::mapping:
            return "a mapping";
    }
    return "?";
}

}  // namespace

std::string as_text(const Snapshot& s, std::string_view key, const Node& node) {
    if (node.kind != Node::scalar)
        s.fail(std::string(key), "must be text, found " + describe(node) + where(node));
    return node.text;
}

bool as_bool(const Snapshot& s, std::string_view key, const Node& node) {
    if (node.kind == Node::scalar) {
        static constexpr std::string_view yes[] = {"true", "True", "TRUE", "yes", "Yes",
                                                   "YES",  "on",   "On",   "ON"};
        static constexpr std::string_view no[] = {"false", "False", "FALSE", "no", "No",
                                                  "NO",    "off",   "Off",   "OFF"};
        for (auto word : yes)
            if (node.text == word) return true;
        for (auto word : no)
            if (node.text == word) return false;
    }
    s.fail(std::string(key), "must be true or false, found " + describe(node) + where(node));
}

std::int64_t as_int(const Snapshot& s, std::string_view key, const Node& node,
                    std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                    std::int64_t max = std::numeric_limits<std::int64_t>::max()) {
    if (node.kind == Node::scalar) {
        std::string_view text = node.text;
        if (text.starts_with('+')) text.remove_prefix(1);
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
            if (value < min || value > max) {
                s.fail(std::string(key),
                       fmt::format("must be between {} and {}, found {}{}", min, max, value, where(node)));
            }
            return value;
        }
    }
    s.fail(std::string(key), "must be a whole number, found " + describe(node) + where(node));
}

std::vector<std::string> as_text_list(const Snapshot& s, std::string_view key, const Node& node) {
    if (node.kind != Node::sequence) {
        s.fail(std::string(key), "must be a list of texts, found " + describe(node) + where(node));
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        out.push_back(as_text(s, fmt::format("{}[{}]", key, i), node.items[i]));
    }
    return out;
}

}  // namespace config_detail

using config_detail::Node;
using config_detail::RouterData;
using config_detail::Snapshot;

namespace {

// Data-source names match whatever the case of any of their letters.
std::string lower(std::string_view text) {
    return taloran::rt::to_lower(text);
}

// An HS256 key shorter than the hash output (32 bytes) is weak; production refuses one. An empty key
// signs tokens that anyone can make, so it counts as no key at all, everywhere.
constexpr std::size_t kMinProductionSecretBytes = 32;

bool production(const Snapshot& s) {
    const Node* node = s.at("environment.is_prod");
    return node && config_detail::as_bool(s, "environment.is_prod", *node);
}

std::optional<std::string> jwt_secret_problem(const Snapshot& s, const std::string& secret) {
    if (secret.empty())
        return std::string("is empty; give the token key in the file or in TALORAN_JWT_SECRET");
    if (production(s) && secret.size() < kMinProductionSecretBytes)
        return fmt::format("must be at least {} bytes long in production, found {}",
                           kMinProductionSecretBytes, secret.size());
    return std::nullopt;
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// TALORAN_DB_<NAME>_URL for a data-source name.
std::string database_env_name(std::string_view name) {
    std::string out = "TALORAN_DB_";
    for (char c : name) {
        if (c >= 'a' && c <= 'z')
            out += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out += c;
        else
            out += '_';
    }
    return out + "_URL";
}

Node convert(const YAML::Node& y, const std::string& source, const std::string& path) {
    Node node;
    auto mark = y.Mark();
    if (mark.line >= 0) node.origin = fmt::format("line {}", mark.line + 1);
    switch (y.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            node.kind = Node::null;
            break;
        case YAML::NodeType::Scalar:
            node.kind = Node::scalar;
            node.text = y.Scalar();
            break;
        case YAML::NodeType::Sequence:
            node.kind = Node::sequence;
            for (std::size_t i = 0; i < y.size(); ++i) {
                node.items.push_back(convert(y[i], source, fmt::format("{}[{}]", path, i)));
            }
            break;
        case YAML::NodeType::Map:
            node.kind = Node::mapping;
            for (auto it = y.begin(); it != y.end(); ++it) {
                if (!it->first.IsScalar()) {
                    throw ConfigError(source, path,
                                      "has a key that is not text" + config_detail::where(node));
                }
                std::string name = it->first.Scalar();
                std::string child = path.empty() ? name : path + "." + name;
                if (node.find(name)) {
                    auto m = it->first.Mark();
                    throw ConfigError(source, child,
                                      fmt::format("is given twice (line {})", m.line >= 0 ? m.line + 1 : 0));
                }
                node.members.emplace_back(name, convert(it->second, source, child));
            }
            break;
    }
    return node;
}

// Sets a dotted key to a node, creating the sections on the way. Leaves a section that is not a mapping
// alone: validation reports it.
void put(Node& root, std::string_view key, Node value) {
    Node* node = &root;
    while (true) {
        if (node->kind == Node::null) node->kind = Node::mapping;
        if (node->kind != Node::mapping) return;
        auto dot = key.find('.');
        std::string_view head = key.substr(0, dot);
        Node* child = node->find(head);
        if (!child) {
            node->members.emplace_back(std::string(head), Node{});
            child = &node->members.back().second;
        }
        if (dot == std::string_view::npos) {
            *child = std::move(value);
            return;
        }
        node = child;
        key.remove_prefix(dot + 1);
    }
}

Node env_scalar(std::string text, const char* variable) {
    Node node;
    node.kind = Node::scalar;
    node.text = std::move(text);
    node.origin = fmt::format("environment variable {}", variable);
    return node;
}

void apply_environment(Node& root) {
    struct Override {
        const char* variable;
        const char* key;
    };
    static constexpr Override overrides[] = {
        {"TALORAN_JWT_SECRET", "auth.jwt_secret"},
        {"TALORAN_DEFAULT_ADMIN_PASSWORD", "auth.default_admin_password"},
        {"TALORAN_HOST", "server.host"},
        {"TALORAN_PORT", "server.port"},
        {"TALORAN_WORKERS", "server.workers"},
    };
    for (const auto& o : overrides) {
        if (auto value = env(o.variable)) put(root, o.key, env_scalar(*value, o.variable));
    }
    if (auto value = env("TALORAN_PLUGIN_PATH")) {
        Node list;
        list.kind = Node::sequence;
        list.origin = "environment variable TALORAN_PLUGIN_PATH";
        std::string_view rest = *value;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            if (!dir.empty()) list.items.push_back(env_scalar(std::string(dir), "TALORAN_PLUGIN_PATH"));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        put(root, "plugins.path", std::move(list));
    }
    if (Node* databases = root.find("databases"); databases && databases->kind == Node::mapping) {
        for (auto& [name, node] : databases->members) {
            std::string variable = database_env_name(name);
            if (auto value = env(variable.c_str())) node = env_scalar(*value, variable.c_str());
        }
    }
}

enum class Type { section, text, flag, integer, text_list, text_or_list };

struct KeySpec {
    std::string_view key;
    Type type;
    std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t max = std::numeric_limits<std::int64_t>::max();
};

// Every key the framework knows, parents before children. A key missing here is not an error yet:
// its reader reports it, so a program fails only on what it actually uses.
constexpr KeySpec known_keys[] = {
    {"webapp", Type::section},
    {"webapp.name", Type::text},
    {"webapp.version", Type::text},
    {"environment", Type::section},
    {"environment.model", Type::text},
    {"environment.is_prod", Type::flag},
    {"environment.logging_level", Type::text},
    {"auth", Type::section},
    {"auth.tenant", Type::section},
    {"auth.tenant.enabled", Type::flag},
    {"auth.tenant.default_tenant_id", Type::integer},
    {"auth.rebuild_auth_rule", Type::flag},
    {"auth.default_admin_users", Type::text_list},
    {"auth.default_admin_roles", Type::text_list},
    {"auth.default_admin_password", Type::text},
    {"auth.jwt_secret", Type::text},
    {"auth.access_token_expire_minutes", Type::integer, 1},
    {"auth.refresh_token_expire_minutes", Type::integer, 1},
    {"generic", Type::section},
    {"generic.max_list_items", Type::integer, 1},
    {"server", Type::section},
    {"server.host", Type::text},
    {"server.port", Type::integer, 0, 65535},
    {"server.workers", Type::integer, 0, 4096},
    {"plugins", Type::section},
    {"plugins.path", Type::text_or_list},
};

void validate_known_keys(const Snapshot& s) {
    for (const auto& spec : known_keys) {
        // A parent that is not a mapping was reported already, so a missing node here is really missing.
        const Node* node = s.at(spec.key);
        if (!node) continue;
        switch (spec.type) {
            case Type::section:
                if (node->kind != Node::mapping) {
                    s.fail(std::string(spec.key), "must be a section of keys, found " +
                                                      config_detail::describe(*node) +
                                                      config_detail::where(*node));
                }
                break;
            case Type::text:
                config_detail::as_text(s, spec.key, *node);
                break;
            case Type::flag:
                config_detail::as_bool(s, spec.key, *node);
                break;
            case Type::integer:
                config_detail::as_int(s, spec.key, *node, spec.min, spec.max);
                break;
            case Type::text_list:
                config_detail::as_text_list(s, spec.key, *node);
                break;
            case Type::text_or_list:
                if (node->kind != Node::scalar) config_detail::as_text_list(s, spec.key, *node);
                break;
        }
    }
}

void load_routers(Snapshot& s) {
    const Node* list = s.at("routers");
    if (!list) return;
    if (list->kind != Node::sequence) {
        s.fail("routers", "must be a list of router entries, found " + config_detail::describe(*list) +
                              config_detail::where(*list));
    }
    std::vector<std::shared_ptr<RouterData>> routers;
    for (std::size_t i = 0; i < list->items.size(); ++i) {
        const Node& item = list->items[i];
        auto data = std::make_shared<RouterData>();
        data->source = s.source;
        data->key = fmt::format("routers[{}]", i);
        if (item.kind != Node::mapping) {
            s.fail(data->key, "must be a mapping with name, enabled, prefix and check_database, found " +
                                  config_detail::describe(item) + config_detail::where(item));
        }
        auto field = [&](std::string_view name) -> const Node* {
            const Node* node = item.find(name);
            return node && node->kind != Node::null ? node : nullptr;
        };
        auto key = [&](std::string_view name) { return fmt::format("{}.{}", data->key, name); };
        if (auto n = field("name")) data->name = config_detail::as_text(s, key("name"), *n);
        if (auto n = field("enabled")) data->enabled = config_detail::as_bool(s, key("enabled"), *n);
        if (auto n = field("prefix")) data->prefix = config_detail::as_text(s, key("prefix"), *n);
        if (auto n = field("check_database")) {
            data->check_database = config_detail::as_bool(s, key("check_database"), *n);
        }
        routers.push_back(std::move(data));
    }
    s.routers = std::move(routers);
}

void load_databases(Snapshot& s) {
    const Node* map = s.root.find("databases");
    if (!map || map->kind == Node::null) return;
    if (map->kind != Node::mapping) {
        s.fail("databases", "must be a mapping of data-source names to URLs, found " +
                                config_detail::describe(*map) + config_detail::where(*map));
    }
    for (const auto& [name, node] : map->members) {
        std::string key = "databases." + name;
        for (const auto& seen : s.databases) {
            if (lower(seen.name) == lower(name)) {
                s.fail(key, fmt::format("names the same data source as '{}' (names ignore letter case)",
                                        seen.name));
            }
        }
        if (node.kind == Node::null) {
            s.fail(key, fmt::format("has no URL; give it here or in the environment variable {}",
                                    database_env_name(name)));
        }
        std::string url = config_detail::as_text(s, key, node);
        auto scheme_end = url.find("://");
        if (scheme_end == std::string::npos || scheme_end == 0) {
            // The URL may hold a password: it is not repeated in the message.
            s.fail(key,
                   "must be a database URL such as sqlite:///data/app.db or "
                   "postgresql://user:password@host:5432/database" +
                       config_detail::where(node));
        }
        s.databases.push_back({name, std::move(url)});
    }
}

std::shared_ptr<Snapshot> build(std::string_view yaml, std::string source, std::filesystem::path config_dir) {
    auto s = std::make_shared<Snapshot>();
    s->source = std::move(source);
    s->config_dir = std::move(config_dir);
    YAML::Node document;
    try {
        document = YAML::Load(std::string(yaml));
    } catch (const YAML::ParserException& e) {
        throw ConfigError(s->source, "",
                          fmt::format("YAML syntax error at line {}, column {}: {}", e.mark.line + 1,
                                      e.mark.column + 1, e.msg));
    } catch (const YAML::Exception& e) {
        throw ConfigError(s->source, "", fmt::format("cannot read YAML: {}", e.what()));
    }
    try {
        s->root = convert(document, s->source, "");
    } catch (const YAML::Exception& e) {
        throw ConfigError(s->source, "", fmt::format("cannot read YAML: {}", e.what()));
    }
    if (s->root.kind == Node::null) s->root.kind = Node::mapping;  // an empty file sets nothing
    if (s->root.kind != Node::mapping) {
        throw ConfigError(
            s->source, "",
            "the top level must be a mapping of sections, found " + config_detail::describe(s->root));
    }
    apply_environment(s->root);
    validate_known_keys(*s);
    load_routers(*s);
    load_databases(*s);
    return s;
}

std::shared_ptr<Snapshot> build_from_file(const std::filesystem::path& file) {
    std::string source = file.string();
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) {
        throw ConfigError(source, "", "cannot read the configuration file: it is a directory");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw ConfigError(source, "",
                          fmt::format("cannot read the configuration file: {}", std::strerror(errno)));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ConfigError(source, "", "cannot read the configuration file");
    auto dir = file.parent_path();
    return build(text.str(), std::move(source), dir.empty() ? std::filesystem::path(".") : dir);
}

struct State {
    std::mutex mutex;
    std::shared_ptr<const Snapshot> current;
};

State& state() {
    // Leaked on purpose: readers may run while static objects are destroyed at exit.
    static State* s = new State;
    return *s;
}

void install(std::shared_ptr<const Snapshot> snapshot) {
    std::lock_guard lock(state().mutex);
    state().current = std::move(snapshot);
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    std::size_t filled = 0;
    while (filled < bytes) {
        ssize_t n = ::getrandom(buffer.data() + filled, bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(fmt::format("no random source: {}", std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char b : buffer) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace

// ---- RouterEntry -----------------------------------------------------------------------------------

std::string RouterEntry::name() const {
    if (!data_->name) throw ConfigError(data_->source, data_->key + ".name", "is missing");
    return *data_->name;
}

bool RouterEntry::enabled() const {
    if (!data_->enabled) throw ConfigError(data_->source, data_->key + ".enabled", "is missing");
    return *data_->enabled;
}

bool RouterEntry::check_database() const {
    if (!data_->check_database)
        throw ConfigError(data_->source, data_->key + ".check_database", "is missing");
    return *data_->check_database;
}

std::string RouterEntry::prefix() const {
    std::lock_guard lock(data_->mutex);
    if (!data_->prefix) throw ConfigError(data_->source, data_->key + ".prefix", "is missing");
    return *data_->prefix;
}

void RouterEntry::set_prefix(std::string prefix) {
    std::lock_guard lock(data_->mutex);
    data_->prefix = std::move(prefix);
}

// ---- Sections --------------------------------------------------------------------------------------

std::string WebappSettings::name() const {
    return config_detail::as_text(*snapshot_, "webapp.name", snapshot_->require("webapp.name"));
}
std::string WebappSettings::version() const {
    return config_detail::as_text(*snapshot_, "webapp.version", snapshot_->require("webapp.version"));
}

std::string EnvironmentSettings::model() const {
    return config_detail::as_text(*snapshot_, "environment.model", snapshot_->require("environment.model"));
}
bool EnvironmentSettings::is_prod() const {
    return config_detail::as_bool(*snapshot_, "environment.is_prod",
                                  snapshot_->require("environment.is_prod"));
}
std::string EnvironmentSettings::logging_level() const {
    return config_detail::as_text(*snapshot_, "environment.logging_level",
                                  snapshot_->require("environment.logging_level"));
}

bool TenantSettings::enabled() const {
    return config_detail::as_bool(*snapshot_, "auth.tenant.enabled",
                                  snapshot_->require("auth.tenant.enabled"));
}

TenantSettings AuthSettings::tenant() const {
    snapshot_->require("auth.tenant");
    return TenantSettings(snapshot_);
}
bool AuthSettings::rebuild_auth_rule() const {
    return config_detail::as_bool(*snapshot_, "auth.rebuild_auth_rule",
                                  snapshot_->require("auth.rebuild_auth_rule"));
}
std::vector<std::string> AuthSettings::default_admin_users() const {
    return config_detail::as_text_list(*snapshot_, "auth.default_admin_users",
                                       snapshot_->require("auth.default_admin_users"));
}
std::vector<std::string> AuthSettings::default_admin_roles() const {
    return config_detail::as_text_list(*snapshot_, "auth.default_admin_roles",
                                       snapshot_->require("auth.default_admin_roles"));
}
std::string AuthSettings::default_admin_password() const {
    const Node* node = snapshot_->at("auth.default_admin_password");
    if (!node)
        snapshot_->fail("auth.default_admin_password", "is missing (or set TALORAN_DEFAULT_ADMIN_PASSWORD)");
    return config_detail::as_text(*snapshot_, "auth.default_admin_password", *node);
}
std::string AuthSettings::jwt_secret() const {
    const Node* node = snapshot_->at("auth.jwt_secret");
    if (!node) snapshot_->fail("auth.jwt_secret", "is missing (or set TALORAN_JWT_SECRET)");
    std::string secret = config_detail::as_text(*snapshot_, "auth.jwt_secret", *node);
    // Read where the key is used too, so a set-up that never ran the start-up check signs nothing with a
    // key anyone could guess.
    if (auto problem = jwt_secret_problem(*snapshot_, secret)) snapshot_->fail("auth.jwt_secret", *problem);
    return secret;
}
std::int64_t AuthSettings::access_token_expire_minutes() const {
    return config_detail::as_int(*snapshot_, "auth.access_token_expire_minutes",
                                 snapshot_->require("auth.access_token_expire_minutes"));
}
std::int64_t AuthSettings::refresh_token_expire_minutes() const {
    return config_detail::as_int(*snapshot_, "auth.refresh_token_expire_minutes",
                                 snapshot_->require("auth.refresh_token_expire_minutes"));
}

std::string ServerSettings::host() const {
    const Node* node = snapshot_->at("server.host");
    return node ? config_detail::as_text(*snapshot_, "server.host", *node) : "127.0.0.1";
}
std::uint16_t ServerSettings::port() const {
    const Node* node = snapshot_->at("server.port");
    return node
               ? static_cast<std::uint16_t>(config_detail::as_int(*snapshot_, "server.port", *node, 0, 65535))
               : 8000;
}
unsigned ServerSettings::workers() const {
    const Node* node = snapshot_->at("server.workers");
    auto configured = node ? config_detail::as_int(*snapshot_, "server.workers", *node, 0, 4096) : 0;
    if (configured > 0) return static_cast<unsigned>(configured);
    return std::max(1u, std::thread::hardware_concurrency());
}

// ---- AppSettings -----------------------------------------------------------------------------------

std::filesystem::path AppSettings::resolve_config_dir(std::optional<std::string_view> flag) {
    if (flag && !flag->empty()) return std::filesystem::path(*flag);
    if (auto dir = env("TALORAN_CONFIG_DIR")) return std::filesystem::path(*dir);
    return "config";
}

void AppSettings::load_dir(const std::filesystem::path& dir) {
    install(build_from_file(dir / file_name));
}

void AppSettings::load_file(const std::filesystem::path& file) {
    install(build_from_file(file));
}

void AppSettings::load_string(std::string_view yaml, std::string source_name,
                              std::filesystem::path config_dir) {
    install(build(yaml, std::move(source_name), std::move(config_dir)));
}

void AppSettings::reset() {
    install(nullptr);
}

std::shared_ptr<const Snapshot> AppSettings::snapshot() const {
    std::lock_guard lock(state().mutex);
    if (!state().current) {
        // First read without an explicit load: the default place. A failure is not remembered, so a
        // later read (or an explicit load) can still succeed.
        state().current = build_from_file(resolve_config_dir() / file_name);
    }
    return state().current;
}

std::filesystem::path AppSettings::config_dir() const {
    return snapshot()->config_dir;
}
std::string AppSettings::source() const {
    return snapshot()->source;
}

WebappSettings AppSettings::webapp() const {
    auto s = snapshot();
    s->require("webapp");
    return WebappSettings(std::move(s));
}

EnvironmentSettings AppSettings::environment() const {
    auto s = snapshot();
    s->require("environment");
    return EnvironmentSettings(std::move(s));
}

AuthSettings AppSettings::auth() const {
    auto s = snapshot();
    s->require("auth");
    return AuthSettings(std::move(s));
}

ServerSettings AppSettings::server() const {
    return ServerSettings(snapshot());
}

std::vector<RouterEntry> AppSettings::routers() const {
    auto s = snapshot();
    if (!s->routers) s->fail("routers", "is missing");
    std::vector<RouterEntry> out;
    for (const auto& data : *s->routers) out.emplace_back(data);
    return out;
}

std::optional<std::int64_t> AppSettings::get_default_tenant_id() const {
    auto s = snapshot();
    const Node* node = s->at("auth.tenant.default_tenant_id");
    if (!node) return std::nullopt;
    return config_detail::as_int(*s, "auth.tenant.default_tenant_id", *node);
}

std::vector<DataSourceConfig> AppSettings::databases() const {
    return snapshot()->databases;
}

std::string AppSettings::database_url(std::string_view name) const {
    auto s = snapshot();
    std::string wanted = lower(name);
    for (const auto& db : s->databases)
        if (lower(db.name) == wanted) return db.url;
    s->fail("databases." + std::string(name), "is missing: no data source of that name is configured");
}

std::vector<std::filesystem::path> AppSettings::plugin_path() const {
    auto s = snapshot();
    const Node* node = s->at("plugins.path");
    if (!node) return {};
    if (node->kind == Node::scalar) return {std::filesystem::path(node->text)};
    std::vector<std::filesystem::path> out;
    for (const auto& dir : config_detail::as_text_list(*s, "plugins.path", *node)) out.emplace_back(dir);
    return out;
}

bool AppSettings::has(std::string_view key) const {
    return snapshot()->at(key) != nullptr;
}

std::string AppSettings::get_text(std::string_view key) const {
    auto s = snapshot();
    return config_detail::as_text(*s, key, s->require(key));
}

bool AppSettings::get_bool(std::string_view key) const {
    auto s = snapshot();
    return config_detail::as_bool(*s, key, s->require(key));
}

std::int64_t AppSettings::get_int(std::string_view key) const {
    auto s = snapshot();
    return config_detail::as_int(*s, key, s->require(key));
}

std::vector<std::string> AppSettings::get_text_list(std::string_view key) const {
    auto s = snapshot();
    return config_detail::as_text_list(*s, key, s->require(key));
}

std::vector<AppSettings::GeneratedSecret> AppSettings::generate_missing_dev_secrets() {
    struct Secret {
        const char* key;
        const char* variable;
        std::size_t bytes;
    };
    static constexpr Secret secrets[] = {
        {"auth.jwt_secret", "TALORAN_JWT_SECRET", 32},
    };
    auto current = snapshot();
    std::vector<const Secret*> missing;
    const bool prod = EnvironmentSettings(current).is_prod();
    for (const auto& secret : secrets) {
        const Node* node = current->at(secret.key);
        // An empty value is no value, in the file as in the environment.
        if (!node || (node->kind == Node::scalar && node->text.empty())) {
            missing.push_back(&secret);
        } else if (prod) {
            std::string value = config_detail::as_text(*current, secret.key, *node);
            if (auto problem = jwt_secret_problem(*current, value)) current->fail(secret.key, *problem);
        }
    }
    if (missing.empty()) return {};

    if (prod) {
        current->fail(missing.front()->key,
                      fmt::format("is missing; production needs it in the file or in the "
                                  "environment variable {}",
                                  missing.front()->variable));
    }
    // A new snapshot that shares the router entries, so prefixes written meanwhile survive.
    auto next = std::make_shared<Snapshot>(*current);
    std::vector<GeneratedSecret> filled;
    for (const Secret* secret : missing) {
        Node value;
        value.kind = Node::scalar;
        value.text = random_hex(secret->bytes);
        value.origin = "generated for development";
        put(next->root, secret->key, std::move(value));
        filled.push_back({secret->key, secret->variable});
    }
    std::lock_guard lock(state().mutex);
    if (state().current == current) state().current = std::move(next);
    return filled;
}

std::string AppSettings::redacted_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    auto authority_start = scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    std::string_view authority = url.substr(authority_start, authority_end == std::string_view::npos
                                                                 ? std::string_view::npos
                                                                 : authority_end - authority_start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, authority_start + colon + 1));
    out += "***";
    out += url.substr(authority_start + at);
    return out;
}

TALORAN_MODULE("taloran_core.config.app_config", [](taloran::rt::Module& m) {
    m.define("AppConfig", std::shared_ptr<AppSettings>(std::shared_ptr<void>(), &AppConfig));
});

}  // namespace taloran_core
