// The interface between the toolkit and its database drivers. Internal: only the toolkit's own
// sources include this (drivers keep sqlite3.h and libpq-fe.h to their .cpp files).
#pragma once

#include "platform/sql/detail/workers.hpp"
#include "platform/sql/expr.hpp"
#include "platform/sql/result.hpp"
#include "platform/sql/value.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace taloran::sql::detail {

namespace asio = boost::asio;

struct RawResult {
    std::vector<std::string> columns;
    // The column names as a driver keeps them from call to call (then `columns` is empty): a statement
    // run again answers with the same names, and its results share them instead of each copying them.
    std::shared_ptr<const std::vector<std::string>> names;
    std::vector<std::vector<Value>> rows;
    std::int64_t affected = -1;
};

// A task queued for something another task gives back (a connection, the write gate).
template <typename Handler>
struct Queued {
    std::uint64_t id;
    Handler handler;
    asio::any_io_executor home;
    asio::executor_work_guard<asio::any_io_executor> work;
    // The waiting limit, on the waiter's loop; stopped there when the waiter resumes.
    std::shared_ptr<asio::steady_timer> timer;
};

// Lets a queued waiter end early: `owner->cancel_waiter(id, timed_out)` runs when the waiting task is
// cancelled, and after `timeout` (0: none).
template <typename W, typename Owner>
void arm(W& w, std::shared_ptr<Owner> owner, std::chrono::milliseconds timeout) {
    auto id = w.id;
    auto slot = asio::get_associated_cancellation_slot(w.handler);
    if (slot.is_connected())
        slot.assign([owner, id](asio::cancellation_type) { owner->cancel_waiter(id, false); });
    if (timeout.count() > 0) {
        w.timer = std::make_shared<asio::steady_timer>(w.home, timeout);
        w.timer->async_wait([owner, id](boost::system::error_code ec) {
            if (!ec) owner->cancel_waiter(id, true);
        });
    }
}

// Resumes a queued waiter on its own loop with `args`.
template <typename W, typename... Args>
void resume_waiter(W w, Args... args) {
    asio::post(w.home,
               [h = std::move(w.handler), timer = std::move(w.timer), ... args = std::move(args)]() mutable {
                   if (timer) timer->cancel();
                   asio::get_associated_cancellation_slot(h).clear();
                   std::move(h)(std::move(args)...);
               });
    w.work.reset();
}

struct WriteGroup;

// One writing transaction at a time among a pool's connections (SQLite, which has one write lock per
// database anyway). Writers queue here, holding no connection and no worker thread, instead of each
// holding both while SQLite's busy handler sleeps: readers keep finding connections. A release wakes
// the first waiter, which takes the gate when its loop resumes it; a writer that comes by meanwhile
// takes a free gate at once, so the gate is not left idle while the woken waiter's resumption waits
// in its loop's queue, and a waiter that finds it taken again stays first in line. A wait ends with
// the caller's cancellation or, as a lock wait in SQLite would, with OperationalError after `timeout`
// (counted from the first wait).
//
// While writers queue, a session done with its transaction may leave it open for them (`pass`): the
// next holder of the gate goes on in it, under a savepoint, and one COMMIT ends the work of all of
// them (a group commit). SQLite writes and syncs the pages a commit changed once per group instead of
// once per session, and the write lock changes hands without a commit in between.
class WriteGate : public std::enable_shared_from_this<WriteGate> {
  public:
    // `group_max`: most sessions one transaction serves (1: none is ever passed on); `group_window`: how
    // long after its first hand-over a transaction is still handed on.
    WriteGate(std::chrono::milliseconds timeout, std::size_t group_max = 1,
              std::chrono::microseconds group_window = std::chrono::milliseconds(5))
        : timeout_(timeout), group_max_(group_max), group_window_(group_window) {}
    // Whether the gate was free (a transaction left open by `pass` is then the taker's to go on in).
    bool try_acquire();
    // Only when free and no transaction waits here for its next member (a checkpoint, which joins none).
    bool try_acquire_idle();
    asio::awaitable<void> acquire();
    void release();

    std::size_t group_max() const noexcept { return group_max_; }
    std::chrono::microseconds group_window() const noexcept { return group_window_; }
    // Writers waiting in line (a hint: it may change at once).
    std::size_t waiting();
    // Leaves `group`'s transaction (its lease inside it) to the first waiter and frees the gate, when a
    // writer waits. False, nothing done, when none does: the caller holds the gate still and ends the
    // transaction itself.
    bool pass(std::shared_ptr<WriteGroup> group);
    // The transaction left here for the writer that now holds the gate (null: none).
    std::shared_ptr<WriteGroup> take_group();

    // A waiter gives up: cancelled by its task, or out of time.
    void cancel_waiter(std::uint64_t id, bool timed_out);

