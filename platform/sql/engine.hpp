// Engines, connections and inspection.
//
// `create_async_engine(url)` gives an engine for
//   sqlite:///relative/path.db, sqlite:////absolute/path.db, sqlite:///:memory: (or sqlite://)
//   postgresql://user:password@host:port/dbname[?libpq-parameters]
// ("+driver" suffixes such as "sqlite+aiosqlite" or "postgresql+asyncpg" are accepted and ignored).
//
// SQLite runs statements on a small worker pool that belongs to the engine (on the caller's thread
// only when `sqlite_inline` asks for that); results come back on the caller's executor. File databases
// use WAL and a busy timeout; writers of one engine take turns for the file's one write lock before
// they begin, and each has its own transaction; a session's unit of work committed in one go runs as a
// single worker job that holds the turn only while it runs (see session.hpp).
//
// Every writer that runs on a pooled connection, a session's or a plain connection's, takes that
// connection first and the turn second, holding the connection while it waits (never a worker): the
// turn's holder never waits for a connection, so a writer waits only for the writers ahead of it. A
// plain connection's `begin` takes the turn for the transaction (and the write lock: BEGIN IMMEDIATE),
// and a statement that may write outside a transaction takes it for itself.
//
// One kind of statement runs on the caller's thread instead (`sqlite_loop_reads`, on by default, for a
// file in WAL): a query that only reads (SQLite's own account of the compiled statement, and it begins
// with SELECT, WITH or VALUES) of a session that has no transaction open. It runs on a connection to
// the file that only the calling thread uses, read-only, opened at the thread's first such read and
// closed by the engine's close, the engine's end or the thread's end. Each such read is a transaction
// of its own, so it sees every commit made before it began, as on a worker. It never waits for a lock
// or for another session: that connection has no busy handler, so a database that another connection
// holds (one in exclusive locking mode, say) sends the statement at once to a worker, where it waits
// for the lock as any statement does, up to the busy timeout. A statement still running
// `sqlite_loop_read_budget` (1 ms) after it began is interrupted (the time is looked at every 1000 steps
// of SQLite's virtual machine), its rows so far dropped, and run again on a worker, whose result the
// caller gets. A page that SQLite must read from disk still blocks the loop for that read: the worst
// a statement costs its loop is its budget plus the disk reads it makes within it (and, at a thread's
// first read, opening its connection). Any other error also sends the statement to a worker, whose
// answer the caller gets. Only a session that holds no connection reads there: one that holds one
// reads on it (its transaction's snapshot and uncommitted writes, its temporary tables, and what its
// statements left on it: last_insert_rowid(), changes(), settings). A read that goes to a worker from
// here borrows a pooled connection for itself alone.
//
// An in-memory database is one connection that every session shares in turn (two sessions
// held at once by one task would wait for each other). PostgreSQL runs libpq in non-blocking mode on
// the caller's event loop (the socket is waited on with Asio), from a connection pool shared by every
// thread of the process.
//
// Cancellation (a time limit around an await, a cancelled task) ends the wait with
// boost::system::system_error(operation_aborted). Waiting for a pooled connection ends at once. A
// statement is stopped where it runs (PostgreSQL: the server is asked to cancel it; SQLite:
// sqlite3_interrupt, and a wait for a lock ends) and the call returns once it has ended, so the
// connection is in a known state and can serve the next statement of the same session. A PostgreSQL
// statement that does not end within seconds of its cancel makes its connection unusable (dropped).
//
// A transaction that the database ends on its own after an error in it (SQLite rolls the whole
// transaction back when a write in it is interrupted, and may on a full disk, an I/O error or a
// failed COMMIT; PostgreSQL dooms it at any failed statement) is never followed by a silent new one:
// the later statements of that session or connection (those of its `run_sync` callables too) and its
// commit fail with OperationalError, code "25P02", until it rolls back. A COMMIT that fails never
// leaves its transaction open: one the database kept (SQLite does on a deferred foreign key) is rolled
// back, and the same holds.
//
// A connection taken from the pool is first checked for a server that went away meanwhile (a
// restart): such a connection is replaced, not handed out.
//
// An engine is a cheap handle; copies share the pool. Its text form masks any password.
#pragma once

