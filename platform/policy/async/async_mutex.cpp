/*
 * Implements the coroutine mutex. lock() takes the flag under a thread mutex when it is free;
 * otherwise it suspends the coroutine and queues a type-erased waiter that holds its completion
 * handler. unlock() either clears the flag or pops the oldest waiter and resumes it without
 * clearing, so ownership passes straight to the next waiter in arrival order. Resuming posts the
 * handler to its associated executor, so the waiter continues on its own executor rather than on
 * the thread that unlocked.
 */
#include "platform/policy/async/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace taloran::policy {

namespace asio = boost::asio;

namespace {
template <typename Handler>
struct WaiterImpl final : AsyncMutex::Waiter {
    explicit WaiterImpl(Handler h) : handler(std::move(h)) {}
    void resume() override {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
    }
    Handler handler;
};
}  // namespace

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    {
        std::lock_guard lk(m_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
    }
    // The flag is checked again inside the initiation, under m_, because unlock() may run between
    // releasing lk and suspending; a waiter queued after that last unlock would never be resumed.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            std::unique_lock lk(m_);
            if (!locked_) {  // released meanwhile
                locked_ = true;
                lk.unlock();
                WaiterImpl<decltype(handler)>(std::move(handler)).resume();
                return;
            }
            waiters_.push_back(std::make_unique<WaiterImpl<decltype(handler)>>(std::move(handler)));
        },
        asio::use_awaitable);
    co_return Guard(this);  // ownership was handed over by unlock()
}

void AsyncMutex::unlock() {
    std::unique_ptr<Waiter> next;
    {
        std::lock_guard lk(m_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next->resume();  // the lock stays taken: it passes to `next`
}

}  // namespace taloran::policy
