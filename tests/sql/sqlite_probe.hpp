// Probes for where SQLite runs a statement: the SQL function `test_thread()`, and how long a loop went
// without serving its other tasks.
#pragma once

#include "tests/sql/session_fixture.hpp"

#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace taloran_sql_tests {

// A number for the thread that evaluates it, the same as `thread_tag()` on that thread: what SQL
// function `test_thread()` answers on every SQLite connection of this process.
inline std::int64_t thread_tag() {
    static std::atomic<std::int64_t> next{1};
    thread_local std::int64_t tag = next++;
    return tag;
}

inline void test_thread_fn(sqlite3_context* ctx, int, sqlite3_value**) {
    sqlite3_result_int64(ctx, thread_tag());
}

inline int register_test_thread(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_create_function(db, "test_thread", 0, SQLITE_UTF8, nullptr, &test_thread_fn, nullptr,
                                   nullptr);
}

inline const bool test_thread_registered = [] {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&register_test_thread));
    return true;
}();

// The longest the loop went without running another task while `op` was awaited.
template <typename T>
awaitable<std::pair<T, std::chrono::steady_clock::duration>> longest_stall(awaitable<T> op) {
    auto ex = co_await asio::this_coro::executor;
    // Shared with the ticking task, which may run once more after this one has returned.
    struct Watch {
        bool done = false;
        std::chrono::steady_clock::duration longest{};
    };
    auto watch = std::make_shared<Watch>();
    asio::co_spawn(
        ex,
        [watch, ex]() -> awaitable<void> {
            auto last = std::chrono::steady_clock::now();
            while (!watch->done) {
                co_await asio::post(ex, asio::use_awaitable);
                auto now = std::chrono::steady_clock::now();
                watch->longest = std::max(watch->longest, now - last);
                last = now;
            }
        },
        asio::detached);
    T out = co_await std::move(op);
    watch->done = true;
    co_return std::pair{std::move(out), watch->longest};
}

}  // namespace taloran_sql_tests
