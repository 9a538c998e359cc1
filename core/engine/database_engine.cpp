#include "core/engine/database_engine.hpp"

#include "core/config/app_config.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/runtime/text.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace taloran_core {

namespace sql = taloran::sql;

namespace {

struct Entry {
    std::string url;  // as configured, to notice a reloaded configuration
    sql::Engine engine;
};

// The one registry of the process. Engines are made rarely (once per data source), so a plain mutex
// is enough; it is never held across an await.
struct EngineTable {
    std::mutex mutex;
    std::map<std::string, Entry> engines;  // lower-cased name -> engine
};

EngineTable& table() {
    static EngineTable* t = new EngineTable();  // never destroyed: engines may be closed from destructors
    return *t;
}

// Every letter, not ASCII only, as the session manager and the configuration map names.
std::string lower(std::string_view s) {
    return taloran::rt::to_lower(s);
}

std::vector<sql::Engine> take_all() {
    auto& t = table();
    std::vector<sql::Engine> out;
    std::lock_guard lock(t.mutex);
    for (auto& [name, entry] : t.engines) out.push_back(std::move(entry.engine));
    t.engines.clear();
    return out;
}

// A SQLite file's folder is made on first use, so a fresh checkout runs without a set-up step; a
// folder that cannot be made is left to SQLite, whose open error names the file.
void make_sqlite_folder(std::string_view url) {
    if (url.rfind("sqlite", 0) != 0) return;
    auto at = url.find(":///");
    if (at == std::string_view::npos) return;
    std::string_view path = url.substr(at + 4);
    path = path.substr(0, path.find('?'));
    if (path.empty() || path == ":memory:") return;
    auto folder = std::filesystem::path(std::string(path)).parent_path();
    std::error_code ec;
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
}

}  // namespace

sql::Engine DatabaseEngine::get_async_engine(std::string_view name) const {
    // Throws ConfigError naming "databases.<name>" for a data source that is not configured.
    std::string url = AppConfig.database_url(name);
    std::string key = lower(name);
    auto& t = table();
    sql::Engine stale;
    sql::Engine engine;
    {
        std::lock_guard lock(t.mutex);
        auto it = t.engines.find(key);
        if (it != t.engines.end() && it->second.url == url) return it->second.engine;
        if (it != t.engines.end()) stale = std::move(it->second.engine);
        engine = sql::create_async_engine(url);
        make_sqlite_folder(url);
        t.engines[key] = Entry{url, engine};
    }
    // Idle connections of an engine whose URL changed are closed; those in use close when returned.
    if (stale) stale.close();
    return engine;
}

bool DatabaseEngine::support_schema(std::string_view name) const {
    return get_async_engine(name).supports_schemas();
}

boost::asio::awaitable<void> DatabaseEngine::async_close() const {
    std::exception_ptr first;
    for (auto& engine : take_all()) {
        try {
            co_await engine.dispose();
        } catch (const std::exception&) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void DatabaseEngine::close() const {
    std::exception_ptr first;
    for (auto& engine : take_all()) {
        try {
            engine.close();
        } catch (const std::exception&) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

std::size_t DatabaseEngine::engine_count() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.engines.size();
}

TALORAN_MODULE("taloran_core.engine.database_engine", [](taloran::rt::Module& m) {
    taloran::rt::import_module("taloran_core.config.app_config");
    m.define("DatabaseEngine", std::make_shared<DatabaseEngine>());
});

}  // namespace taloran_core
