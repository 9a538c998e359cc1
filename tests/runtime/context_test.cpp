#include "platform/runtime/context.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace asio = boost::asio;
using taloran::rt::ContextVar;

namespace {
const ContextVar<std::string> user("user");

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
    for (int i = 0; i < 50; ++i)
        taloran::rt::spawn(io.get_executor(), set_then_read("u" + std::to_string(i), std::chrono::milliseconds(50 - i)),
                           [&seen, i](std::exception_ptr e, std::string v) {
                               ASSERT_FALSE(e);
                               seen[i] = v;
                           });
    io.run();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], "u" + std::to_string(i));
    EXPECT_FALSE(user.get().has_value()) << "a task's value leaked to the thread";
}

TEST(ContextVar, NothingStoredDiffersFromEmptyValue) {
    ContextVar<std::string> v("v");
    EXPECT_FALSE(v.get().has_value());
    auto tok = v.set("");
    ASSERT_TRUE(v.get().has_value());
    EXPECT_EQ(*v.get(), "");
    v.reset(tok);
    EXPECT_FALSE(v.has_value());
}
