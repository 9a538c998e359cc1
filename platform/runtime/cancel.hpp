// Cancellation and time limits for tasks.
//
// `Cancelled` is what a cancelled task unwinds with. It deliberately does not derive from
// std::exception: code that handles ordinary errors with `catch (const std::exception&)` (logs them,
// rolls back, reports them as a failed result) lets a cancellation pass untouched; only clean-up in
// destructors or `catch (...)` that rethrows sees it.
//
// Asio reports a cancelled operation as the error `operation_aborted`, which `use_awaitable` turns into
// a boost::system::system_error, an ordinary std::exception. Await operations with the completion
// token `use_task` instead (or check the error code with `throw_if_cancelled`) and cancellation arrives
// as `Cancelled`; `cancellable(block)` converts at the boundary of an awaited block.
//
// `with_timeout(block, limit)` awaits `block` in the current task (same context variables) and, when
// `limit` runs out first, cancels it, waits for it to unwind and throws `TimeoutError`. The block's own
// result or error passes through unchanged when it ends in time. If the awaiting task itself is
// cancelled meanwhile, `Cancelled` is thrown. Note that after a cancellation Asio makes every further
// `co_await` in the cancelled block fail at once, so clean-up that must await something should not
// live in the block's unwinding path.
//
// `Lock` is the non-reentrant thread lock of the runtime: locking it twice from one thread is a
// programming error, never a recursion.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>

namespace taloran::rt {

namespace asio = boost::asio;

using Lock = std::mutex;

// Thrown through a task that was cancelled. Not a std::exception (see above).
struct Cancelled {
    const char* what() const noexcept { return "task cancelled"; }
};

// The time limit of `with_timeout` ran out.
class TimeoutError : public std::runtime_error {
  public:
    TimeoutError() : std::runtime_error("timed out") {}
    using std::runtime_error::runtime_error;
};

// True for the error code of a cancelled Asio operation.
inline bool is_cancellation(const boost::system::error_code& ec) noexcept {
    return ec == asio::error::operation_aborted;
}

// True when `e` holds Cancelled or an Asio operation_aborted error.
bool is_cancellation(std::exception_ptr e) noexcept;

// Throws Cancelled for operation_aborted, system_error for any other error, nothing on success.
void throw_if_cancelled(const boost::system::error_code& ec);

// Completion token: `co_await timer.async_wait(rt::use_task)`. Like asio::use_awaitable, but an
// operation that ends with operation_aborted throws Cancelled. For completion signatures of the form
// void(error_code, Args...); the awaited value is void, the one argument, or a tuple of them.
struct use_task_t {};
inline constexpr use_task_t use_task{};

// Awaits `block`; an operation_aborted system_error leaving it becomes Cancelled.
template <typename T>
asio::awaitable<T> cancellable(asio::awaitable<T> block) {
    try {
        co_return co_await std::move(block);
    } catch (const boost::system::system_error& e) {
        if (is_cancellation(e.code())) throw Cancelled{};
        throw;
    }
}

namespace detail {
// What `co_await op(use_task)` yields for the arguments after the error code.
template <typename... A>
struct task_value {
    using type = std::tuple<A...>;
};
template <typename A>
struct task_value<A> {
    using type = A;
};
template <>
struct task_value<> {
    using type = void;
};

// Runs `block` against a timer; true when the timer won (the block was then cancelled and has ended).
asio::awaitable<bool> race_timer(asio::awaitable<void> block, std::chrono::steady_clock::duration limit);

template <typename T>
asio::awaitable<void> store_into(asio::awaitable<T> block, std::optional<T>& out) {
    out.emplace(co_await std::move(block));
}
}  // namespace detail

// The limit as a timer duration. Limits from configuration are often floating-point seconds: a NaN
// is refused (std::invalid_argument), a value beyond the clock's range means "no limit", and a
// negative one means "already expired".
template <typename Rep, typename Period>
std::chrono::steady_clock::duration timeout_duration(std::chrono::duration<Rep, Period> limit) {
    using target = std::chrono::steady_clock::duration;
    if constexpr (std::is_floating_point_v<Rep>)
        if (limit.count() != limit.count()) throw std::invalid_argument("timeout is not a number");
    const std::chrono::duration<long double, Period> wide(static_cast<long double>(limit.count()));
    if (wide >=
        std::chrono::duration<long double, target::period>(static_cast<long double>(target::max().count())))
        return target::max();
    if (wide <= std::chrono::duration<long double, target::period>(0)) return target::zero();
    return std::chrono::duration_cast<target>(limit);
}

template <typename T, typename Rep, typename Period>
asio::awaitable<T> with_timeout(asio::awaitable<T> block, std::chrono::duration<Rep, Period> limit) {
    const auto d = timeout_duration(limit);
    if constexpr (std::is_void_v<T>) {
        if (co_await detail::race_timer(std::move(block), d)) throw TimeoutError();
    } else {
        std::optional<T> out;
        if (co_await detail::race_timer(detail::store_into(std::move(block), out), d)) throw TimeoutError();
        co_return std::move(*out);
    }
}

}  // namespace taloran::rt

namespace boost::asio {

template <typename... Args>
class async_result<taloran::rt::use_task_t, void(boost::system::error_code, Args...)> {
    using plain = std::tuple<std::decay_t<Args>...>;

  public:
    using value_type = typename taloran::rt::detail::task_value<std::decay_t<Args>...>::type;
    using return_type = awaitable<value_type>;

    template <typename Initiation, typename... InitArgs>
    static return_type initiate(Initiation initiation, taloran::rt::use_task_t, InitArgs... args) {
        auto result = co_await async_initiate<const as_tuple_t<use_awaitable_t<>>&,
                                              void(boost::system::error_code, Args...)>(
            std::move(initiation), as_tuple(use_awaitable), std::move(args)...);
        taloran::rt::throw_if_cancelled(std::get<0>(result));
        if constexpr (sizeof...(Args) == 1)
            co_return std::move(std::get<1>(result));
        else if constexpr (sizeof...(Args) > 1)
            co_return std::apply([](auto&&, auto&&... rest) { return plain(std::move(rest)...); },
                                 std::move(result));
    }
};

}  // namespace boost::asio