#include "platform/sql/expr.hpp"
#include "platform/sql/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace taloran::sql {

namespace asio = boost::asio;

namespace detail {
class Connection;
class Driver;
class Lease;
}  // namespace detail

struct EngineOptions {
    // Most connections kept at once (0: 5 for SQLite files, 1 for SQLite memory; for PostgreSQL twice
    // the machine's cores, at least 10).
    std::size_t pool_size = 0;
    // SQLite: how long a statement waits for a lock, and a writer for its turn, before failing with
    // OperationalError.
    std::chrono::milliseconds busy_timeout{5000};
    // SQLite: worker threads that run the blocking calls (0: as many as pool_size).
    std::size_t worker_threads = 0;
    // SQLite: run the calls on the caller's thread instead (blocks its loop while SQLite works, for as
    // long as a statement, a lock wait or a sync takes; for command-line tools and for measuring the
    // cost of the worker hand-off).
    bool sqlite_inline = false;
    // SQLite file in WAL mode, with workers: a read-only query of a session that has no transaction
    // open runs on the calling thread, on a connection only that thread uses, and moves to a worker
    // when a lock held by another connection stands in its way or it runs longer than
    // `sqlite_loop_read_budget` (see the file comment for what it may still cost the loop).
    bool sqlite_loop_reads = true;
    std::chrono::microseconds sqlite_loop_read_budget{1000};
    // PostgreSQL: limit for establishing one connection.
    std::chrono::milliseconds connect_timeout{10000};
    // How long a task waits for a pooled connection when all are in use before it fails with
    // PoolTimeout (0: no limit).
    std::chrono::milliseconds pool_timeout{30000};
};

class AsyncConnection;
class SyncConnection;

class Engine {
  public:
    Engine() = default;
    explicit operator bool() const noexcept { return impl_ != nullptr; }

    // The URL with any password replaced by "***".
    std::string url() const;
    std::string to_string() const { return url(); }
    // "sqlite" or "postgresql".
    const char* dialect_name() const;
    Dialect dialect() const;
    // Whether the database has schemas (namespaces of tables): PostgreSQL yes, SQLite no.
    bool supports_schemas() const;

    // A pooled connection, returned to the pool when the AsyncConnection is closed or destroyed.
    asio::awaitable<AsyncConnection> connect() const;
    // The connection as a scope: `co_await engine.connect([&](AsyncConnection& c) -> awaitable<T> {...})`.
    template <typename F>
    auto connect(F body) const -> std::invoke_result_t<F, AsyncConnection&>;

    // Closes the pooled connections; connections in use are closed when given back. The engine stays
    // usable: later connections are opened anew.
    asio::awaitable<void> dispose() const;
    // The same without awaiting (for destructors and shutdown paths outside a loop).
    void close() const;

    detail::Driver& driver() const;

    struct Impl;
    explicit Engine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  private:
    std::shared_ptr<Impl> impl_;
};

// Throws ArgumentError for an unknown scheme or a malformed URL. Opens no connection.
Engine create_async_engine(std::string_view url, EngineOptions options = {});

// Masks the password of a database URL ("postgresql://u:***@h:5432/db"); other text is unchanged.
std::string mask_url_password(std::string_view url);

// A synchronous view of a connection, for callables run with `AsyncConnection::run_sync` (they run
// on a worker thread, never on an event loop).
class SyncConnection {
  public:
    // `failed`: the failed mark of the connection that runs the callable (see AsyncConnection).
    SyncConnection(detail::Connection& conn, Dialect dialect, bool* failed = nullptr)
        : conn_(conn), dialect_(dialect), failed_(failed) {}
    Result execute(const Statement& stmt);
    Result execute(std::string_view sql, Params params = {});
    Dialect dialect() const { return dialect_; }

