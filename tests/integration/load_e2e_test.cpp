// The demo under load, end to end through the demo program and real HTTP clients: what slow requests
// (a registration hashes its password for about a tenth of a second) must not take from the others. The
// faults these catch cost two orders of magnitude (a loop held by hashes answers a few requests a second,
// a writer stuck behind another waits out the busy timeout), so the margins are wide; the suite runs
// alone, since beside the whole test suite it would measure the machine rather than the server.
#include "tests/integration/demo_process.hpp"
#include "tests/web/http_client.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace json = boost::json;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using namespace std::chrono_literals;

std::string credentials(const std::string& username, const std::string& password) {
    return json::serialize(json::object{{"username", username}, {"password", password}});
}

// Clients that do nothing but register new users, each on a connection of its own, until stopped.
class Registrations {
  public:
    Registrations(unsigned short port, int clients, const std::string& prefix) {
        for (int c = 0; c < clients; ++c)
            threads_.emplace_back([this, port, name = prefix + std::to_string(c) + "_"] { run(port, name); });
    }
    ~Registrations() { stop(); }

    // Waits until `n` registrations were answered 200 (false after 30 seconds).
    bool wait_for(int n) const {
        const auto until = Clock::now() + 30s;
        while (done_.load() < n && Clock::now() < until) std::this_thread::sleep_for(5ms);
        return done_.load() >= n;
    }
    void stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    int done() const { return done_.load(); }
    // What went wrong, one line per fault; empty when every registration passed.
    std::vector<std::string> faults() const {
        std::lock_guard lock(mutex_);
        return faults_;
    }

  private:
    void run(unsigned short port, const std::string& name) {
        try {
            testhttp::Client client(port);
            for (int i = 0; !stop_; ++i) {
                auto r = client.request("POST", "/auth/register",
                                        credentials(name + std::to_string(i), "load-pass-1"));
                if (r.status == 200)
                    ++done_;
                else
                    fault(std::to_string(r.status) + " " + r.body);
            }
        } catch (const std::exception& e) {
            fault(e.what());
        }
    }
    void fault(std::string what) {
        std::lock_guard lock(mutex_);
        faults_.push_back(std::move(what));
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> done_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> faults_;
    std::vector<std::thread> threads_;
};

// "GET /hello", one request after another on one connection, for `span`.
struct Sample {
    double rate = 0;  // answers per second
    double p99 = 0;   // milliseconds
    std::size_t count = 0;
    int failed = 0;
};

Sample hello_for(unsigned short port, Clock::duration span) {
    testhttp::Client client(port);
    std::vector<double> latencies;
    Sample s;
    const auto start = Clock::now();
    while (Clock::now() - start < span) {
        const auto sent = Clock::now();
        if (client.request("GET", "/hello").status != 200) ++s.failed;
        latencies.push_back(Millis(Clock::now() - sent).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    s.count = latencies.size();
    s.rate = static_cast<double>(s.count) / seconds;
    if (!latencies.empty())
        s.p99 = latencies[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(s.count))) - 1];
    return s;
}

// Writes `copies` users named "grantee_<client>_<n>" (client 0-7) into the SQLite users table
// `auth_db`, each a copy of the user `model` but for its name.
void copy_user(const std::filesystem::path& auth_db, const std::string& model, int copies) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(auth_db.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    std::string columns;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT group_concat(name, ', ') FROM pragma_table_info('t_auth_user') "
                       "WHERE name NOT IN ('id', 'username')",
                       -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) columns = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    const std::string insert =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
        std::to_string(copies) + ") INSERT INTO t_auth_user (username, " + columns +
        ") SELECT 'grantee_' || (i % 8) || '_' || (i / 8), " + columns +
        " FROM n, t_auth_user WHERE username = '" + model + "'";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

class Load : public ::testing::Test {
  protected:
    // The demo with `workers` event loops.
    const e2e::DemoProcess& start(int workers) {
        // The token key and the administrators' password come from the file alone (an empty variable
        // counts as none).
        demo = std::make_unique<e2e::DemoProcess>(
            e2e::DemoOptions{.config_dir = config.path(),
                             .data = &data,
                             .env = {{"TALORAN_JWT_SECRET", ""},
                                     {"TALORAN_DEFAULT_ADMIN_PASSWORD", ""},
                                     {"TALORAN_WORKERS", std::to_string(workers)}}});
        EXPECT_NE(demo->port(), 0) << "the demo did not start:\n" << demo->log();
        return *demo;
    }

