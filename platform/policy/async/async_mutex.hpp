// A mutex for coroutines: waiting for it suspends the coroutine instead of blocking its thread, and
// coroutines of different event loops (threads) may share it. The waiter resumes on its own executor.
//
//   auto guard = co_await mutex.lock();   // released when `guard` goes out of scope
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace taloran::policy {

class AsyncMutex {
  public:
    class Guard {
      public:
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->unlock();
        }

      private:
        AsyncMutex* m_;
    };

    // First come, first served.
    boost::asio::awaitable<Guard> lock();
    void unlock();

    // Type-erased suspended coroutine (public only so that the implementation can derive from it).
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void resume() = 0;
    };

  private:
    std::mutex m_;
    bool locked_ = false;
    std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace taloran::policy
