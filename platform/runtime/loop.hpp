// Event loops.
//
// `LoopPool` runs N event loops (Asio io_contexts), one thread each; N defaults to the number of
// hardware threads. Work is placed on a loop through its executor: `executor()` hands them out
// round-robin, `executor(i)` names one. Tasks should be started with a context executor
// (`fresh_executor` for a task that shares nothing with its spawner, `spawn` for a child) so their
// context variables stay their own. Once started, loops keep running while idle until `stop()`
// (return as soon as possible, pending work abandoned) or `drain()` (return once out of work).
// An exception that escapes a handler does not end its loop: it is handed to the error callback
// (default: one line on standard error) and the loop goes on.
//
// `run_sync(task)` runs a coroutine to completion from plain code (a test, `main`) and returns its
// value or rethrows its error. Without an executor it runs the task on a private loop on the calling
// thread (one that lives as long as the thread; what the task left running waits there for the
// thread's next run_sync); with an executor (or a pool) it
// runs the task there and blocks the calling thread, which therefore must not be one of that
// executor's loop threads. Either way the task starts with a fresh, empty context.
//
// `StopSignals` turns SIGINT/SIGTERM into a clean stop: the first signal runs a callback (default:
// `pool.stop()`), a second one stops the pool at once and then tells `on_forced`, so that whoever is
// waiting for the clean stop gives up waiting. It waits for signals on a thread of its own, so the
// callbacks run there, not on a loop.
#pragma once

#include "platform/runtime/context.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace taloran::rt {

class LoopPool {
  public:
    // `loops` == 0: one loop per hardware thread (at least one).
    explicit LoopPool(std::size_t loops = 0);
    ~LoopPool();  // stops and joins
    LoopPool(const LoopPool&) = delete;
    LoopPool& operator=(const LoopPool&) = delete;

    std::size_t size() const noexcept;

    // Starts one thread per loop; does nothing if they run already. Can start again after join().
    void start();
    // Every loop returns as soon as its current handler ends; queued work is abandoned.
    void stop();
    // Every loop returns once it has no more work (lets in-flight tasks finish).
    void drain();
    // Waits for the loop threads to end. Called from one of them (or the pool destroyed there), it waits
    // for the others and lets the calling thread finish on its own: the loops live until it has.
    void join();
    bool running() const noexcept;

    asio::io_context& context(std::size_t i);
    // The next loop, round-robin (shared with executor()). Thread-safe.
    asio::io_context& context() noexcept;
    // The executor of the next loop, round-robin. Thread-safe.
    asio::any_io_executor executor();
    asio::any_io_executor executor(std::size_t i);

    // Called on the loop thread with every exception that escapes a handler.
    void on_error(std::function<void(std::exception_ptr)> handler);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

class StopSignals {
  public:
    explicit StopSignals(LoopPool& pool, std::function<void(int signal)> on_signal = {},
                         std::function<void()> on_forced = {});
    ~StopSignals();  // stops listening; signals then get their default action again
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {
void run_sync_here(asio::awaitable<void> task);
void run_sync_on(const asio::any_io_executor& ex, asio::awaitable<void> task);

template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}
}  // namespace detail

template <typename T>
T run_sync(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        detail::run_sync_here(std::move(task));
    } else {
        std::optional<T> out;
        detail::run_sync_here(detail::store_result(std::move(task), out));
        return std::move(*out);
    }
}

template <typename T>
T run_sync(const asio::any_io_executor& ex, asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        detail::run_sync_on(ex, std::move(task));
    } else {
        std::optional<T> out;
        detail::run_sync_on(ex, detail::store_result(std::move(task), out));
        return std::move(*out);
    }
}

template <typename T>
T run_sync(LoopPool& pool, asio::awaitable<T> task) {
    return run_sync(pool.executor(), std::move(task));
}

}  // namespace taloran::rt
