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
    // False when the call left the statement unrun (see CallOptions::only_reads).
    bool ran = true;
};

// What a statement call does besides running the statement.
struct CallOptions {
    // A BEGIN run right before the statement, in the same call: one trip to the database (on SQLite one
    // hand-off to a worker) for both. When the BEGIN fails, the statement is not run.
    const char* begin = nullptr;
    // Run the statement only if the driver knows it reads and nothing else (SQLite asks the compiled
    // statement); otherwise it comes back unrun, `ran` false, for the caller to open a transaction first.
    bool only_reads = false;
};

// A statement of a unit of work run as one transaction (see `run_unit`).
struct UnitStatement {
    std::string sql;
    Params params;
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

// One writing transaction at a time among a pool's connections (SQLite, which has one write lock per
// database anyway). Writers queue here holding no worker thread, instead of each holding one while
// SQLite's busy handler sleeps. A writer on a pooled connection takes it before it queues, so the
// gate's holder never waits for a connection that a writer in line holds. A release wakes
// the first waiter, which takes the gate when its loop resumes it; a writer that comes by meanwhile
// takes a free gate at once, so the gate is not left idle while the woken waiter's resumption waits
// in its loop's queue, and a waiter that finds it taken again stays first in line. A wait ends with
// the caller's cancellation or, as a lock wait in SQLite would, with OperationalError after `timeout`
// (counted from the first wait). The gate only orders writers: each has its own transaction, begun
// after it took the gate and ended before the gate goes on.
//
// A whole transaction run as one worker job (`run_admitted`) waits in the same line, but is handed the
// gate directly and started on a worker when its turn comes: the turn passes from one such job to the
// next without waiting for any loop.
class WriteGate : public std::enable_shared_from_this<WriteGate>, public Admission {
  public:
    explicit WriteGate(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    // Whether the gate was free (it is then the caller's).
    bool try_acquire();
    asio::awaitable<void> acquire();
    void release();

    // Writers waiting in line (a hint: it may change at once).
    std::size_t waiting();

    // A waiter gives up: cancelled by its task, or out of time.
    void cancel_waiter(std::uint64_t id, bool timed_out);

    std::chrono::milliseconds timeout() const noexcept { return timeout_; }

    // Jobs that wait for their turn (see run_admitted).
    bool admit(std::function<void()> start, std::uint64_t* ticket) override;
    bool withdraw(std::uint64_t ticket) override;
    void done() override { release(); }

  private:
    // Resumed with true when handed the gate, false when woken to try for it.
    using Waiter = Queued<asio::any_completion_handler<void(std::exception_ptr, bool)>>;
    // One in line: a task (`task`), or a job started when the gate is handed to it (`start`).
    struct Entry {
        std::uint64_t id;
        std::optional<Waiter> task;
        std::function<void()> start;
    };

    // Passes the gate to the first in line: a job gets it and starts; a task is woken to try for it.
    // Called with `lk` held; unlocks it.
    void free_and_wake(std::unique_lock<std::mutex>& lk);

    std::chrono::milliseconds timeout_;
    std::mutex mu_;
    bool held_ = false;
    std::list<Entry> waiters_;
    std::uint64_t next_ = 0;
};

// Holding the gate; gives it back when destroyed.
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
    virtual asio::awaitable<RawResult> execute(std::string sql, Params params, CallOptions options = {}) = 0;
    // Blocking; only for worker threads (run_sync, the SQLite workers).
    virtual RawResult execute_sync(const std::string& sql, const Params& params) = 0;
    // A connection whose link failed, or that a call still uses, is never reused.
    virtual bool broken() const noexcept = 0;
    // Whether a transaction is open, as the database itself reports it: the one record of it, so a
    // failed COMMIT, an interrupted statement or a literal BEGIN can never make it disagree. Unknown
    // (a lost link) counts as open, so that a commit there fails rather than reporting success. A
    // transaction the database ended on its own (SQLite does on an interrupt, a full disk, an I/O
    // error) reads as closed here: its holder tells that apart (see `call`).
    // Only for a connection that is not broken, or whose link failed.
    virtual bool in_transaction() const noexcept = 0;
    // An open transaction that an error already doomed: COMMIT would only roll it back.
    virtual bool transaction_failed() const noexcept { return false; }
    // A cheap look, before a pooled connection is handed out, whether the server is still there.
    virtual bool alive() noexcept { return true; }
    // Runs `fn` on `workers` (here when there are none) with the connection marked busy. A cancelled
    // caller interrupts what `fn` runs on this connection and resumes once `fn` has ended.
    asio::awaitable<void> offload(Workers* workers, std::function<void()> fn);

