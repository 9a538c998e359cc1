// SnapshotCell: what a reader holds stays valid and unchanged whatever is read or published after it.
#include "generic/meta/snapshot.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace taloran_generic::detail {
namespace {

namespace asio = boost::asio;
using Cell = SnapshotCell<std::string>;

std::shared_ptr<const std::string> text(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

TEST(SnapshotCell, AHandleOutlivesLaterReadsAndPublications) {
    Cell cell{text("first")};
    Cell other{text("other")};  // a second cell of the same type shares the thread's cache slot
    auto first = cell.current();
    cell.publish(text("second"));
    auto second = cell.current();
    auto unrelated = other.current();
    cell.publish(nullptr);
    EXPECT_EQ(cell.current(), nullptr);
    EXPECT_EQ(*first, "first");
    EXPECT_EQ(*second, "second");
    EXPECT_EQ(*unrelated, "other");
    EXPECT_EQ(cell.current(), nullptr);
}

// The fault this pins: a reader that awaited between its read and its use found its snapshot freed by
// another task of the same thread, which had read the cell after a publication.
TEST(SnapshotCell, AReaderThatAwaitsKeepsItsSnapshot) {
    Cell cell{text("before")};
    asio::io_context io;
    std::string seen_after_await;
    bool other_ran = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto held = cell.current();
            // The other task runs here, on this thread.
            co_await asio::post(io, asio::use_awaitable);
            EXPECT_TRUE(other_ran);
            seen_after_await = *held;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            cell.publish(text("after"));
            EXPECT_EQ(*cell.current(), "after");
            other_ran = true;
            co_return;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(seen_after_await, "before");
}

// Handles taken on one thread are dropped on others while every thread keeps reading and one
// publishes: the counts are right (no snapshot freed early or leaked). Run under ThreadSanitizer too.
TEST(SnapshotCell, HandlesCrossThreadsWhileTheCellChanges) {
    Cell cell{text("0")};
    std::weak_ptr<const std::string> first_seen = cell.current();
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    std::vector<std::vector<std::shared_ptr<const std::string>>> taken(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto h = cell.current();
                ASSERT_NE(h, nullptr);
                ASSERT_FALSE(h->empty());
                taken[t].push_back(std::move(h));
                if (taken[t].size() > 64) taken[t].clear();
            }
        });
    std::thread writer([&] {
        for (int i = 1; i <= kRounds; ++i) cell.publish(text(std::to_string(i)));
    });
    writer.join();
    for (auto& th : threads) th.join();
    // Drop the handles on another thread than the one that took them.
    std::thread([&] { taken.clear(); }).join();
    EXPECT_EQ(*cell.current(), std::to_string(kRounds));
    EXPECT_TRUE(first_seen.expired());
}

}  // namespace
}  // namespace taloran_generic::detail
