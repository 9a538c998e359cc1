#include "platform/sql/detail/driver.hpp"

#include "platform/sql/errors.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <boost/asio/this_coro.hpp>

namespace taloran::sql::detail {

namespace {

using WorkGuard = asio::executor_work_guard<asio::any_io_executor>;

// Completes `h` on `home`, the awaiting coroutine's executor.
template <typename Handler, typename... Args>
void complete(const asio::any_io_executor& home, Handler h, Args... args) {
    asio::post(home, [h = std::move(h), ... args = std::move(args)]() mutable { std::move(h)(std::move(args)...); });
}

}  // namespace

Lease::~Lease() {
    if (conn_) pool_->release(std::move(conn_));
}

Dialect Lease::dialect() const noexcept { return pool_->dialect(); }

asio::awaitable<void> Lease::offload(std::function<void()> fn) {
    if (!pool_->workers()) {
        fn();
        co_return;
    }
    co_await run_on(*pool_->workers(), std::move(fn));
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
                        complete(home, std::move(handler), std::exception_ptr(), std::unique_ptr<Connection>());
                        return;
                    }
                    // A cancelled task (a timeout) stops waiting at once.
                    std::uint64_t id = ++next_waiter_;
                    waiters_.push_back(Waiter{id, Handler(std::move(handler)), home, WorkGuard(home)});
                    // On the type-erased handler's own cancellation slot (it forwards the caller's).
                    auto slot = asio::get_associated_cancellation_slot(waiters_.back().handler);
                    if (slot.is_connected())
                        slot.assign([self = shared_from_this(), id](asio::cancellation_type) { self->cancel_waiter(id); });
                },
                asio::use_awaitable);
            if (!conn) create = true;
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
        if (conn->in_transaction) {
            // Left in a transaction by a holder that went away: roll it back before reuse.
            try {
                co_await conn->execute("ROLLBACK", {});
                conn->in_transaction = false;
            } catch (const std::exception&) {
                std::lock_guard lk(mu_);
                --total_;
                continue;
            }
        }
        co_return std::make_unique<Lease>(shared_from_this(), std::move(conn));
    }
}

void ConnectionPool::cancel_waiter(std::uint64_t id) {
    std::unique_lock lk(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return;  // already served
    Waiter w = std::move(*it);
    waiters_.erase(it);
    lk.unlock();
    complete(w.home, std::move(w.handler),
             std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
             std::unique_ptr<Connection>());
    w.work.reset();
}

void ConnectionPool::grant(Waiter w, std::unique_ptr<Connection> conn) {
    complete(w.home, std::move(w.handler), std::exception_ptr(), std::move(conn));
    w.work.reset();
}

void ConnectionPool::release(std::unique_ptr<Connection> conn) {
    if (conn->in_transaction && !conn->broken() && !conn->discard && workers_) {
        // Given back in the middle of a transaction (its holder went away): roll back now rather than
        // at the next use, so the locks it holds (SQLite's write lock above all) are freed at once.
        auto self = shared_from_this();
        auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(conn));
        workers_->post([self, held] {
            auto& c = **held;
            try {
                c.execute_sync("ROLLBACK", {});
                c.in_transaction = false;
            } catch (const std::exception&) {
                c.discard = true;
            }
            self->release(std::move(*held));
        });
        return;
    }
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
        // Closing may block (a PostgreSQL connection abandoned mid-statement asks the server to cancel
        // it first), so it happens on a worker when there is one.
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
    idle_.push_back(std::move(conn));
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

}  // namespace taloran::sql::detail

namespace taloran::sql::detail {

ConnectionPool::~ConnectionPool() { idle_.clear(); }

}  // namespace taloran::sql::detail