  private:
    // Resumed with true when handed the gate, false when woken to try for it.
    using Waiter = Queued<asio::any_completion_handler<void(std::exception_ptr, bool)>>;

    // Frees the gate and wakes the first waiter to try for it. Called with `lk` held; may unlock it.
    void free_and_wake(std::unique_lock<std::mutex>& lk);
    // A waiter left without taking the gate: a transaction passed to it, with no one else waiting, is
    // committed on `home` instead of waiting for a writer that may never come. Called with `lk` held.
    void rescue(std::unique_lock<std::mutex>& lk, const asio::any_io_executor& home);

    std::chrono::milliseconds timeout_;
    std::size_t group_max_;
    std::chrono::microseconds group_window_;
    std::mutex mu_;
    bool held_ = false;
    std::list<Waiter> waiters_;
    std::uint64_t next_ = 0;
    std::shared_ptr<WriteGroup> group_;
};

// Holding the gate; gives it back when destroyed (unless `gate` was cleared: handed on with the
// transaction).
struct WriteToken {
    std::shared_ptr<WriteGate> gate;
    ~WriteToken() {
        if (gate) gate->release();
    }
};

// One database connection. Used by one task at a time (the lease holder).
class Connection {
  public:
    virtual ~Connection() = default;
    // `bounded`: a write whose work is small and known (one row by its key: a session's flush), which a
    // driver may run on the caller's thread inside a transaction that already holds the write lock.
    virtual asio::awaitable<RawResult> execute(std::string sql, Params params, bool bounded = false) = 0;
    // Blocking; only for worker threads (run_sync, the SQLite workers).
    virtual RawResult execute_sync(const std::string& sql, const Params& params) = 0;
    // A connection whose link failed, or that a call still uses, is never reused.
    virtual bool broken() const noexcept = 0;
    // Whether a transaction is open, as the database itself reports it: the one record of it, so a
    // failed COMMIT, an interrupted statement or a literal BEGIN can never make it disagree. Unknown
    // (a lost link) counts as open, so that a commit there fails rather than reporting success.
    // Only for a connection that is not broken, or whose link failed.
    virtual bool in_transaction() const noexcept = 0;
    // An open transaction that an error already doomed: COMMIT would only roll it back.
    virtual bool transaction_failed() const noexcept { return false; }
    // Deferred constraints the open transaction still violates: its COMMIT would fail.
    virtual bool constraints_pending() const noexcept { return false; }
    // A cheap look, before a pooled connection is handed out, whether the server is still there.
    virtual bool alive() noexcept { return true; }
    // Puts `sql` (a BEGIN) off until the next statement, which then runs right after it in the same
    // worker job: one hand-off to a worker instead of two. Meanwhile the transaction counts as open.
    // False when the driver does not put it off (the caller runs it itself).
    virtual bool defer_begin(const char* sql) noexcept {
        (void)sql;
        return false;
    }
    // Forgets a BEGIN put off and not yet run (the transaction ends before any statement): whether
    // there was one. Only for a connection that is not broken.
    bool drop_deferred_begin() noexcept { return deferred_begin_.exchange(nullptr) != nullptr; }
    // A BEGIN put off and not yet run.
    bool begin_deferred() const noexcept {
        return deferred_begin_.load(std::memory_order_acquire) != nullptr;
    }

    // Runs `fn` on `workers` (here when there are none) with the connection marked busy. A cancelled
    // caller interrupts what `fn` runs on this connection and resumes once `fn` has ended.
    asio::awaitable<void> offload(Workers* workers, std::function<void()> fn);

    // Set when the connection must not be reused (a failed reset).
    bool discard = false;
    // The pool's write gate, while this connection's transaction holds it.
    std::unique_ptr<WriteToken> write_token;
    // The pool generation it was opened in (connections of a disposed generation are closed on return).
    std::uint64_t generation = 0;

  protected:
    // Makes the statement a worker runs on this connection stop soon. Any thread; must not block.
    virtual void interrupt() noexcept {}
    // Refuses new statements of a call that was interrupted (a multi-statement run_sync callable).
    void check_interrupted() const;
    // For destructors: interrupts a worker call left behind and waits for it to end.
    void settle() noexcept;
    std::atomic<bool> busy_{false};
    std::atomic<bool> interrupted_{false};
    // Set by the lease holder, taken by the worker job that runs the next statement.
    std::atomic<const char*> deferred_begin_{nullptr};
};

// Opens a transaction with `sql` ("BEGIN", or "BEGIN IMMEDIATE" on SQLite to take the write lock first).
// `lazy`: the driver may send it with the next statement instead (see `defer_begin`), whose error it
// then is.
asio::awaitable<void> begin_transaction(Connection& conn, const char* sql = "BEGIN", bool lazy = false);
// Commits or rolls back the open transaction, if any. A rollback on a broken connection is left to the
// server (the pool drops the connection); a commit there, or of a transaction an error had already
// doomed, fails.
asio::awaitable<void> end_transaction(Connection& conn, bool commit);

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

  private:
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Connection> conn_;
};