    e2e::ConfigDir config{e2e::kDemoAppYaml};
    e2e::DataDir data;
    std::unique_ptr<e2e::DemoProcess> demo;
};

TEST_F(Load, HelloKeepsItsPaceBesideRegistrations) {
    // One event loop: every connection shares it with the registrations (with more, which loop a
    // connection lands on is chance, and the hellos could be served by one that no registration uses).
    const unsigned short port = start(1).port();
    ASSERT_NE(port, 0);
    hello_for(port, 200ms);  // the connection paths warmed up
    const Sample quiet = hello_for(port, 2s);
    ASSERT_EQ(quiet.failed, 0);

    Registrations registering(port, 8, "pace_");
    ASSERT_TRUE(registering.wait_for(8)) << demo->log();
    const Sample loaded = hello_for(port, 2s);
    const int registered = registering.done();
    registering.stop();

    EXPECT_EQ(registering.faults(), std::vector<std::string>{});
    EXPECT_GT(registered, 8);
    EXPECT_EQ(loaded.failed, 0);
    EXPECT_LT(loaded.p99, 25.0) << loaded.count << " answers; quiet p99: " << quiet.p99 << " ms";
    EXPECT_GE(loaded.rate, quiet.rate / 5)
        << "quiet: " << quiet.rate << "/s, beside registrations: " << loaded.rate << "/s";
}

// Grants write through the policy store's own connection on "Auth", registrations through sessions on the
// same file; neither may leave the other waiting for the write lock until the busy timeout.
TEST_F(Load, EveryGrantIsAnsweredWithinASecondBesideRegistrations) {
    const unsigned short port = start(2).port();
    ASSERT_NE(port, 0);
    auto login =
        testhttp::Client(port).request("POST", "/auth/login", credentials("admin", "e2e-admin-password"));
    ASSERT_EQ(login.status, 200) << login.body << demo->log();
    const std::string admin(login.json().at("data").at("access_token").as_string());

    // Each grant must be a new binding (one that exists already writes nothing), so there are thousands
    // of grantees: copies of one registered user, written straight into the users table (registering
    // them would take minutes of hashing). Eight clients grant each of three roles to their own grantees,
    // one grant after another, so that the grants' writers fill the pool while registrations commit.
    constexpr int kClients = 8;
    constexpr int kUsers = 250;
    const char* const roles[] = {"viewer", "editor", "admin"};
    auto grantee = [](int client, int user) {
        return "grantee_" + std::to_string(client) + "_" + std::to_string(user);
    };
    auto model = testhttp::Client(port).request("POST", "/auth/register",
                                                credentials("grantee_model", "grantee-pass-1"));
    ASSERT_EQ(model.status, 200) << model.body;
    copy_user(data.path() / "auth.db", "grantee_model", kClients * kUsers);

    Registrations registering(port, 8, "beside_grants_");
    ASSERT_TRUE(registering.wait_for(8)) << demo->log();
    const int registered_before = registering.done();
    std::mutex mutex;
    std::vector<std::string> slow;  // grants not answered 200 within a second
    double worst = 0;
    // Long enough for several registrations to commit among the grants.
    const auto grants_end = Clock::now() + 3s;
    std::vector<std::thread> granting;
    for (int c = 0; c < kClients; ++c)
        granting.emplace_back([&, c] {
            try {
                testhttp::Client client(port);
                for (int u = 0; u < kUsers && Clock::now() < grants_end; ++u)
                    for (const char* role : roles) {
                        const auto sent = Clock::now();
                        auto r = client.request(
                            "POST", "/api/roles",
                            json::serialize(json::object{{"username", grantee(c, u)}, {"role", role}}),
                            {{"authorization", "Bearer " + admin}});
                        const double took = Millis(Clock::now() - sent).count();
                        {
                            std::lock_guard lock(mutex);
                            worst = std::max(worst, took);
                            if (r.status != 200 || took >= 1000)
                                slow.push_back(grantee(c, u) + " " + role + ": " + std::to_string(r.status) +
                                               " after " + std::to_string(static_cast<int>(took)) + " ms " +
                                               r.body);
                        }
                    }
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex);
                slow.push_back(e.what());
            }
        });
    for (auto& t : granting) t.join();
    const int registered = registering.done() - registered_before;
    registering.stop();

    EXPECT_EQ(slow, std::vector<std::string>{}) << "slowest grant: " << worst << " ms";
    EXPECT_EQ(registering.faults(), std::vector<std::string>{});
    EXPECT_GT(registered, 0) << "no registration was answered while the grants ran";
}

}  // namespace
