/*
 * Tests AsyncEnforcer on Boost.Asio coroutines over an in-memory AsyncAdapter. MemoryStore keeps
 * its rows under a mutex, suspends on a short timer before every operation so that concurrent
 * coroutines interleave, and throws from each operation while its fail flag is set. run() drives
 * one awaitable to completion on an io_context and hands back its value, or rethrows what it
 * threw, through a future. The tests cover write-through with auto-save, storage failures that
 * leave memory unchanged, a wrapped FileAdapter, construction errors and writers racing on several
 * loops.
 */
#include "platform/policy/async/async_enforcer.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

using namespace policy_test;
using pol::AsyncEnforcer;
using pol::Rule;
namespace asio = boost::asio;

namespace {

// Storage in memory that can be told to fail, and that yields to the loop inside every write so that
// concurrent callers really interleave.
class MemoryStore final : public pol::AsyncAdapter {
  public:
    // The pause comes before the failure check, so a failure is raised only after the caller has
    // already suspended once.
    asio::awaitable<std::vector<Rule>> load_policy() override {
        co_await pause();
        check();
        std::lock_guard l(m);
        co_return rows;
    }
    asio::awaitable<void> save_policy(std::vector<Rule> r) override {
        co_await pause();
        check();
        std::lock_guard l(m);
        rows = std::move(r);
        ++saves;
    }
    asio::awaitable<void> add_policy(Rule r) override {
        co_await pause();
        check();
        std::lock_guard l(m);
        rows.push_back(std::move(r));
    }
    asio::awaitable<void> remove_policy(Rule r) override {
        co_await pause();
        check();
        std::lock_guard l(m);
        rows.erase(std::find(rows.begin(), rows.end(), r));
    }
    std::vector<Rule> snapshot() {
        std::lock_guard l(m);
        return rows;
    }

    // Read by check() inside coroutines, which run on loop threads in the last test, hence atomic.
    std::atomic<bool> fail{false};
    std::atomic<int> saves{0};

  private:
    static asio::awaitable<void> pause() {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50));
        co_await t.async_wait(asio::use_awaitable);
    }
    void check() {
        if (fail) throw std::runtime_error("storage is down");
    }
    std::mutex m;
    std::vector<Rule> rows;
};

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> a) {
    // The future rethrows an exception raised inside the coroutine, which is how EXPECT_THROW sees
    // storage errors.
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    // An io_context whose run() has returned stays stopped; without restart() a second run()
    // returns at once and f.get() would block.
    io.restart();
    io.run();
    return f.get();
}

fs::path rbac_model() {
    return cases_dir() / "rbac/model.conf";
}

}  // namespace

TEST(AsyncEnforcer, AutoSaveWritesEachChangeThroughAndSaveReplacesAll) {
    asio::io_context io;
    auto store = std::make_shared<MemoryStore>();
    AsyncEnforcer e(rbac_model(), store);
    e.enable_auto_save(true);
    EXPECT_TRUE(run(io, e.add_policy("role::admin", "note", "read")));
    // Adding a row that is already present reports false.
    EXPECT_FALSE(run(io, e.add_policy("role::admin", "note", "read")));
    EXPECT_TRUE(run(io, e.add_grouping_policy("user::a", "role::admin")));
    // Storage holds each row in the order it was added, showing every change went straight
    // through.
    EXPECT_EQ(store->snapshot(),
              (std::vector<Rule>{{"p", {"role::admin", "note", "read"}}, {"g", {"user::a", "role::admin"}}}));
    EXPECT_TRUE(e.enforce("user::a", "note", "read"));

    EXPECT_TRUE(run(io, e.remove_grouping_policy("user::a", "role::admin")));
    EXPECT_FALSE(run(io, e.remove_grouping_policy("user::a", "role::admin")));
    // Only the p row remains after the grouping row was removed.
    EXPECT_EQ(store->snapshot().size(), 1u);
    EXPECT_FALSE(e.enforce("user::a", "note", "read"));

    // Clearing touches memory only; saving then empties storage.
    e.clear_policy();
    EXPECT_EQ(store->snapshot().size(), 1u);
    run(io, e.save_policy());
    EXPECT_TRUE(store->snapshot().empty());

    e.enable_auto_save(false);
    EXPECT_TRUE(run(io, e.add_policy("role::b", "x", "y")));
    EXPECT_TRUE(store->snapshot().empty()) << "auto-save is off";
}

