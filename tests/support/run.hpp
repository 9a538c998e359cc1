// Running a coroutine to its end from a test body, in the two ways the suites need.
//
//     auto rows = taloran_tests::run(session.fetch_all());            // on the calling thread
//     auto user = taloran_tests::run_on_test_loop(service.login(...)); // on the process's test loop
//
// `run` drives the task on a loop of the calling thread: the task is a plain call as far as context
// variables go (it sees what the test body stored, and the body sees what it stores). The loop runs until
// the task has ended and nothing else is left on it (what the task started finishes too), and it is never
// destroyed: a database worker may still be letting go of it for a moment after handing back the result.
//
// `run_on_test_loop` starts the task, with a context of its own, on the one event loop the test process
// keeps on a thread of its own for its whole life, and blocks until the task ends. For code whose state
// stays tied to the loop it first ran on (engines, sessions, enforcers shared between calls), or that
// needs task context variables; what the task leaves running goes on there after the call.
//
// Either gives the task's value or rethrows its error.
#pragma once

#include "platform/runtime/loop.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace taloran_tests {

namespace detail {
// The loop of the calling thread for a call of `run` nested `depth` deep (a call made while another
// one on the same thread is running its loop gets a loop of its own).
inline boost::asio::io_context& thread_loop(std::size_t depth) {
    thread_local auto* loops = new std::vector<std::unique_ptr<boost::asio::io_context>>;  // never destroyed
    while (loops->size() <= depth) loops->push_back(std::make_unique<boost::asio::io_context>());
    return *(*loops)[depth];
}
inline thread_local std::size_t run_depth = 0;

template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T run(boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    asio::io_context& io = detail::thread_loop(detail::run_depth);
    struct Nested {
        Nested() { ++detail::run_depth; }
        ~Nested() { --detail::run_depth; }
    } nested;
    io.restart();
    // A task waiting for a database worker is not always work of this loop: keep it running until the end.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> busy(io.get_executor());
    std::exception_ptr error;
    auto done = [&](std::exception_ptr e) {
        error = e;
        busy.reset();
    };
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(io, std::move(task), done);
        io.run();
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> out;
        asio::co_spawn(io, detail::keep_result(std::move(task), out), done);
        io.run();
        if (error) std::rethrow_exception(error);
        return std::move(*out);
    }
}

// The same for a callable that makes the task: run([&]() -> awaitable<void> { ... }).
template <class F>
requires std::is_invocable_v<F&>
auto run(F make_task) {
    return run(make_task());
}

inline taloran::rt::LoopPool& test_loop() {
    static auto* pool = [] {
        auto* p = new taloran::rt::LoopPool(1);  // never destroyed: tasks may still be finishing at exit
        p->start();
        return p;
    }();
    return *pool;
}

template <class T>
T run_on_test_loop(boost::asio::awaitable<T> task) {
    return taloran::rt::run_sync(test_loop(), std::move(task));
}

}  // namespace taloran_tests
