/*
 * Checks the event-loop runtime. run_sync drives a coroutine to completion and returns its value
 * or rethrows its error. LoopPool runs one thread per loop, hands out executors by index or in
 * turn, keeps loops alive past handler errors, drains running tasks, and can be stopped, joined
 * and started again. StopSignals maps a first signal to a callback and a later one to a stop. One
 * case destroys a pool from one of its own loop threads and checks that this loop outlives the
 * pool until its thread ends.
 */
#include "platform/runtime/loop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <boost/asio.hpp>

#include <future>
#include <set>
#include <thread>

namespace asio = boost::asio;
namespace rt = taloran::rt;
using namespace std::chrono_literals;

namespace {
// Suspends on a real timer of the current executor, so run_sync must actually run a loop.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}
}  // namespace

TEST(RunSync, ReturnsTheValueOrRethrowsTheError) {
    EXPECT_EQ(rt::run_sync([]() -> asio::awaitable<int> {
                  co_await sleep_for(1ms);
                  co_return 5;
              }()),
              5);
    EXPECT_THROW(rt::run_sync([]() -> asio::awaitable<void> {
                     co_await sleep_for(1ms);
                     throw std::out_of_range("bad");
                 }()),
                 std::out_of_range);

    // A fresh context: what the calling thread stored is not seen by the task.
    static const rt::ContextVar<int> v("v");
    auto token = v.set(1);
    // run_sync starts the task with an empty context, so the test thread's stored 1 is not seen.
    EXPECT_FALSE(rt::run_sync([]() -> asio::awaitable<bool> { co_return v.has_value(); }()));
    v.reset(token);
}

TEST(LoopPool, EachLoopHasItsOwnThreadAndExecutorsGoRoundRobin) {
    rt::LoopPool pool(3);
    EXPECT_EQ(pool.size(), 3u);
    pool.start();
    EXPECT_TRUE(pool.running());
    auto thread_of = []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
    std::set<std::thread::id> ids;
    // Running once on each index lands on three distinct threads, none of them the test thread.
    for (std::size_t i = 0; i < 3; ++i) ids.insert(rt::run_sync(pool.executor(i), thread_of()));
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_FALSE(ids.count(std::this_thread::get_id()));

    std::set<std::thread::id> round;
    // run_sync on the pool itself picks loops in turn, so three calls cover the same three
    // threads.
    for (int i = 0; i < 3; ++i) round.insert(rt::run_sync(pool, thread_of()));
    EXPECT_EQ(round, ids);

    // An error from a task on a pool loop is rethrown to the caller.
    EXPECT_THROW(rt::run_sync(pool, []() -> asio::awaitable<int> { throw std::runtime_error("x"); }()),
                 std::runtime_error);
    pool.stop();
    pool.join();
    EXPECT_FALSE(pool.running());
}

TEST(LoopPool, DrainLetsRunningTasksFinishAndErrorsDoNotEndALoop) {
    rt::LoopPool pool(1);
    std::atomic<int> errors{0};
    pool.on_error([&](std::exception_ptr) { ++errors; });
    pool.start();
    // A handler that throws on the loop is passed to on_error, and the loop keeps running, as the
    // next run_sync shows.
    asio::post(pool.executor(0), [] { throw std::runtime_error("handler failed"); });
    EXPECT_EQ(rt::run_sync(pool, []() -> asio::awaitable<int> { co_return 1; }()), 1) << "the loop goes on";
    EXPECT_EQ(errors, 1);

    std::atomic<bool> finished{false};
    asio::co_spawn(
        pool.executor(0),
        [&]() -> asio::awaitable<void> {
            co_await sleep_for(50ms);
            finished = true;
        },
        asio::detached);
    // drain lets the 50 ms task finish before the loop ends, so finished is already set when join
    // returns.
    pool.drain();
    pool.join();
    EXPECT_TRUE(finished);
}

// Runs its callback when destroyed: a queued handler that shows when its loop goes away.
struct OnDestroy {
    // Shared so the promise survives moves; only the instance still holding it sets the value.
    std::shared_ptr<std::promise<void>> done;
    explicit OnDestroy(std::shared_ptr<std::promise<void>> p) : done(std::move(p)) {}
    // Moving empties the source, so a moved-from copy does not set the promise a second time.
    OnDestroy(OnDestroy&& o) noexcept : done(std::move(o.done)) {}
    ~OnDestroy() {
        if (done) done->set_value();
    }
    void operator()() {}
};

TEST(LoopPool, DestroyedFromItsOwnLoopThreadKeepsThatLoopUntilTheThreadEnds) {
    auto pool = std::make_unique<rt::LoopPool>(2);
    pool->start();
    auto gone = std::make_shared<std::promise<void>>();
    auto loop_gone = gone->get_future();
    std::promise<bool> loop_outlived_pool;
    // Runs on loop 0's thread. stop keeps the next handler queued, and resetting the pool from
    // here must not destroy loop 0 while this handler is still running on it.
    asio::post(pool->context(0), [&] {
        pool->stop();                                   // so that the next handler stays queued
        asio::post(pool->context(0), OnDestroy(gone));  // destroyed with the loop
        pool.reset();                                   // stops, joins loop 1, lets this thread go
        // A timeout means the queued OnDestroy has not been destroyed yet, so loop 0 was still
        // alive after the pool was gone.
        loop_outlived_pool.set_value(loop_gone.wait_for(0s) == std::future_status::timeout);
    });
    EXPECT_TRUE(loop_outlived_pool.get_future().get())
        << "the loop running this handler was destroyed under it";
    // Once this handler returns and loop 0's thread ends, the loop is destroyed together with its
    // queued handler.
    EXPECT_EQ(loop_gone.wait_for(10s), std::future_status::ready)
        << "the loop goes once its thread has ended";
}

TEST(StopSignals, FirstSignalRunsTheCallbackSecondStopsThePool) {
    rt::LoopPool pool(2);
    pool.start();
    std::atomic<int> got{0};
    {
        // With a callback given, the first signal only calls it and leaves the pool running.
        rt::StopSignals signals(pool, [&](int signo) { got = signo; });
        ::kill(::getpid(), SIGTERM);
        while (got == 0) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(got, SIGTERM);
        EXPECT_TRUE(pool.running());
        ::kill(::getpid(), SIGINT);
        pool.join();  // returns only because the second signal stopped the loops
    }
    EXPECT_FALSE(pool.running());

    // After join the pool can be started again, so each block begins with running loops.
    pool.start();
    {
        std::atomic<int> forced{0};
        // SIGINT goes to the callback, then SIGTERM stops the pool and calls the third argument
        // exactly once.
        rt::StopSignals signals(
            pool, [&](int signo) { got = signo; }, [&] { ++forced; });
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGTERM);
        pool.join();
        while (forced == 0) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(forced, 1) << "the waiter of the clean stop is told";
    }
    EXPECT_FALSE(pool.running());

    pool.start();
    {
        rt::StopSignals signals(pool);  // default: the first signal stops the pool
        ::kill(::getpid(), SIGINT);
        pool.join();
    }
}