    // Set when the connection must not be reused (a failed reset).
    bool discard = false;
    // The pool's write gate, while this connection's transaction holds it.
    std::unique_ptr<WriteToken> write_token;
    // Gives the write gate back once no transaction holds it (the statement that would have ended one
    // never ran, or it ended).
    void release_write_turn() noexcept {
        if (write_token && !broken() && !in_transaction()) write_token.reset();
    }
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
};

// Opens a transaction with `sql` ("BEGIN", or "BEGIN IMMEDIATE" on SQLite to take the write lock first).
asio::awaitable<void> begin_transaction(Connection& conn, const char* sql = "BEGIN");
// Commits or rolls back the open transaction, if any. A rollback on a broken connection is left to the
// server (the pool drops the connection); a commit there, or of a transaction an error had already
// doomed, fails. A commit with no transaction open does nothing: a holder that began one checks its
// failed mark first (see `call`). A failed COMMIT leaves no transaction open where it can roll it back.
asio::awaitable<void> end_transaction(Connection& conn, bool commit);

// One statement for a holder (a session, a connection) that keeps `failed`: the mark of a transaction
// it had open that the database then ended on its own, taking the holder's earlier statements with it
// (SQLite does so on an interrupt, a full disk, an I/O error, a failed COMMIT). The statement's error
// still reaches the caller; the mark makes every later statement and the commit fail (`refuse`) until
// a rollback clears it, as PostgreSQL refuses the statements of a failed transaction, instead of the
// next statement running outside any transaction. A transaction that the call itself began (with
// `options.begin`) and lost at once held nothing of the holder's: it leaves no mark.
asio::awaitable<RawResult> call(Connection& conn, std::string sql, Params params, CallOptions options,
                                bool& failed);
// Throws the error a holder with the failed mark answers a statement (`commit` false) or a commit with.
[[noreturn]] void refuse(bool commit);

class ConnectionPool;
class LoopReads;
class Lease;

// Takes the pool's write gate for `lease`'s connection, which it keeps until its transaction ends
// (see `release_write_turn`); true at once when it holds the gate already, false when the pool has
// none. Every writer on a pooled connection, a session's or a plain connection's, takes its connection
// first and the turn second, holding the connection while it waits (no worker): the turn's holder then
// never waits for a connection that writers in line behind it hold.
asio::awaitable<bool> take_write_turn(Lease& lease);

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
    // Whether `run_unit` is offered (SQLite files, whose writers take turns).
    virtual bool runs_units() const noexcept { return false; }
    // Runs `statements` as one transaction of their own (BEGIN IMMEDIATE, the statements, COMMIT; one
    // statement alone, which SQLite makes a transaction of its own) in one worker job, on a connection
    // kept for such jobs, which holds the pool's write gate only while it runs: the turn passes from one
    // such job to the next on the workers, never waiting for a loop.
    // What each statement gave, in order. When anything fails (the COMMIT included) the transaction is
    // rolled back before the error leaves: nothing of it is stored. A job that does not get its turn
    // within the busy timeout fails as "database is locked"; a cancelled task's job that has not
    // started never runs, and one that runs is interrupted (the task resumes once it has ended).
    virtual asio::awaitable<std::vector<RawResult>> run_unit(std::vector<UnitStatement> statements);
    // Reads that may run on the calling thread (null: none; see loop_reads.hpp).
    virtual LoopReads* loop_reads() noexcept { return nullptr; }
};

struct DriverOptions {
    std::size_t pool_size = 1;
    std::chrono::milliseconds pool_timeout{};
    // SQLite
    std::size_t workers = 0;
    int busy_timeout_ms = 5000;
    // Reads outside a transaction on the caller's thread, each within `loop_read_budget`.
    bool loop_reads = false;
    std::chrono::microseconds loop_read_budget{1000};
    // PostgreSQL
    int connect_timeout_ms = 10000;
};

std::unique_ptr<Driver> make_sqlite_driver(const std::string& path, bool memory,
                                           const DriverOptions& options);
std::unique_ptr<Driver> make_pg_driver(const std::string& conninfo, const DriverOptions& options);

}  // namespace taloran::sql::detail
