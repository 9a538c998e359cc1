#include "platform/runtime/cancel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace taloran::rt {

bool is_cancellation(std::exception_ptr e) noexcept {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const Cancelled&) {
        return true;
    } catch (const boost::system::system_error& err) {
        return is_cancellation(err.code());
    } catch (...) {
        return false;
    }
}

void throw_if_cancelled(const boost::system::error_code& ec) {
    if (!ec) return;
    if (is_cancellation(ec)) throw Cancelled{};
    throw boost::system::system_error(ec);
}

namespace detail {

asio::awaitable<bool> race_timer(asio::awaitable<void> block, std::chrono::steady_clock::duration limit) {
    // The block runs as a child on this task's executor, which carries this task's context, so it
    // sees and sets the same context variables as if awaited directly.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    // wait_for_one: whichever ends first, in success or error, cancels the other; the group completes
    // only once both have ended.
    auto [order, block_error, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(block), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
        if (block_error) {
            if (is_cancellation(block_error)) {
                auto state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none) throw Cancelled{};
            }
            std::rethrow_exception(block_error);
        }
        co_return false;
    }
    if (timer_ec) throw Cancelled{};  // the timer was cancelled from outside: this task is being cancelled
    co_return true;
}

}  // namespace detail

}  // namespace taloran::rt
