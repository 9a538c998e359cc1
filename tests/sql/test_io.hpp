// The event loop the SQL tests run their coroutines on, and `run`, which runs one to its end there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace taloran_sql_tests {

namespace asio = boost::asio;

// The test's loop, kept for the whole process: a database worker may still be waking the loop it
// resumed a call on for a moment after that call's caller has run on, so a loop must outlive its calls.
inline asio::io_context& test_io() {
    static asio::io_context* io = new asio::io_context;
    io->restart();
    return *io;
}

// Runs `aw` on the test's loop until it and everything it spawned there have ended; its error, if
// any, is thrown here.
template <typename T>
T run(asio::awaitable<T> aw) {
    asio::io_context& io = test_io();
    std::optional<T> out;
    std::exception_ptr ep;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        ep = e;
        if (!e) out.emplace(std::move(v));
    });
    io.run();
    if (ep) std::rethrow_exception(ep);
    return std::move(*out);
}

inline void run(asio::awaitable<void> aw) {
    asio::io_context& io = test_io();
    std::exception_ptr ep;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { ep = e; });
    io.run();
    if (ep) std::rethrow_exception(ep);
}

}  // namespace taloran_sql_tests
