// `GenericMetaService`: the process-wide directory that turns the two path segments of a generic data
// route (a schema's router name and a table's or view's router name) into the entity they name.
//
//     co_await GenericMetaService().initialize();           // reads the catalogue of "Meta", once
//     EntityClass entity = GenericMetaService().get_metadata("demo", "notes");
//     entity.schema_name();   // "demo"
//     entity.engine_name();   // the data source that holds the schema's tables
//     entity.entity_name();   // "t_note"
//
// `initialize` fills the directory from the catalogue with three reads (schemas, active tables, active
// views), on the caller's session or on a session of its own of the data source "Meta"; afterwards
// `get_metadata` answers from memory with no database access. `close` empties the path directory so
// every lookup fails until the next `initialize`. A later `initialize` rewrites what it reads and keeps
// the rest: schemas that left the catalogue keep resolving.
//
// Threads. The server runs several event loops, so lookups may run on several threads while a reload
// or `close` runs on another. The directory's state is an immutable snapshot that a load or `close`
// replaces as a whole; a lookup reads one snapshot from start to end, so it never sees a half-built
// map. A load publishes a snapshot after each of its three reads, which are exactly the states a
// lookup could see on a single event loop while the load waits for the next read: the schemas
// rewritten with empty entity maps, then with their tables, then with their views. Loads, `close` and
// lookups may be called from any thread at any time.
//
// Errors meant for the caller of a lookup are `ValidError` with the message "验证失败", `fields`
// "schema_path" or "entity_path", and `errors` the segment followed by "不存在，请检查元数据设置".
#pragma once

#include "core/services/sessionhub.hpp"
#include "generic/meta/entity_class.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace taloran_generic {

// A table or view record of the catalogue names a schema id that no schema record has. what() names
// the id; key() gives it as text.
class KeyError : public std::out_of_range {
  public:
    explicit KeyError(std::string key);
    const std::string& key() const noexcept { return key_; }

  private:
    std::string key_;
};

class GenericMetaService {
  public:
    template <class T>
    using awaitable = boost::asio::awaitable<T>;
    using AsyncSession = taloran_core::AsyncSession;

    // A cheap handle: every construction answers with the one directory, made on first use under the
    // class lock.
    GenericMetaService();

    // Loads the directory from the catalogue: on `db` when given (neither committed nor closed here: the
    // caller owns it), else on a session of the data source "Meta" that the session manager commits or
    // rolls back and closes. A catalogue error, or a table or view whose schema id matches no schema
    // record (KeyError), propagates; what was loaded before it stays.
    awaitable<void> initialize(AsyncSession* db = nullptr) const;

    // The three reads and the filling of the maps, on `db`.
    awaitable<void> _load(AsyncSession& db) const;

    // The entity named by the two segments, as a new EntityClass (the directory keeps none). The first
    // lookup of an entity after a load passes no module name; later ones pass the module name of the
    // first lookup's model class. ValidError for a segment the directory does not hold; an error of
    // EntityClass propagates and records nothing. Synchronous; no database access.
    EntityClass get_metadata(std::string_view schema_path, std::string_view entity_path) const;

    // Empties the schema-path and entity-path maps; engines and recorded module names stay.
    void close() const;

    // What the destruction of the directory does at process exit: `close`, a failure logged as a
    // warning. Never throws.
    void _release_at_exit() const noexcept;

  private:
    struct Impl;

    // The single directory, recorded only once its maps exist; never reset.
    static std::atomic<Impl*> _instance;
    // Guards the first construction, nothing else.
    static std::mutex _lock;

    // Coroutines keep the directory, not the handle: a handle is often a temporary gone before the
    // coroutine first runs.
    static awaitable<void> _load_into(Impl* self, AsyncSession& db);

    Impl* self_;
};

}  // namespace taloran_generic
