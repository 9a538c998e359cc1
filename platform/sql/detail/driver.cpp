#include "platform/sql/detail/driver.hpp"

#include "platform/sql/errors.hpp"

#include <fmt/format.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <thread>

namespace taloran::sql::detail {

namespace {

using WorkGuard = asio::executor_work_guard<asio::any_io_executor>;

// Completes `h` on `home`, the awaiting coroutine's executor.
template <typename Handler, typename... Args>
void complete(const asio::any_io_executor& home, Handler h, Args... args) {
    asio::post(
        home, [h = std::move(h), ... args = std::move(args)]() mutable { std::move(h)(std::move(args)...); });
}

}  // namespace

// ---- connections ----

asio::awaitable<void> Connection::offload(Workers* workers, std::function<void()> fn) {
    if (!workers) {
        fn();
        co_return;
    }
    // The job refers to this connection only; the lease holder awaits it (a cancellation included),
    // and a connection dropped meanwhile waits for it in its destructor (`settle`).
    interrupted_.store(false, std::memory_order_relaxed);
    busy_.store(true, std::memory_order_release);
    std::function<void()> cancel = [this] {
        interrupted_.store(true, std::memory_order_release);
        interrupt();
    };
    try {
        co_await run_on(*workers, std::move(fn), std::move(cancel), &busy_);
    } catch (...) {
        // Refused before it started (its task was already cancelled): nothing runs.
        if (!busy_.load(std::memory_order_acquire)) throw;
        busy_.store(false, std::memory_order_release);
        throw;
    }
}

void Connection::check_interrupted() const {
    if (interrupted_.load(std::memory_order_acquire)) throw OperationalError("interrupted", "57014");
}

void Connection::settle() noexcept {
    if (!busy_.load(std::memory_order_acquire)) return;
    interrupted_.store(true, std::memory_order_release);
    interrupt();
    while (busy_.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

asio::awaitable<void> begin_transaction(Connection& conn, const char* sql) {
    co_await conn.execute(sql, {});
}

asio::awaitable<void> end_transaction(Connection& conn, bool commit) {
    if (!commit && conn.broken()) co_return;
    // The write gate goes with the transaction, however it ended (a failed COMMIT leaves it open).
    struct Ungate {
        Connection& c;
        ~Ungate() { c.release_write_turn(); }
    } ungate{conn};
    if (!conn.in_transaction()) co_return;
    if (commit && conn.transaction_failed()) {
        co_await conn.execute("ROLLBACK", {});
        throw OperationalError(
            "the transaction was rolled back, not committed: an earlier statement in it failed", "25P02");
    }
    if (!commit) {
        co_await conn.execute("ROLLBACK", {});
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await conn.execute("COMMIT", {});
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // A COMMIT that failed yet kept its transaction (SQLite does on a deferred foreign key) rolls it back,
    // as PostgreSQL does: what failed to commit never commits later with statements that did not mean
    // to, the write lock and the gate go at once, and the holder's failed mark follows.
    if (!conn.broken() && conn.in_transaction()) {
        try {
            co_await conn.execute("ROLLBACK", {});
        } catch (...) {
            // Still open: the holder's rollback ends it.
        }
    }
    std::rethrow_exception(failure);
}

asio::awaitable<RawResult> call(Connection& conn, std::string sql, Params params, CallOptions options,
                                bool& failed) {
    if (failed) refuse(false);
    const bool open = !options.begin && conn.in_transaction();
    try {
        co_return co_await conn.execute(std::move(sql), std::move(params), options);
    } catch (...) {
        // The database, not the holder, ended the transaction: what the holder wrote in it is gone.
        // A connection still busy (a cancelled call not yet ended) or broken is dropped by the pool,
        // and a commit there fails anyway.
        if (open && !conn.broken() && !conn.in_transaction()) failed = true;
        throw;
    }
}

asio::awaitable<bool> take_write_turn(Lease& lease) {
    std::shared_ptr<WriteGate> gate = lease.pool().write_gate();
    if (!gate) co_return false;
    if (lease.conn().write_token) co_return true;
    if (!gate->try_acquire()) co_await gate->acquire();
    lease.conn().write_token.reset(new WriteToken{std::move(gate)});
    co_return true;
}

asio::awaitable<std::vector<RawResult>> Driver::run_unit(std::vector<UnitStatement>) {
    throw ArgumentError("this engine runs no unit of work in one job");
}

void refuse(bool commit) {
    if (commit)
        throw OperationalError(
            "the transaction was rolled back, not committed: the database ended it after an error in it",
            "25P02");
    throw OperationalError(
        "the transaction was rolled back by the database after an error in it; statements are refused "
        "until the session rolls back",
        "25P02");
}

// ---- the write gate ----

bool WriteGate::try_acquire() {
    std::lock_guard lk(mu_);
    if (held_) return false;
    held_ = true;
    return true;
}

asio::awaitable<void> WriteGate::acquire() {
    auto home = co_await asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    bool woken = false;
    for (;; woken = true) {
        if (try_acquire()) co_return;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        bool granted =
            co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, bool)>(
                [this, &home, woken, left](auto handler) {
                    std::unique_lock lk(mu_);
                    if (!held_) {
                        held_ = true;
                        lk.unlock();
                        complete(home, std::move(handler), std::exception_ptr(), true);
                        return;
                    }
                    auto id = ++next_;
                    Entry e{id,
                            Waiter{id, decltype(Waiter::handler)(std::move(handler)), home, WorkGuard(home),
                                   nullptr},
                            {}};
                    auto it = woken ? waiters_.insert(waiters_.begin(), std::move(e))
                                    : waiters_.insert(waiters_.end(), std::move(e));
                    arm(*it->task, shared_from_this(),
                        timeout_.count() > 0 ? std::max(left, std::chrono::milliseconds(1))
                                             : std::chrono::milliseconds(0));
                },
                asio::use_awaitable);
        if (granted) co_return;
    }
}

void WriteGate::free_and_wake(std::unique_lock<std::mutex>& lk) {
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    Entry e = std::move(waiters_.front());
    waiters_.pop_front();
    if (e.start) {
        // Handed over, never free in between.
        lk.unlock();
        e.start();
        return;
    }
    held_ = false;
    lk.unlock();
    resume_waiter(std::move(*e.task), std::exception_ptr(), false);
}

bool WriteGate::admit(std::function<void()> start, std::uint64_t* ticket) {
    std::lock_guard lk(mu_);
    if (!held_) {
        held_ = true;
        return true;
    }
    *ticket = ++next_;
    waiters_.push_back(Entry{*ticket, std::nullopt, std::move(start)});
    return false;
}

bool WriteGate::withdraw(std::uint64_t ticket) {
    std::function<void()> gone;  // let go outside the lock: it may own the job
    std::lock_guard lk(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Entry& e) { return e.id == ticket; });
    if (it == waiters_.end()) return false;
    gone = std::move(it->start);
    waiters_.erase(it);
    return true;
}

void WriteGate::release() {
    std::unique_lock lk(mu_);
    free_and_wake(lk);
}

std::size_t WriteGate::waiting() {
    std::lock_guard lk(mu_);
    return waiters_.size();
}

void WriteGate::cancel_waiter(std::uint64_t id, bool timed_out) {
    std::unique_lock lk(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Entry& e) { return e.id == id; });
    if (it == waiters_.end() || !it->task) return;  // already served
    Waiter w = std::move(*it->task);
    waiters_.erase(it);
    lk.unlock();
    resume_waiter(std::move(w),
                  timed_out
                      ? std::make_exception_ptr(OperationalError("database is locked", "5"))
                      : std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                  false);
}

// ---- leases and the pool ----

Lease::~Lease() {
    if (conn_) pool_->release(std::move(conn_));
}

Dialect Lease::dialect() const noexcept {
    return pool_->dialect();
}

asio::awaitable<std::unique_ptr<Lease>> ConnectionPool::acquire() {
    for (;;) {
        std::unique_ptr<Connection> conn;
        bool create = false;
        std::vector<std::unique_ptr<Connection>> stale;
        {
            std::lock_guard lk(mu_);
            while (!idle_.empty() && !conn) {
                conn = std::move(idle_.front());
                idle_.pop_front();
                if (conn->generation != generation_ || conn->broken()) {
                    stale.push_back(std::move(conn));
                    --total_;
                }
            }
            if (!conn && total_ < max_) {
                ++total_;
                create = true;
            }
        }
        stale.clear();
        if (!conn && !create) {
            auto home = co_await asio::this_coro::executor;
            // Wait for a connection (or for a free slot: a null connection means "open one").
            conn = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                 void(std::exception_ptr, std::unique_ptr<Connection>)>(
                [this, &home](auto handler) {
                    std::unique_lock lk(mu_);
                    while (!idle_.empty()) {
                        auto c = std::move(idle_.front());
                        idle_.pop_front();
                        if (c->generation == generation_ && !c->broken()) {
                            lk.unlock();
                            complete(home, std::move(handler), std::exception_ptr(), std::move(c));
                            return;
                        }
                        --total_;
                    }
                    if (total_ < max_) {
                        ++total_;
                        lk.unlock();
                        complete(home, std::move(handler), std::exception_ptr(),
                                 std::unique_ptr<Connection>());
                        return;
                    }
                    // A cancelled task (a timeout) stops waiting at once; the canceller goes on the
                    // type-erased handler's own cancellation slot (it forwards the caller's).
                    waiters_.push_back(
                        Waiter{++next_waiter_, Handler(std::move(handler)), home, WorkGuard(home), nullptr});
                    arm(waiters_.back(), shared_from_this(), timeout_);
                },
                asio::use_awaitable);
            if (!conn) create = true;
        }
        // A pooled connection whose server went away (a restart) is replaced in its own slot rather
        // than failing the statement it was taken for.
        if (conn && !conn->alive()) {
            conn.reset();
            create = true;
        }
        if (create) {
            try {
                conn = co_await factory_(*this);
            } catch (...) {
                // Give the slot back; a waiter (if any) tries to open its own connection.
                std::unique_lock lk(mu_);
                --total_;
                if (!waiters_.empty()) {
                    Waiter w = std::move(waiters_.front());
                    waiters_.pop_front();
                    ++total_;
                    lk.unlock();
                    grant(std::move(w), nullptr);
                }
                throw;
            }
            std::lock_guard lk(mu_);
            conn->generation = generation_;
        }
        if (conn->in_transaction()) {
            // Left in a transaction by a holder that went away: roll it back before reuse.
            try {
                co_await end_transaction(*conn, false);
            } catch (const std::exception&) {
                std::lock_guard lk(mu_);
                --total_;
                continue;
            }
        }
        co_return std::make_unique<Lease>(shared_from_this(), std::move(conn));
    }
}

void ConnectionPool::cancel_waiter(std::uint64_t id, bool timed_out) {
    std::unique_lock lk(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return;  // already served
    Waiter w = std::move(*it);
    waiters_.erase(it);
    std::size_t size = max_;
    lk.unlock();
    std::exception_ptr error =
        timed_out
            ? std::make_exception_ptr(PoolTimeout(fmt::format(
                  "no pooled connection became free within {} ms (pool size {})", timeout_.count(), size)))
            : std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    resume_waiter(std::move(w), error, std::unique_ptr<Connection>());
}

void ConnectionPool::grant(Waiter w, std::unique_ptr<Connection> conn) {
    resume_waiter(std::move(w), std::exception_ptr(), std::move(conn));
}

void ConnectionPool::release(std::unique_ptr<Connection> conn) {
    if (!conn->broken() && !conn->discard && workers_ && conn->in_transaction()) {
        // Given back in the middle of a transaction (its holder went away): roll back now rather than
        // at the next use, so the locks it holds (SQLite's write lock above all) are freed at once.
        auto self = shared_from_this();
        auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(conn));
        workers_->post([self, held] {
            auto& c = **held;
            try {
                c.execute_sync("ROLLBACK", {});
            } catch (const std::exception&) {
                c.discard = true;
            }
            self->release(std::move(*held));
        });
        return;
    }
    conn->release_write_turn();
    std::unique_lock lk(mu_);
    if (conn->broken() || conn->discard || conn->generation != generation_) {
        --total_;
        if (!waiters_.empty()) {
            Waiter w = std::move(waiters_.front());
            waiters_.pop_front();
            ++total_;
            lk.unlock();
            grant(std::move(w), nullptr);
        } else {
            lk.unlock();
        }
        // Closing may block (a connection abandoned mid-call waits for its worker, a PostgreSQL one
        // asks the server to cancel), so it happens on a worker when there is one.
        if (workers_) {
            auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(conn));
            workers_->post([held] { held->reset(); });
        }
        conn.reset();
        return;
    }
    if (!waiters_.empty()) {
        Waiter w = std::move(waiters_.front());
        waiters_.pop_front();
        lk.unlock();
        grant(std::move(w), std::move(conn));
        return;
    }
    // Last in, first out: the connection used most recently is handed out next. On SQLite its page
    // cache is the one still valid after its own commits (a connection that finds the log changed by
    // another drops its cache and reads the pages again); on any database the others stay idle.
    idle_.push_front(std::move(conn));
}

void ConnectionPool::dispose() {
    std::deque<std::unique_ptr<Connection>> old;
    {
        std::lock_guard lk(mu_);
        ++generation_;
        old.swap(idle_);
        total_ -= old.size();
    }
}

ConnectionPool::~ConnectionPool() {
    idle_.clear();
}

}  // namespace taloran::sql::detail
