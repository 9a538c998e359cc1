// The database engine registry `DatabaseEngine`: one asynchronous engine per configured data source.
//
//     DatabaseEngine engines;                       // a cheap handle; every instance shares one registry
//     sql::Engine auth = engines.get_async_engine("auth");
//     bool schemas = engines.support_schema("Auth");  // PostgreSQL: true, SQLite: false
//
// Data sources are the `databases` section of `AppConfig` (name -> URL); names match without regard to
// letter case. An engine is made on the first request for its data source and then shared by the whole
// process; making one opens no connection. When the configured URL of a data source changes (the
// configuration was loaded again), the next request makes a fresh engine for the new URL.
//
// An unknown data-source name is a `ConfigError` naming the key "databases.<name>" as it was asked for.
//
// `async_close()` / `close()` release every engine (their pooled connections) and forget them; a later
// request makes the engine again, so a registry can serve after a shutdown in tests and tools.
//
// Thread safety: every operation may be called from any thread. The registry never calls back into
// the session manager, so it is safe to use while that manager holds its lock.
#pragma once

#include "platform/sql/engine.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace taloran_core {

class DatabaseEngine {
  public:
    DatabaseEngine() = default;

    // The engine of the data source `name` (any letter case), made on first use.
    taloran::sql::Engine get_async_engine(std::string_view name) const;

    // Whether the data source's database has schemas (PostgreSQL yes, SQLite no).
    bool support_schema(std::string_view name) const;

    // Releases the engines of all data sources: awaits the release of each pool, then forgets them.
    boost::asio::awaitable<void> async_close() const;
    // The same without awaiting (destructors, shutdown outside an event loop).
    void close() const;

    // How many engines exist right now (for tests and diagnostics).
    static std::size_t engine_count();
};

}  // namespace taloran_core
