/*
 * Checks the runtime's cancellation and timeout helpers. with_timeout runs a coroutine under a
 * time limit and turns expiry into TimeoutError, while the cancellation that reaches the inner
 * coroutine is Cancelled, which is not a std::exception and so passes ordinary handlers. The
 * helper `slow` records in a Trace which handler saw its unwinding. Further cases check that the
 * inner block runs in the awaiting task, that cancelling that task gives Cancelled instead of
 * TimeoutError, how cancellable maps aborted operations, and how timeout_duration clamps
 * configured limits.
 */
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cmath>

namespace asio = boost::asio;
namespace rt = taloran::rt;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

// Cancelled stays outside the std::exception hierarchy, so catch (const std::exception&) blocks
// cannot swallow it. TimeoutError is an ordinary error that callers may catch.
static_assert(!std::is_base_of_v<std::exception, rt::Cancelled>);
static_assert(std::is_base_of_v<std::exception, rt::TimeoutError>);

// What a block saw while it was being cancelled.
struct Trace {
    bool ordinary_handler = false;  // a catch (const std::exception&) ran
    bool cancelled = false;         // Cancelled passed through
};

// Waits `d` on a timer, the way a database call would wait on its socket.
asio::awaitable<int> slow(std::chrono::milliseconds d, Trace& trace) {
    // The std::exception handler comes first, so the Trace shows whether the unwinding was
    // catchable as an ordinary error. Both handlers rethrow.
    try {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(rt::use_task);
        co_return 7;
    } catch (const std::exception&) {
        trace.ordinary_handler = true;
        throw;
    } catch (const rt::Cancelled&) {
        trace.cancelled = true;
        throw;
    }
}

}  // namespace

TEST(Cancel, TimeoutCancelsTheBlockPastOrdinaryHandlers) {
    Trace trace;
    auto start = clock_type::now();
    // A 10 s wait under a 50 ms limit must end in TimeoutError long before the wait would finish.
    EXPECT_THROW(rt::run_sync(rt::with_timeout(slow(10s, trace), 50ms)), rt::TimeoutError);
    EXPECT_LT(clock_type::now() - start, 5s);
    EXPECT_TRUE(trace.cancelled);
    EXPECT_FALSE(trace.ordinary_handler) << "cancellation reached a std::exception handler";
}

TEST(Cancel, BlockThatEndsInTimeKeepsItsResultOrError) {
    Trace trace;
    auto start = clock_type::now();
    // A 10 ms wait under a 5 s limit returns 7, and the pending limit timer must not delay the
    // return.
    EXPECT_EQ(rt::run_sync(rt::with_timeout(slow(10ms, trace), 5s)), 7);
    EXPECT_LT(clock_type::now() - start, 4s) << "the timer must not hold the caller";
    EXPECT_FALSE(trace.cancelled);

    start = clock_type::now();
    // An error thrown by the block passes through unchanged instead of being turned into
    // TimeoutError.
    EXPECT_THROW(rt::run_sync(rt::with_timeout(
                     []() -> asio::awaitable<void> { throw std::invalid_argument("inner"); }(), 5s)),
                 std::invalid_argument);
    EXPECT_LT(clock_type::now() - start, 4s) << "an early error must not wait for the limit";
}

TEST(Cancel, BlockRunsInTheAwaitingTask) {
    // A static ContextVar shows which task's storage the inner block reads and writes.
    static const rt::ContextVar<std::string> who("who");
    auto seen = rt::run_sync([]() -> asio::awaitable<std::string> {
        who.set("outer");
        auto inner = co_await rt::with_timeout(
            []() -> asio::awaitable<std::string> {
                auto v = who.get().value_or("");
                who.set("inner");
                co_return v;
            }(),
            1s);
        co_return inner + "/" + who.get().value_or("");
    }());
    // "outer/inner" means the block saw the outer value and its own store was visible after the
    // await, so it ran in the awaiting task itself.
    EXPECT_EQ(seen, "outer/inner");
}

TEST(Cancel, CancellingTheAwaitingTaskIsCancelledNotTimeout) {
    Trace trace;
    bool outer_cancelled = false, outer_timeout = false;
    // The task awaiting with_timeout races a 30 ms timer in a parallel group. wait_for_one cancels
    // the task once the timer finishes first, long before the task's own 5 s limit.
    rt::run_sync([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer short_timer(ex, 30ms);
        co_await asio::experimental::make_parallel_group(asio::co_spawn(
                                                             ex,
                                                             [&]() -> asio::awaitable<void> {
                                                                 try {
                                                                     co_await rt::with_timeout(
                                                                         slow(10s, trace), 5s);
                                                                 } catch (const rt::TimeoutError&) {
                                                                     outer_timeout = true;
                                                                 } catch (const rt::Cancelled&) {
                                                                     outer_cancelled = true;
                                                                 }
                                                             }(),
                                                             asio::deferred),
                                                         short_timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    }());
    // Cancellation from outside surfaces as Cancelled in the awaiting task, and it reaches the
    // inner block without passing through its std::exception handler.
    EXPECT_TRUE(outer_cancelled);
    EXPECT_FALSE(outer_timeout);
    EXPECT_TRUE(trace.cancelled);
    EXPECT_FALSE(trace.ordinary_handler);
}

TEST(Cancel, CancellableConvertsAbortedOperations) {
    auto aborted = []() -> asio::awaitable<void> {
        // An operation_aborted system_error becomes Cancelled; other error codes, such as
        // connection_reset below, pass through unchanged.
        throw boost::system::system_error(asio::error::operation_aborted);
        // The co_return makes the lambda a coroutine; it is never reached.
        co_return;
    };
    EXPECT_THROW(rt::run_sync(rt::cancellable(aborted())), rt::Cancelled);
    EXPECT_THROW(rt::run_sync(rt::cancellable([]() -> asio::awaitable<void> {
                     throw boost::system::system_error(asio::error::connection_reset);
                 }())),
                 boost::system::system_error);
    EXPECT_TRUE(rt::is_cancellation(std::make_exception_ptr(rt::Cancelled{})));
    EXPECT_FALSE(rt::is_cancellation(std::make_exception_ptr(std::runtime_error("x"))));
}

TEST(Cancel, TimeoutLimitsFromConfigurationAreChecked) {
    using seconds = std::chrono::duration<double>;
    // NaN is rejected as a limit. Values beyond the clock's range saturate at max, negative values
    // clamp to zero, and ordinary values convert exactly.
    EXPECT_THROW(rt::timeout_duration(seconds(std::nan(""))), std::invalid_argument);
    EXPECT_EQ(rt::timeout_duration(seconds(1e300)), clock_type::duration::max());
    EXPECT_EQ(rt::timeout_duration(std::chrono::years(1000)), clock_type::duration::max());
    EXPECT_EQ(rt::timeout_duration(seconds(-1)), clock_type::duration::zero());
    EXPECT_EQ(rt::timeout_duration(seconds(5.0)), std::chrono::seconds(5));
    Trace trace;
    // A limit that saturates to max acts as no limit, so the block finishes and returns normally.
    EXPECT_EQ(rt::run_sync(rt::with_timeout(slow(1ms, trace), seconds(1e300))), 7)
        << "a huge limit is no limit";
}
