/*
 * Checks ContextVar, a per-task variable for coroutines. Each task spawned through the runtime
 * keeps its own value across suspensions, whether tasks interleave on one loop or run on several
 * loops of a LoopPool. A spawned child starts with a copy of its spawner's values and keeps its
 * writes to itself, while a coroutine awaited directly shares its task's storage. The last cases
 * check the executor wrapper that carries a task's context: a child spawned from a task gets one
 * context_executor around the loop's executor, and fresh_executor's wrapper sits inside
 * any_io_executor itself.
 */
#include "platform/runtime/context.hpp"
#include "platform/runtime/loop.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <future>
#include <thread>

namespace asio = boost::asio;
using taloran::rt::ContextVar;

namespace {
// Shared by the single-loop test. Every task writes it, so a value leaking between tasks would
// show up as a wrong result.
const ContextVar<std::string> user("user");

// Stores a name, suspends for `pause`, then reads the value back. Other tasks store their own
// names during the pause.
asio::awaitable<std::string> set_then_read(std::string name, std::chrono::milliseconds pause) {
    user.set(name);
    asio::steady_timer t(co_await asio::this_coro::executor, pause);
    co_await t.async_wait(asio::use_awaitable);
    co_return user.get().value_or("<none>");
}
}  // namespace

TEST(ContextVar, InterleavedTasksOnOneLoopKeepTheirOwnValues) {
    asio::io_context io;
    std::vector<std::string> seen(50);
    // Pauses of 50-i ms make later tasks wake first: task 49 after 1 ms, task 0 after 50 ms.
    // Stores and reads therefore interleave in reverse order.
    for (int i = 0; i < 50; ++i)
        taloran::rt::spawn(io.get_executor(),
                           set_then_read("u" + std::to_string(i), std::chrono::milliseconds(50 - i)),
                           [&seen, i](std::exception_ptr e, std::string v) {
                               ASSERT_FALSE(e);
                               seen[i] = v;
                           });
    io.run();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], "u" + std::to_string(i));
    // After all tasks have run, the test thread itself holds no value, so no task's store reached
    // the thread's context.
    EXPECT_FALSE(user.get().has_value()) << "a task's value leaked to the thread";
}

TEST(ContextVar, NothingStoredDiffersFromEmptyValue) {
    ContextVar<std::string> v("v");
    EXPECT_FALSE(v.get().has_value());
    // set returns a token; reset with that token restores the state from before the set, which
    // here is no value at all.
    auto tok = v.set("");
    // An empty string counts as a stored value, distinct from nothing stored.
    ASSERT_TRUE(v.get().has_value());
    EXPECT_EQ(*v.get(), "");
    v.reset(tok);
    EXPECT_FALSE(v.has_value());
}

namespace {
const ContextVar<int> request_id("request_id");

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<int> set_pause_read(int id, std::chrono::milliseconds d) {
    request_id.set(id);
    co_await pause(d);
    co_return request_id.get().value_or(-1);
}
}  // namespace

TEST(ContextVar, TasksOnSeveralLoopsKeepTheirOwnValues) {
    taloran::rt::LoopPool pool(4);
    pool.start();
    std::vector<std::future<int>> results;
    // fresh_executor gives each task its own empty context. Pauses of 1 + (i*7)%20 ms spread the
    // wake-ups; for example, i=3 waits 2 ms and i=4 waits 9 ms.
    for (int i = 0; i < 64; ++i)
        results.push_back(asio::co_spawn(asio::any_io_executor(taloran::rt::fresh_executor(pool.executor())),
                                         set_pause_read(i, std::chrono::milliseconds(1 + (i * 7) % 20)),
                                         asio::use_future));
    // Every result must equal its own id even though four loops run the tasks at the same time.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(results[i].get(), i);
}

TEST(ContextVar, AwaitedCodeSharesTheTaskSpawnedTaskGetsACopy) {
    taloran::rt::LoopPool pool(2);
    pool.start();
    struct Seen {
        std::optional<int> child_start, child_end, parent_after_child, parent_after_awaited;
        std::optional<int> early_child;
    };
    Seen seen = taloran::rt::run_sync(pool.executor(0), [&pool]() -> asio::awaitable<Seen> {
        Seen s;
        // Spawned before the parent stores anything: must see nothing, even after the parent's store.
        auto early = taloran::rt::spawn(
            pool.executor(1),
            []() -> asio::awaitable<std::optional<int>> {
                co_await pause(std::chrono::milliseconds(30));
                co_return request_id.get();
            }(),
            asio::use_awaitable);
        request_id.set(1);
        // A child on the other loop starts with a copy; its writes stay its own.
        auto [start, end] = co_await taloran::rt::spawn(
            pool.executor(1),
            []() -> asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
                auto at_start = request_id.get();
                request_id.set(2);
                co_await pause(std::chrono::milliseconds(5));
                co_return std::pair{at_start, request_id.get()};
            }(),
            asio::use_awaitable);
        s.child_start = start;
        s.child_end = end;
        // The child's store of 2 did not reach the parent, which still reads 1.
        s.parent_after_child = request_id.get();
        // Awaited directly, a coroutine runs in the task itself: its store is the task's store.
        co_await []() -> asio::awaitable<void> {
            request_id.set(3);
            co_return;
        }();
        // Now 3, written by the directly awaited coroutine in the parent's own storage.
        s.parent_after_awaited = request_id.get();
        // The early child is awaited last, so its 30 ms pause ends after both of the parent's
        // stores.
        s.early_child = co_await std::move(early);
        co_return s;
    }());
    EXPECT_EQ(seen.child_start, 1);
    EXPECT_EQ(seen.child_end, 2);
    EXPECT_EQ(seen.parent_after_child, 1);
    EXPECT_EQ(seen.parent_after_awaited, 3);
    EXPECT_EQ(seen.early_child, std::nullopt);
}

TEST(ContextVar, TaskSpawnedFromATaskIsNotWrappedInItsSpawnersContext) {
    using wrapped = taloran::rt::context_executor<asio::any_io_executor>;
    // Inside a task, spawns on the task's own executor. The child must run on one context_executor
    // around the plain io_context executor, not on a wrapper of a wrapper, and must still see the
    // copied value 10.
    auto direct = taloran::rt::run_sync([]() -> asio::awaitable<bool> {
        request_id.set(10);
        auto ex = co_await asio::this_coro::executor;
        co_return co_await taloran::rt::spawn(
            ex,
            []() -> asio::awaitable<bool> {
                auto self = co_await asio::this_coro::executor;
                auto* ctx = self.target<wrapped>();
                co_return ctx && ctx->inner().target<asio::io_context::executor_type>() &&
                    request_id.get() == 10;
            }(),
            asio::use_awaitable);
    }());
    EXPECT_TRUE(direct);
}

TEST(ContextExecutor, FreshExecutorOfALoopIsOneWrapperStoredInPlace) {
    asio::io_context io;
    asio::any_io_executor ex(taloran::rt::fresh_executor(io.get_executor()));
    // target returns null unless the stored executor is exactly this wrapper type.
    const auto* target = ex.target<taloran::rt::context_executor<asio::io_context::executor_type>>();
    ASSERT_NE(target, nullptr) << "one wrapper around the loop's own executor";
    const char* at = reinterpret_cast<const char*>(target);
    const char* self = reinterpret_cast<const char*>(&ex);
    // The address check shows that any_io_executor holds the wrapper inside its own object instead
    // of allocating it separately.
    EXPECT_TRUE(at >= self && at < self + sizeof ex) << "kept in the executor's own storage, not on the heap";
}
