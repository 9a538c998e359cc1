/*
 * Runs web::Server end to end over loopback. Most tests build an App with make_app, start a Server
 * on a port the system picks (0), talk to it through testhttp clients or raw sockets, and stop it.
 * Together they cover keep-alive, the executor requests run on, protocol errors, slow clients,
 * graceful and signal-driven stops, bind failures, running out of descriptors and a failed
 * start-up. slow_entered is the only state a test shares with a handler: the test stores a promise
 * there, and the slow handler fulfils it.
 */
#include "platform/web/web.hpp"

#include "platform/runtime/context.hpp"
#include "tests/core/stderr_capture.hpp"
#include "tests/web/http_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace web = taloran::web;
namespace json = boost::json;
namespace asio = boost::asio;
using web::awaitable;

namespace {

// Told when the slow request's handler has begun (set by the one test that waits for it).
std::atomic<std::promise<void>*> slow_entered{nullptr};

// exchange(nullptr) takes the promise and clears the slot in one step, so only the first slow
// request after it is stored signals, and set_value never runs twice. The timer waits `ms` ms
// without blocking the loop thread; ms=300 answers {"slept":300}.
awaitable<json::value> slow_handler(web::Query<"ms", int> ms) {
    if (auto* entered = slow_entered.exchange(nullptr)) entered->set_value();
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(*ms));
    co_await t.async_wait(asio::use_awaitable);
    co_return json::object{{"slept", *ms}};
}

// With `events`, the lifespan records "startup" before serve() and "shutdown" after serve()
// returns, so a test sees both ends of the server's run.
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
    // The answer reports whether the coroutine's executor is a context_executor over the
    // io_context executor. It also reports whether that object sits inside the executor's own
    // bytes, which means it was not allocated elsewhere.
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

// Three requests on one Client share one connection, and each must succeed.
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
    // With these limits, a 4000-byte field gives 431 and a 100-byte body gives 413.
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
        // Each case uses a fresh connection. After each refusal, a new GET must still get 200.
        std::string reply = testhttp::Client(server.port()).raw(c.bytes);
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line);
        EXPECT_EQ(testhttp::get(server.port(), "/hello").status, 200) << "still serving";
    }
    server.stop();
}

// The header never gets its blank line, so no answer is due. Both timeouts are 200 ms; raw()
// returns when the server closes, with nothing read, well under 5 s.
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

// In order: start (records "startup"), open an idle connection, arm slow_entered, send
// /slow?ms=300 from another thread, wait until its handler runs, then stop. The stop must return
// within 5 s. The request in flight must complete with its body and Connection: close, "shutdown"
// must be recorded, and a new connection must be refused.
TEST(Server, GracefulStopFinishesInFlightRequestsAndRunsShutdown) {
    std::vector<std::string> events;
    auto app = make_app(&events);
    web::Server server(*app, {.port = 0, .threads = 2});
    server.start();
    EXPECT_EQ(events, std::vector<std::string>{"startup"});
    testhttp::Client idle(server.port());  // an idle keep-alive connection must not hold up the stop
    std::promise<void> entered;
    slow_entered = &entered;
    auto in_flight =
        std::async(std::launch::async, [&] { return testhttp::get(server.port(), "/slow?ms=300"); });
    entered.get_future().wait();  // in flight: its handler runs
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

TEST(Server, AnAddressThatCannotBeTakenNamesThePartToChange) {
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});  // listening
    const std::uint16_t taken = holder.local_endpoint().port();
    struct Case {
        std::string host;
        std::uint16_t port;
        web::BindError::Part part;
    };
    const Case cases[] = {
        {"127.0.0.1", taken, web::BindError::Part::port},
        {"192.0.2.1", 0, web::BindError::Part::host},  // a documentation address: not this machine's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::vector<std::string> events;
        auto app = make_app(&events);
        web::Server server(*app, {.host = c.host, .port = c.port, .threads = 1});
        try {
            server.start();
            ADD_FAILURE() << "started";
        } catch (const web::BindError& e) {
            EXPECT_EQ(e.part(), c.part);
            EXPECT_EQ(e.host(), c.host);
            EXPECT_EQ(e.port(), c.port);
            std::string what = e.what();
            EXPECT_TRUE(what.starts_with("cannot listen on " + c.host + ":" + std::to_string(c.port) + ": "))
                << what;
            EXPECT_EQ(what.find('['), std::string::npos) << "no call site of the library: " << what;
        }
        EXPECT_TRUE(events.empty()) << "the start-up does not run";
    }
    // The address is free again: the same server object starts.
    holder.close();
    auto app = make_app();
    // With the holder closed, binding `taken` succeeds.
    web::Server server(*app, {.port = taken, .threads = 1});
    server.start();
    EXPECT_EQ(testhttp::get(taken, "/hello").status, 200);
}

// Out of descriptors, the server cannot take a waiting connection: it says so once, waits, and takes it
// once descriptors are free again.
TEST(Server, AcceptingOutlivesRunningOutOfDescriptors) {
    auto app = make_app();
    web::Server server(*app, {.port = 0, .threads = 1});
    server.start();
    // The connection is made with a socket opened beforehand: connecting takes no descriptor.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    taloran_core::testing::StderrCapture captured;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    {
        rlimit low = saved;
        // The soft limit is capped at 4096 so that filling the table takes at most that many dup
        // calls. dup then runs until EMFILE, leaving no descriptor free for the server's accept.
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
    }
    // The connect uses the already open socket. The connection waits in the listen queue while
    // accept fails.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string refused = "cannot accept a connection (Too many open files); retrying";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls the captured stderr for up to 10 s.
    while (captured.text().find(refused) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();  // waits for the server's own report, not for a guessed time
    // Freeing the descriptors and restoring the limit lets the server's next accept succeed.
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_NE(captured.text().find(refused), std::string::npos) << captured.text();

    const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[1024];
    // Reads until the server closes, which Connection: close makes it do after one answer.
    for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    ::close(client);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    captured.restore();
    std::string log = captured.text();
    std::string prefix = "127.0.0.1:" + std::to_string(server.port()) + ": ";
    auto count = [&log](const std::string& text) {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    // Both lines carry the listening address as a prefix. The refusal is reported once for the
    // whole run of failures, and the recovery once.
    EXPECT_EQ(count(prefix + refused), 1u) << "told once per run of failures: " << log;
    EXPECT_EQ(count(prefix + "accepting connections again"), 1u) << log;
    server.stop();
}

TEST(Server, FailedStartupIsReported) {
    // The lifespan throws before it ever calls serve; co_return makes it a coroutine. start() must
    // pass the exception on.
    web::App app({.lifespan = [](web::App&, web::Continuation) -> awaitable<void> {
        throw std::runtime_error("no database");
        co_return;
    }});
    web::Server server(app, {.port = 0, .threads = 1});
    EXPECT_THROW(server.start(), std::runtime_error);
}

}  // namespace

namespace {

// /hang waits 5 minutes and the shutdown timeout is 60 s, so only an immediate stop can end within
// 5 s. SIGTERM starts the stop and SIGINT follows at once. The request in flight must then fail,
// which the async task turns into -1.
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
        // run() blocks, so it runs on its own thread. Its callback hands over the port once the
        // server is listening.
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
