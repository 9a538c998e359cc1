/*
 * Keeps one policy holder for the whole process behind an atomic pointer. The first
 * PermissionEngine constructed takes the class lock and runs State::_load, which gets the Auth
 * engine, binds a SQL adapter to it and to AuthRule's table, and builds the enforcer from the
 * model file. Only after that is the holder published, and later handles only read the pointer.
 * check_table runs after construction and uses the holder's adapter and enforcer to create or
 * empty the rule table. The test hooks drop the pointer and restore AuthRule's schema, so the next
 * construction loads again.
 */
#include "auth/engine/policyengine.hpp"

#include "auth/entity_table/t_auth_rule.hpp"
#include "core/config/app_config.hpp"
#include "core/engine/database_engine.hpp"
#include "core/logger/logging_.hpp"
#include "core/tools/core_util.hpp"
#include "platform/runtime/modules.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace taloran_auth {

namespace asio = boost::asio;
namespace policy = taloran::policy;
namespace sql = taloran::sql;
using taloran_core::AppConfig;
using taloran_core::logging;

namespace {

// Message of the std::runtime_error that get_async_enforcer, check_table and _check_table_exists
// raise when the part they need was never made.
constexpr const char* not_initialised = "PermissionEngine 未正确初始化";

// The engine's address for the log: its text form hides the password of the user part; a password
// given as a connection parameter ("?password=...") is hidden here as well.
std::string address_for_log(const sql::Engine& engine) {
    std::string url = engine.url();
    auto query = url.find('?');
    if (query == std::string::npos) return url;
    std::string out = url.substr(0, query + 1);
    std::string_view rest = std::string_view(url).substr(query + 1);
    bool first = true;
    while (true) {
        // On the last parameter find returns npos, so substr takes the rest of the string, and the
        // loop ends after copying it.
        auto amp = rest.find('&');
        std::string_view param = rest.substr(0, amp);
        auto eq = param.find('=');
        std::string key(param.substr(0, eq));
        // The cast to unsigned char keeps tolower's argument in range for bytes above 127.
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!first) out += '&';
        first = false;
        if (eq != std::string_view::npos && key == "password")
            out += std::string(param.substr(0, eq)) + "=***";
        else
            out += param;
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

// Held in a function-local static, so it exists before any State loads whatever the order of
// static initialisation. An empty function means no hook.
std::function<void()>& load_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

// Members a failed _load did not reach stay empty or null, which is why the accessors check them.
struct PermissionEngine::State {
    std::shared_ptr<policy::AsyncEnforcer> _enforcer;
    sql::Engine engine;
    std::shared_ptr<policy::SqlAdapter> adapter;

    void _load() {
        // Cleared first, so a throw anywhere below leaves no enforcer and get_async_enforcer
        // reports the failure.
        _enforcer = nullptr;
        // Runs before any other work, so a test hook that throws makes loading fail at its very
        // start.
        if (load_hook()) load_hook()();
        logging.debug_line();
        logging.debug("加载: .yaml - auth ");
        logging.debug_line();
        logging.debug("验证模型: casbin 「访问控制框架」");

        taloran_core::DatabaseEngine database_engine;
        engine = database_engine.get_async_engine("Auth");
        // Clears the schema of the process-wide AuthRule model before the adapter is bound to it,
        // so every user of the model, the adapter included, sees no schema.
        if (!database_engine.support_schema("Auth")) AuthRule::table()->set_schema("");
        logging.debug("数据存储: name: Auth - " + address_for_log(engine));

        adapter = std::make_shared<policy::SqlAdapter>(
            policy::SqlAdapterOptions{.engine = engine, .db_class = AuthRule::table()});

        std::filesystem::path model_path = taloran_core::CoreUtil::get_config_path() / "casbin/model.conf";
        logging.debug("模型文件: " + model_path.string());

        _enforcer = std::make_shared<policy::AsyncEnforcer>(
            policy::AsyncEnforcerOptions{.model = model_path.string(), .adapter = adapter});
        _enforcer->enable_auto_save(true);
        _enforcer->enable_auto_build_role_links(true);
    }
};

std::atomic<PermissionEngine::State*> PermissionEngine::_instance{nullptr};
std::mutex PermissionEngine::_lock;

PermissionEngine::PermissionEngine() {
    // The acquire loads pair with the release stores below, so a thread that sees the pointer also
    // sees the State as loading left it.
    State* instance = _instance.load(std::memory_order_acquire);
    if (!instance) {
        std::lock_guard lock(_lock);
        // Read again under the lock: another thread may have finished loading while this one
        // waited for it.
        instance = _instance.load(std::memory_order_acquire);
        if (!instance) {
            // Never deleted: handles and enforcer references live as long as the process.
            instance = new State();
            try {
                instance->_load();
            } catch (...) {
                // A failed load is published too, so later constructions receive this same holder
                // instead of retrying, and the error reaches only this caller.
                _instance.store(instance, std::memory_order_release);
                throw;
            }
            _instance.store(instance, std::memory_order_release);
        }
    }
    self_ = instance;
}

policy::AsyncEnforcer& PermissionEngine::get_async_enforcer() const {
    // Only the enforcer is checked. It is made near the end of _load, so it is null whenever
    // loading failed before it.
    if (!self_->_enforcer) throw std::runtime_error(not_initialised);
    return *self_->_enforcer;
}

// Returns the engine as loading left it, which may be empty.
const sql::Engine& PermissionEngine::engine() const {
    return self_->engine;
}

const std::shared_ptr<policy::SqlAdapter>& PermissionEngine::adapter() const {
    return self_->adapter;
}

asio::awaitable<void> PermissionEngine::check_table() const {
    // Returns before any log line or connection when rebuilding is off.
    if (!AppConfig.auth().rebuild_auth_rule()) co_return;
    // A holder whose loading failed still runs every step it has the parts for, so the rule table
    // exists afterwards whenever the engine and the adapter were made; it fails at the first step
    // whose part is missing (at the latest when clearing the enforcer it does not have).
    bool exists = co_await _check_table_exists();
    if (!exists) {
        logging.debug("正在创建数据表...");
        if (!self_->adapter) throw std::runtime_error(not_initialised);
        co_await self_->adapter->create_table();
    } else {
        logging.debug("正在清除规则数据...");
    }
    if (!self_->_enforcer) throw std::runtime_error(not_initialised);
    // clear_policy empties only the in-memory policy; save_policy then writes that empty policy
    // through the adapter.
    self_->_enforcer->clear_policy();
    co_await self_->_enforcer->save_policy();
}

asio::awaitable<bool> PermissionEngine::_check_table_exists() const {
    if (!self_->engine) throw std::runtime_error(not_initialised);
    std::string table_name = AuthRule::table()->name();
    // The lambdas capture locals by reference; each is awaited before those locals go out of
    // scope.
    bool exists = co_await self_->engine.connect([&](sql::AsyncConnection& conn) -> asio::awaitable<bool> {
        // The schema as it is now: loading may have cleared it for a database without schemas.
        std::string schema = AuthRule::table()->schema();
        // With an empty schema the lookup falls back to the database's default schema.
        if (!schema.empty()) {
            co_return co_await conn.run_sync([&](sql::SyncConnection& sync_conn) {
                return sql::inspect(sync_conn).has_table(table_name, schema);
            });
        }
        co_return co_await conn.run_sync(
            [&](sql::SyncConnection& sync_conn) { return sql::inspect(sync_conn).has_table(table_name); });
    });
    co_return exists;
}

void PermissionEngine::_reset_for_testing() {
    // Kept reachable until the process ends (never destroyed, like the holder itself).
    static auto* retired = new std::vector<State*>();
    std::lock_guard lock(_lock);
    // The exchange happens under the lock, and the old State goes to the retired list, so pointers
    // held by existing handles stay valid.
    if (State* old = _instance.exchange(nullptr)) retired->push_back(old);
    // Undoes the schema clearing that _load does for databases without schemas.
    AuthRule::table()->set_schema(std::string(AuthRule::declared_schema));
}

void PermissionEngine::_on_load_for_testing(std::function<void()> hook) {
    load_hook() = std::move(hook);
}

// Registers the module and imports the modules whose code this file uses.
TALORAN_MODULE("taloran_auth.engine.policyengine", [](taloran::rt::Module&) {
    taloran::rt::import_module("taloran_core.logger.logging_");
    taloran::rt::import_module("taloran_core.config.app_config");
    taloran::rt::import_module("taloran_core.engine.database_engine");
    taloran::rt::import_module("taloran_core.tools.core_util");
    taloran::rt::import_module("taloran_auth.entity_table.t_auth_rule");
});

}  // namespace taloran_auth