  private:
    detail::Connection& conn_;
    Dialect dialect_;
    bool* failed_;
};

// Column of a live table, as the database describes it.
struct ColumnInfo {
    std::string name;
    std::string type;  // the database's type text
    bool nullable = true;
};

// Questions about a live database, asked through a synchronous connection.
class Inspector {
  public:
    explicit Inspector(SyncConnection& conn) : conn_(conn) {}
    // `schema` empty: the database's default schema.
    bool has_table(std::string_view table, std::string_view schema = {});
    bool has_schema(std::string_view schema);
    std::vector<std::string> get_schema_names();
    std::vector<std::string> get_table_names(std::string_view schema = {});
    std::vector<ColumnInfo> get_columns(std::string_view table, std::string_view schema = {});

  private:
    SyncConnection& conn_;
};

inline Inspector inspect(SyncConnection& conn) {
    return Inspector(conn);
}

class AsyncConnection {
  public:
    AsyncConnection(AsyncConnection&&) noexcept;
    AsyncConnection& operator=(AsyncConnection&&) noexcept;
    ~AsyncConnection();

    Dialect dialect() const;
    asio::awaitable<Result> execute(Statement stmt);
    asio::awaitable<Result> execute(std::string_view sql, Params params = {});

    asio::awaitable<void> begin();
    asio::awaitable<void> commit();
    asio::awaitable<void> rollback();
    bool in_transaction() const noexcept;

    // Runs `fn(SyncConnection&)` on a worker thread and gives its result back on this task. The call
    // keeps `fn` and its result; cancelling the task interrupts the statement `fn` runs, refuses its
    // further statements, and resumes once `fn` has returned. Its statements wait for no writers' turn
    // (they run on a worker): on an SQLite file, a callable that writes belongs in a transaction opened
    // with `begin`, which holds the turn.
    template <typename F>
    auto run_sync(F fn) -> asio::awaitable<std::invoke_result_t<F, SyncConnection&>>;

    // Rolls back an open transaction and gives the connection back to the pool.
    asio::awaitable<void> close();

    // Used by sessions.
    explicit AsyncConnection(std::unique_ptr<detail::Lease> lease);
    detail::Lease& lease();

  private:
    asio::awaitable<void> run_sync_erased(std::function<void(SyncConnection&)> fn);
    std::unique_ptr<detail::Lease> lease_;
    // The database ended a transaction begun here (see the file comment); cleared by a rollback.
    bool failed_ = false;
};

template <typename F>
auto Engine::connect(F body) const -> std::invoke_result_t<F, AsyncConnection&> {
    AsyncConnection conn = co_await connect();
    using R = typename std::invoke_result_t<F, AsyncConnection&>::value_type;
    if constexpr (std::is_void_v<R>) {
        co_await body(conn);
        co_await conn.close();
    } else {
        R r = co_await body(conn);
        co_await conn.close();
        co_return r;
    }
}

template <typename F>
auto AsyncConnection::run_sync(F fn) -> asio::awaitable<std::invoke_result_t<F, SyncConnection&>> {
    using R = std::invoke_result_t<F, SyncConnection&>;
    // Owned by the job, not by this frame.
    struct Call {
        F fn;
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
    };
    auto call = std::make_shared<Call>(Call{std::move(fn), {}});
    // Named function objects: g++ 12 mishandles converted temporaries inside co_await expressions.
    std::function<void(SyncConnection&)> job = [call](SyncConnection& c) {
        if constexpr (std::is_void_v<R>) {
            call->fn(c);
            call->out.emplace(true);
        } else {
            call->out.emplace(call->fn(c));
        }
    };
    co_await run_sync_erased(std::move(job));
    if constexpr (!std::is_void_v<R>) co_return std::move(*call->out);
}

}  // namespace taloran::sql