TEST(AsyncEnforcer, FailedStorageChangesNothing) {
    asio::io_context io;
    auto store = std::make_shared<MemoryStore>();
    AsyncEnforcer e(rbac_model(), store);
    e.enable_auto_save(true);
    run(io, e.add_policy("role::admin", "note", "read"));
    run(io, e.add_grouping_policy("user::a", "role::admin"));

    store->fail = true;
    // The storage error reaches the caller, and the next line expects the in-memory policy not to
    // have gained the row.
    EXPECT_THROW(run(io, e.add_policy("role::admin", "note", "write")), std::runtime_error);
    EXPECT_FALSE(e.has_policy({"role::admin", "note", "write"}));
    EXPECT_THROW(run(io, e.remove_grouping_policy("user::a", "role::admin")), std::runtime_error);
    EXPECT_TRUE(e.enforce("user::a", "note", "read"));
    EXPECT_THROW(run(io, e.load_policy()), std::runtime_error);
    // Size 1 means memory still holds the row added before the storage failure.
    EXPECT_EQ(e.get_policy().size(), 1u) << "a failed load keeps the policy";

    store->fail = false;
    // Two values for a three-field p row are refused with PolicyError; storage still holds its two
    // earlier rows.
    EXPECT_THROW(run(io, e.add_policy(std::vector<std::string>{"too", "short"})), pol::PolicyError);
    EXPECT_EQ(store->snapshot().size(), 2u);
}

TEST(AsyncEnforcer, LoadsFromAFileAndAnswersImplicitRoles) {
    TempDir tmp;
    fs::copy_file(cases_dir() / "rbac/policy.csv", tmp / "policy.csv");
    auto file = std::make_shared<pol::FileAdapter>(tmp / "policy.csv");
    // make_async_adapter wraps the synchronous FileAdapter so the async enforcer can use it.
    AsyncEnforcer e(rbac_model(), pol::make_async_adapter(file));
    e.enable_auto_save(true);
    asio::io_context io;
    run(io, e.load_policy());
    EXPECT_TRUE(e.enforce("user::alice", "note", "read"));
    // Roles reached through chains are included; the order is not fixed, so it is sorted before
    // comparing.
    auto roles = run(io, e.get_implicit_roles_for_user("user::alice"));
    std::sort(roles.begin(), roles.end());
    EXPECT_EQ(roles, (std::vector<std::string>{"role::admin", "role::editor", "role::reader"}));

    run(io, e.add_grouping_policy("user::zoe", "role::reader"));
    // A second enforcer reading the same file sees user::zoe, so the auto-saved row reached the
    // file.
    AsyncEnforcer again(rbac_model(), pol::make_async_adapter(file));
    run(io, again.load_policy());
    EXPECT_TRUE(again.enforce("user::zoe", "note", "read"));
    EXPECT_EQ(again.get_policy(), e.get_policy());
}

TEST(AsyncEnforcer, MissingModelFileFailsConstruction) {
    // Construction already reads the model, so a missing path fails here even with no adapter.
    EXPECT_THROW(AsyncEnforcer({.model = "/nonexistent/casbin/model.conf", .adapter = nullptr}),
                 pol::PolicyError);
}

// Several event loops on their own threads add rows at once, some of them the same rows: storage
// ends up with each row exactly once, and decisions keep working meanwhile.
TEST(AsyncEnforcer, WritersOnSeveralLoopsAreSerialised) {
    auto store = std::make_shared<MemoryStore>();
    AsyncEnforcer e(rbac_model(), store);
    e.enable_auto_save(true);
    // Seeded through core(), so these rows never reach storage and the store ends up holding only
    // the rows added below.
    e.core().add_grouping_policy({"user::s", "role::s"});
    e.core().add_policy({"role::s", "note", "read"});

    constexpr int kLoops = 4, kRows = 60;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<std::thread> threads;
    std::atomic<int> added{0}, wrong{0};
    // Every loop adds the same kRows rows, so across all loops exactly one add per row may report
    // true and added must equal kRows.
    for (int l = 0; l < kLoops; ++l) {
        loops.push_back(std::make_unique<asio::io_context>());
        // The coroutine captures by reference; e, added and wrong stay alive because every thread
        // is joined before the test returns.
        asio::co_spawn(
            *loops.back(),
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < kRows; ++i) {
                    std::vector<std::string> row{"role::r" + std::to_string(i), "obj", "act"};
                    if (co_await e.add_policy(std::move(row))) ++added;
                    if (!e.enforce("user::s", "note", "read")) ++wrong;
                }
            },
            asio::detached);
    }
    // One thread per loop, so adds from different loops really run at once.
    for (auto& io : loops) threads.emplace_back([&io] { io->run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(added.load(), kRows);
    EXPECT_EQ(wrong.load(), 0);
    auto rows = store->snapshot();
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kRows));
    // All rows share ptype p, so ordering by values is enough to put duplicates next to each
    // other.
    std::sort(rows.begin(), rows.end(), [](const Rule& a, const Rule& b) { return a.values < b.values; });
    // adjacent_find returns end only when no two neighbours are equal, meaning each row is stored
    // once.
    EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end());
}
