// The interface between the toolkit and its database drivers. Internal: only the toolkit's own
// sources include this (drivers keep sqlite3.h and libpq-fe.h to their .cpp files).
#pragma once

#include "platform/sql/expr.hpp"
#include "platform/sql/result.hpp"
#include "platform/sql/detail/workers.hpp"
#include "platform/sql/value.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <list>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace taloran::sql::detail {

namespace asio = boost::asio;

struct RawResult {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
    std::int64_t affected = -1;
};

// One database connection. Used by one task at a time (the lease holder).
class Connection {
public:
    virtual ~Connection() = default;
    virtual asio::awaitable<RawResult> execute(std::string sql, Params params) = 0;
    // Blocking; only for worker threads (run_sync, the SQLite workers).
    virtual RawResult execute_sync(const std::string& sql, const Params& params) = 0;
    // A connection whose link failed is never reused.
    virtual bool broken() const noexcept = 0;

    // Set while a transaction begun through the toolkit is open.
    bool in_transaction = false;
    // Set when the connection must not be reused (a failed reset).
    bool discard = false;
    // The pool generation it was opened in (connections of a disposed generation are closed on return).
    std::uint64_t generation = 0;
};

class ConnectionPool;

// A connection borrowed from a pool; gives it back when destroyed.
class Lease {
public:
    Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Connection& conn() noexcept { return *conn_; }
    ConnectionPool& pool() noexcept { return *pool_; }
    Dialect dialect() const noexcept;
    // Runs `fn` where blocking is allowed (a worker thread) and resumes the caller on its executor.
    asio::awaitable<void> offload(std::function<void()> fn);

private:
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Connection> conn_;
};


// A bounded pool of connections shared by every thread. Waiters are served in order.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    using Factory = std::function<asio::awaitable<std::unique_ptr<Connection>>(ConnectionPool&)>;
    ConnectionPool(Dialect dialect, std::size_t max_size, Factory factory, std::size_t worker_threads,
                   std::chrono::microseconds spin = {})
        : dialect_(dialect), max_(max_size), factory_(std::move(factory)) {
        if (worker_threads) workers_ = std::make_unique<Workers>(worker_threads, spin);
    }
    ~ConnectionPool();

    asio::awaitable<std::unique_ptr<Lease>> acquire();
    void release(std::unique_ptr<Connection> conn);
    // Closes idle connections; those in use are closed when returned.
    void dispose();

    Dialect dialect() const noexcept { return dialect_; }
    Workers* workers() const noexcept { return workers_.get(); }

private:
    using Handler = asio::any_completion_handler<void(std::exception_ptr, std::unique_ptr<Connection>)>;
    struct Waiter {
        std::uint64_t id;
        Handler handler;
        asio::any_io_executor home;
        asio::executor_work_guard<asio::any_io_executor> work;
    };
    void grant(Waiter w, std::unique_ptr<Connection> conn);
    void cancel_waiter(std::uint64_t id);

    Dialect dialect_;
    std::size_t max_;
    Factory factory_;
    std::unique_ptr<Workers> workers_;
    std::mutex mu_;
    std::deque<std::unique_ptr<Connection>> idle_;
    std::list<Waiter> waiters_;
    std::size_t total_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t next_waiter_ = 0;
};

// Turns what a driver returned into a Result: values converted by the model columns they read and,
// when a whole model was selected, records (passed through `adopt`, which may swap in a handle the
// caller already tracks).
Result make_result(RawResult raw, const CompiledStatement& c, const std::function<Record(Record, std::vector<Value>&)>& adopt = {});

// What an engine runs on.
class Driver {
public:
    virtual ~Driver() = default;
    virtual Dialect dialect() const noexcept = 0;
    virtual ConnectionPool& pool() = 0;
    virtual std::shared_ptr<ConnectionPool> pool_ptr() = 0;
    virtual void close() = 0;
};

std::unique_ptr<Driver> make_sqlite_driver(const std::string& path, bool memory, std::size_t pool_size,
                                           std::size_t workers, int busy_timeout_ms, std::chrono::microseconds spin);
std::unique_ptr<Driver> make_pg_driver(const std::string& conninfo, std::size_t pool_size, int connect_timeout_ms);

}  // namespace taloran::sql::detail
