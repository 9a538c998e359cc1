// Worker threads for blocking database calls, with a short spin on both sides of the hand-off.
//
// Handing a job to a sleeping thread and waking the caller's loop afterwards costs tens of
// microseconds of scheduling latency, more than a primary-key read takes. So a worker that has just
// finished spins briefly for the next job before it sleeps, and the caller spins briefly for the result
// before it suspends: a short job completes without either thread sleeping, and the loop is never held
// longer than the spin limit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace taloran::sql::detail {

class Workers {
public:
    Workers(std::size_t threads, std::chrono::microseconds spin);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    void post(std::function<void()> job);
    bool running_in_this_thread() const noexcept;
    std::chrono::microseconds spin() const noexcept { return spin_; }

private:
    void run();
    std::chrono::microseconds spin_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::atomic<std::size_t> queued_{0};
    std::size_t sleeping_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Runs `fn` on `workers` and resumes the awaiting coroutine on its own executor. When the awaiting
// task is cancelled meanwhile, `cancel` (if any) is called and the task resumes at once with
// operation_aborted while `fn` runs to its end.
boost::asio::awaitable<void> run_on(Workers& workers, std::function<void()> fn, std::function<void()> cancel = {});

}  // namespace taloran::sql::detail
