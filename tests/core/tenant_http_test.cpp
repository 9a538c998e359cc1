// The request context over real HTTP: concurrent requests on one event loop and on several each keep
// their own user and tenant, and a request that stores nothing gets the 401.
#include "core/tools/tenantgate.hpp"

#include "platform/web/web.hpp"
#include "tests/web/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace taloran_core {
namespace {

namespace web = taloran::web;
namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using web::awaitable;

// Holds every request of a round between storing its user and reading it back, until all have stored.
struct Meeting {
    // Atomic because, on the four-loop server, requests bump it from different threads.
    std::atomic<int> arrived{0};
    int expected = 0;
};
// Shared by every request of a round; each test resets it before sending its requests.
Meeting meeting;

// Function-local statics build the registry and model once and hand out the same model on every
// call.
const taloran::sql::Model& orders() {
    static taloran::sql::Registry registry;
    static taloran::sql::Model model = registry.declare(
        taloran::sql::TableModel("t_order")
            .add_column({.name = "id", .type = taloran::sql::types::Integer(), .primary_key = true})
            .add_column({.name = "tenant_id", .type = taloran::sql::types::Integer()}));
    return model;
}

awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Stores this request's user and tenant, then waits, polling every 1 ms for up to 10 s, until all
// eight requests have stored theirs. If the context were shared, a later store would overwrite
// this one before it is read back below.
awaitable<json::value> whoami(web::Query<"user", std::string> user, web::Query<"tenant", int> tenant) {
    TenantManager::set_from_token({.username = *user, .tenant_id = *tenant, .tenant_enabled = true});
    const std::size_t thread_at_store = std::hash<std::thread::id>{}(std::this_thread::get_id());
    ++meeting.arrived;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         meeting.arrived < meeting.expected && std::chrono::steady_clock::now() < deadline;)
        co_await pause(1ms);
    // One more pause after the meeting, so every other request gets a chance to run between this
    // request's store and its read.
    co_await pause(1ms);
    TenantUserInfo u = get_userctx();
    // The guard reads the same context: the filter names this request's tenant.
    std::string where = TenantManager::get_tenant_condition({.db_model = orders()})->to_string();
    co_return json::object{{"username", u.username.value_or("")},
                           {"tenant_id", u.tenant_id.value_or(-1)},
                           {"where", where},
                           {"thread", thread_at_store},
                           {"all_arrived", meeting.arrived.load() >= meeting.expected}};
}

awaitable<json::value> nobody() {
    TenantUserInfo u = get_userctx();  // nothing stored: the 401
    co_return json::value(u.username.value_or(""));
}

std::unique_ptr<web::App> make_app() {
    // Registers only the two routes the test calls, with the OpenAPI endpoint turned off.
    auto app = std::make_unique<web::App>(web::AppOptions{.title = "tenant", .openapi_url = std::nullopt});
    app->get("/whoami", {}, whoami);
    app->get("/nobody", {}, nobody);
    return app;
}

const std::string detail_401 =
    R"json({"detail":"多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)"})json";

struct Loops {
    const char* name;
    unsigned threads;
};
void PrintTo(const Loops& l, std::ostream* os) {
    *os << l.name;
}

class TenantHttpTest : public ::testing::TestWithParam<Loops> {};

TEST_P(TenantHttpTest, ConcurrentRequestsNeverSeeEachOthersContext) {
    auto app = make_app();
    // Port 0 lets the server pick a free port. The parameter sets how many event-loop threads
    // serve the requests.
    web::Server server(*app, {.port = 0, .threads = GetParam().threads});
    server.start();

    constexpr int kRequests = 8;
    meeting.arrived = 0;
    meeting.expected = kRequests;
    std::vector<std::future<testhttp::Reply>> replies;
    for (int i = 0; i < kRequests; ++i)
        replies.push_back(std::async(std::launch::async, [&, i] {
            return testhttp::get(server.port(), fmt::format("/whoami?user=user{}&tenant={}", i, 100 + i));
        }));

    std::set<std::uint64_t> threads;
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(i);
        testhttp::Reply r = replies[i].get();
        ASSERT_EQ(r.status, 200) << r.body;
        json::object body = r.json().as_object();
        EXPECT_EQ(body.at("username"), json::value(fmt::format("user{}", i)));
        EXPECT_EQ(body.at("tenant_id"), json::value(100 + i));
        // The tenant filter built by the guard must equal tenant_id == 100 + i, so the guard read
        // the same context as get_userctx.
        EXPECT_EQ(body.at("where").as_string(), (orders()->c("tenant_id") == 100 + i).to_string());
        EXPECT_TRUE(body.at("all_arrived").as_bool()) << "the requests did not overlap";
        threads.insert(body.at("thread").to_number<std::uint64_t>());
    }
    // With one loop every request stored on the same thread; with four, more than one thread must
    // appear, or the test never ran across loops.
    if (GetParam().threads == 1)
        EXPECT_EQ(threads.size(), 1u);
    else
        EXPECT_GT(threads.size(), 1u) << "the requests ran on one loop only";

    // A request that stores nothing sees nothing of the requests before it, even on the same connection.
    testhttp::Client c(server.port());
    EXPECT_EQ(c.request("GET", "/whoami?user=first&tenant=1").status, 200);
    // Sent on the same connection right after a request that stored a user, so any context left
    // over from that request would show up here instead of the 401.
    testhttp::Reply r = c.request("GET", "/nobody");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, detail_401);
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(Loops, TenantHttpTest,
                         ::testing::Values(Loops{"one_loop", 1}, Loops{"four_loops", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace taloran_core
