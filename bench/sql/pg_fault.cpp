// A PostgreSQL server restarted under load: committed inserts from four event loops while the server is
// restarted by the given commands (each must return once the server accepts connections again: pg_ctl
// restart -w). Reports the rows attempted, confirmed (their commit returned), and found in the table
// afterwards; a confirmed row that is missing is a lost write. Sessions that fail are counted by when
// they started: while a restart ran (expected), or after the server was back (the target is none).
//
//   pg_fault URL SECONDS RESTART_COMMAND...
#include "platform/runtime/loop.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sql = taloran::sql;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Four loops of eight tasks make 32 concurrent sessions against a pool of 16 connections.
constexpr int kLoops = 4;
constexpr int kTasksPerLoop = 8;

struct Outage {
    // down is taken just before the restart command runs and back just after it returns.
    Clock::time_point down, back;
};

// Shared by every loop thread; each field is touched only under mu, through record.
struct Tally {
    std::mutex mu;
    std::vector<std::int64_t> confirmed;
    std::vector<Clock::time_point> failed_starts;
    std::map<std::string, int> errors;
};

// Successes record their id. Failures record their start time and bump a count keyed by the first
// 90 characters of the error, so messages that differ only after that are merged.
void record(Tally& tally, bool ok, std::int64_t id, Clock::time_point started, const std::string& error) {
    std::lock_guard lk(tally.mu);
    if (ok) {
        tally.confirmed.push_back(id);
    } else {
        tally.failed_starts.push_back(started);
        ++tally.errors[error.substr(0, 90)];
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Only the URL and duration are required; with no restart commands the run measures inserts
    // without any outage.
    if (argc < 3) {
        fmt::print(stderr, "usage: pg_fault URL SECONDS RESTART_COMMAND...\n");
        return 2;
    }
    std::string url = argv[1];
    auto seconds = std::chrono::seconds(std::atoi(argv[2]));
    std::vector<std::string> restarts(argv + 3, argv + argc);

    sql::Engine engine =
        sql::create_async_engine(url, {.pool_size = 16, .connect_timeout = std::chrono::seconds(5)});
    sql::async_sessionmaker maker({.bind = engine});
    // Recreates the table empty, so the final count holds only this run's rows.
    taloran::rt::run_sync([&]() -> asio::awaitable<void> {
        auto s = maker();
        co_await s->execute("DROP TABLE IF EXISTS fault_rows");
        co_await s->execute("CREATE TABLE fault_rows (id bigint PRIMARY KEY, loop int NOT NULL)");
        co_await s->commit();
        co_await s->close();
    }());

    // Shared by all threads. The pre-increment hands out ids from 1, each attempt gets a distinct
    // id, and retries never reuse a primary key.
    std::atomic<std::int64_t> next_id{0};
    std::atomic<bool> stop{false};
    Tally tally;
    std::vector<Outage> outages;
    std::mutex outage_mu;

    std::vector<std::thread> loops;
    for (int l = 0; l < kLoops; ++l) {
        loops.emplace_back([&, l] {
            // Each thread owns its io_context and runs eight coroutines on it. Tally, next_id and
            // maker are shared across threads.
            asio::io_context io;
            for (int t = 0; t < kTasksPerLoop; ++t) {
                asio::co_spawn(
                    io,
                    [&, l]() -> asio::awaitable<void> {
                        // Checked once per attempt, so an attempt in flight finishes before its
                        // coroutine exits; io.run returns once all eight have exited.
                        while (!stop.load()) {
                            std::int64_t id = ++next_id;
                            auto started = Clock::now();
                            bool ok = false;
                            std::string error;
                            try {
                                auto s = maker();
                                // The inner try catches insert and commit errors; the outer one
                                // catches a failure to create the session.
                                try {
                                    sql::Params row{id, l};
                                    co_await s->execute("INSERT INTO fault_rows (id, loop) VALUES (?, ?)",
                                                        std::move(row));
                                    co_await s->commit();
                                    // A row counts as confirmed only once its commit has returned.
                                    ok = true;
                                } catch (const std::exception& e) {
                                    error = e.what();
                                }
                                try {
                                    // Errors from closing are ignored, so they neither mark a
                                    // committed row as failed nor stop the loop.
                                    co_await s->close();
                                } catch (const std::exception&) {
                                }
                            } catch (const std::exception& e) {
                                error = e.what();
                            }
                            record(tally, ok, id, started, error);
                            if (!ok) {
                                // A failed session backs off briefly, as a client would.
                                asio::steady_timer pause(co_await asio::this_coro::executor,
                                                         std::chrono::milliseconds(20));
                                co_await pause.async_wait(asio::use_awaitable);
                            }
                        }
                    },
                    asio::detached);
            }
            io.run();
        });
    }

    auto start = Clock::now();
    // With 60 seconds and two commands the slice is 20 s. Each sleep starts after the previous
    // restart returned, so the restarts drift later by the time each one takes.
    auto slice = seconds / static_cast<int>(restarts.size() + 1);
    for (auto& cmd : restarts) {
        std::this_thread::sleep_for(slice);
        Outage o;
        o.down = Clock::now();
        // std::system blocks until the command exits, so back marks when the server accepts
        // connections again.
        int rc = std::system(cmd.c_str());
        o.back = Clock::now();
        fmt::print("restart ({}): {} ms, exit {}\n", cmd,
                   std::chrono::duration_cast<std::chrono::milliseconds>(o.back - o.down).count(), rc);
        std::lock_guard lk(outage_mu);
        outages.push_back(o);
    }
    // If the restarts overran the duration, this returns at once.
    std::this_thread::sleep_until(start + seconds);
    // Setting stop lets each coroutine finish its current attempt; join then waits for all four
    // loops.
    stop = true;
    for (auto& t : loops) t.join();

    std::set<std::int64_t> found;
    // Reads every id that actually reached the table after the load has stopped.
    taloran::rt::run_sync([&]() -> asio::awaitable<void> {
        auto s = maker();
        auto r = co_await s->execute("SELECT id FROM fault_rows");
        for (auto& row : r.all()) found.insert(row[0].as_int());
        co_await s->close();
    }());
    engine.close();

    std::size_t lost = 0;
    // A confirmed id that is absent from the table is counted as a lost write.
    for (auto id : tally.confirmed)
        if (!found.count(id)) ++lost;
    std::size_t during = 0, after_back = 0;
    // Each failure is placed by its start time: inside an outage (widened one second back) or
    // while the server was up.
    for (auto t : tally.failed_starts) {
        bool in_outage = false;
        // A session in flight when the server went down fails with it: one second before the stop
        // counts as part of the outage.
        for (auto& o : outages)
            if (t >= o.down - std::chrono::seconds(1) && t < o.back) in_outage = true;
        (in_outage ? during : after_back)++;
    }
    fmt::print("attempted {}  confirmed {}  found {}  lost {}\n", next_id.load(), tally.confirmed.size(),
               found.size(), lost);
    fmt::print(
        "failed sessions: {} started during a restart (or in flight when it began), {} started while the "
        "server was up\n",
        during, after_back);
    for (auto& [msg, n] : tally.errors) fmt::print("  {:6} x {}\n", n, msg);
    // Exits 0 only when no confirmed write was lost and no session failed while the server was up.
    return lost == 0 && after_back == 0 ? 0 : 1;
}
