#include "platform/web/web.hpp"

#include "platform/runtime/context.hpp"
#include "tests/web/http_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <future>
#include <thread>

#include <unistd.h>

namespace web = taloran::web;
namespace json = boost::json;
namespace asio = boost::asio;
using web::awaitable;

namespace {

awaitable<json::value> slow_handler(web::Query<"ms", int> ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(*ms));
    co_await t.async_wait(asio::use_awaitable);
    co_return json::object{{"slept", *ms}};
}

std::unique_ptr<web::App> make_app(std::vector<std::string>* events = nullptr) {
    web::AppOptions o{.title = "T", .openapi_url = std::nullopt};
    if (events)
        o.lifespan = [events](web::App&, web::Continuation serve) -> awaitable<void> {
            events->push_back("startup");
            co_await serve();
            events->push_back("shutdown");
        };
    auto app = std::make_unique<web::App>(std::move(o));
    app->get("/hello", [] { return json::value(json::object{{"message", "hello"}}); });
    app->get("/slow", {}, slow_handler);
    app->post("/echo", {}, [](web::Request& r) { return r.body; });
    app->get("/executor", []() -> awaitable<json::value> {
        auto ex = co_await asio::this_coro::executor;
        const auto* target = ex.target<taloran::rt::context_executor<asio::io_context::executor_type>>();
        const char* at = reinterpret_cast<const char*>(target);
        const char* self = reinterpret_cast<const char*>(&ex);
        co_return json::object{{"wraps_the_loop", target != nullptr},
                               {"in_place", at >= self && at < self + sizeof ex}};
    });
    return app;
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
    auto app = make_app();
    web::Server server(*app, {.port = 0, .threads = 2});
    server.start();
    testhttp::Client c(server.port());
    for (int i = 0; i < 3; ++i) {
        auto r = c.request("GET", "/hello");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"message":"hello"})");
    }
    server.stop();
}

TEST(Server, RequestsRunOnTheLoopsExecutorWrappedOnceWithoutAllocation) {
    auto app = make_app();
    web::Server server(*app, {.port = 0, .threads = 2});
    server.start();
    EXPECT_EQ(testhttp::get(server.port(), "/executor").body, R"({"wraps_the_loop":true,"in_place":true})");
    server.stop();
}

TEST(Server, ProtocolErrorsAreAnsweredAndTheServerGoesOn) {
    auto app = make_app();
    web::Server server(*app, {.port = 0, .threads = 1, .header_limit = 1024, .body_limit = 64});
    server.start();
    struct Case {
        std::string bytes;
        const char* status_line;
    };
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET nohost HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
         "HTTP/1.1 413 Payload Too Large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 40));
        std::string reply = testhttp::Client(server.port()).raw(c.bytes);
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line);
        EXPECT_EQ(testhttp::get(server.port(), "/hello").status, 200) << "still serving";
    }
    server.stop();
}

TEST(Server, SlowClientsAreCutOff) {
    auto app = make_app();
    web::Server server(*app, {.port = 0,
                              .threads = 1,
                              .read_timeout = std::chrono::milliseconds(200),
                              .idle_timeout = std::chrono::milliseconds(200)});
    server.start();
    testhttp::Client c(server.port());
    auto start = std::chrono::steady_clock::now();
    std::string reply = c.raw("GET /hello HTTP/1.1\r\nHost: x\r\n");  // never finishes its header
    EXPECT_EQ(reply, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    server.stop();
}

TEST(Server, GracefulStopFinishesInFlightRequestsAndRunsShutdown) {
    std::vector<std::string> events;
    auto app = make_app(&events);
    web::Server server(*app, {.port = 0, .threads = 2});
    server.start();
    EXPECT_EQ(events, std::vector<std::string>{"startup"});
    testhttp::Client idle(server.port());  // an idle keep-alive connection must not hold up the stop
    auto in_flight =
        std::async(std::launch::async, [&] { return testhttp::get(server.port(), "/slow?ms=300"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    auto r = in_flight.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"slept":300})");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_EQ(events, (std::vector<std::string>{"startup", "shutdown"}));
    EXPECT_THROW(testhttp::get(server.port(), "/hello"), boost::system::system_error);
}

TEST(Server, FailedStartupIsReported) {
    web::App app({.lifespan = [](web::App&, web::Continuation) -> awaitable<void> {
        throw std::runtime_error("no database");
        co_return;
    }});
    web::Server server(app, {.port = 0, .threads = 1});
    EXPECT_THROW(server.start(), std::runtime_error);
}

}  // namespace

namespace {

TEST(Server, SecondSignalStopsAtOnce) {
    std::promise<void> arrived;
    web::App app({.openapi_url = std::nullopt});
    app.get("/hang", [&arrived]() -> awaitable<json::value> {
        arrived.set_value();
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::minutes(5));
        co_await t.async_wait(asio::use_awaitable);
        co_return nullptr;
    });
    std::future<int> in_flight;
    std::chrono::steady_clock::duration took{};
    {
        web::Server server(app, {.port = 0, .threads = 2, .shutdown_timeout = std::chrono::seconds(60)});
        std::promise<unsigned short> port;
        std::thread runner([&] { server.run([&](web::Server& s) { port.set_value(s.port()); }); });
        unsigned short p = port.get_future().get();
        in_flight = std::async(std::launch::async, [p] {
            try {
                return testhttp::get(p, "/hang").status;
            } catch (const std::exception&) {
                return -1;
            }
        });
        arrived.get_future().wait();
        auto start = std::chrono::steady_clock::now();
        ::kill(::getpid(), SIGTERM);  // a clean stop would wait for the hanging request
        ::kill(::getpid(), SIGINT);
        runner.join();
        took = std::chrono::steady_clock::now() - start;
    }
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(in_flight.get(), -1) << "the request in flight is cut off";
}

}  // namespace