// Sessions served by one write transaction (see WriteGate::pass). Only the holder of the write gate
// touches it.
struct WriteGroup {
    // Resumed with the transaction's error (null: committed) and true; false: not passed on (see
    // WriteGate::pass), the member ends it itself.
    using Ack = Queued<asio::any_completion_handler<void(std::exception_ptr, bool)>>;
    // The transaction's connection, while it waits in the gate for its next member.
    std::unique_ptr<Lease> lease;
    // Sessions that worked in the transaction, the one now in it included.
    std::size_t members = 1;
    // When it was first handed on.
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    // Members that left it open and wait for its end.
    std::vector<Ack> acks;

    // The transaction ended: committed (null) or not (`error`); tells every member waiting for it.
    void settle(std::exception_ptr error);
    // Members still waiting when nothing can commit their work any more learn that it was not.
    ~WriteGroup();
};

// The savepoint a member of a group other than its first keeps its own changes under, so that it can
// undo them alone: taken, kept, undone. Drivers may run these on the caller's thread.
inline constexpr const char* kMemberSavepoint = "SAVEPOINT taloran_group";
inline constexpr const char* kMemberRelease = "RELEASE taloran_group";
inline constexpr const char* kMemberUndo = "ROLLBACK TO taloran_group";

// Commits `group`'s transaction on `conn` (its holder has the write gate) and tells the members waiting
// for it how it ended; the error, if any, is returned.
asio::awaitable<std::exception_ptr> commit_group(Connection& conn, WriteGroup& group);

// A bounded pool of connections shared by every thread. Waiters are served in order.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  public:
    using Factory = std::function<asio::awaitable<std::unique_ptr<Connection>>(ConnectionPool&)>;
    ConnectionPool(Dialect dialect, std::size_t max_size, Factory factory, std::size_t worker_threads,
                   std::chrono::microseconds spin = {}, std::chrono::milliseconds timeout = {})
        : dialect_(dialect), max_(max_size), timeout_(timeout), factory_(std::move(factory)) {
        if (worker_threads) workers_ = std::make_unique<Workers>(worker_threads, spin);
    }
    ~ConnectionPool();

    // A connection, waiting at most the pool's timeout (0: no limit) when all are in use.
    asio::awaitable<std::unique_ptr<Lease>> acquire();
    void release(std::unique_ptr<Connection> conn);
    // Closes idle connections; those in use are closed when returned.
    void dispose();

    Dialect dialect() const noexcept { return dialect_; }
    Workers* workers() const noexcept { return workers_.get(); }
    // The gate writers pass before they begin a transaction (null: none, writers go straight in).
    const std::shared_ptr<WriteGate>& write_gate() const noexcept { return gate_; }
    void set_write_gate(std::shared_ptr<WriteGate> gate) { gate_ = std::move(gate); }

    // A waiter gives up: cancelled by its task, or out of time.
    void cancel_waiter(std::uint64_t id, bool timed_out);

  private:
    using Handler = asio::any_completion_handler<void(std::exception_ptr, std::unique_ptr<Connection>)>;
    using Waiter = Queued<Handler>;
    void grant(Waiter w, std::unique_ptr<Connection> conn);

    Dialect dialect_;
    std::size_t max_;
    std::chrono::milliseconds timeout_;
    Factory factory_;
    std::unique_ptr<Workers> workers_;
    std::shared_ptr<WriteGate> gate_;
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
Result make_result(RawResult raw, const CompiledStatement& c,
                   const std::function<Record(Record, std::vector<Value>&)>& adopt = {});

// What an engine runs on.
class Driver {
  public:
    virtual ~Driver() = default;
    virtual Dialect dialect() const noexcept = 0;
    virtual ConnectionPool& pool() = 0;
    virtual std::shared_ptr<ConnectionPool> pool_ptr() = 0;
    virtual void close() = 0;
};

struct DriverOptions {
    std::size_t pool_size = 1;
    std::chrono::milliseconds pool_timeout{};
    // SQLite
    std::size_t workers = 0;
    int busy_timeout_ms = 5000;
    std::chrono::microseconds spin{};
    // How long a statement may run on the caller's thread before it moves to a worker (0: never there).
    std::chrono::microseconds loop_budget{};
    // Most sessions one write transaction serves (see WriteGate).
    std::size_t group_max = 1;
    std::chrono::microseconds group_window{5000};
    // PostgreSQL
    int connect_timeout_ms = 10000;
};

std::unique_ptr<Driver> make_sqlite_driver(const std::string& path, bool memory,
                                           const DriverOptions& options);
std::unique_ptr<Driver> make_pg_driver(const std::string& conninfo, const DriverOptions& options);

}  // namespace taloran::sql::detail
