// The connection pool: waiting for a connection, connections of a server that went away, refused
// connections.
#include "platform/sql/sql.hpp"
#include "tests/sql/session_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace taloran_sql_tests {
namespace {

class PoolTest : public SessionFixture {};

TEST_P(PoolTest, WaitingForAPooledConnectionEndsWithItsTaskOrItsTimeLimit) {
    sql::Engine one =
        GetParam().name == "postgres"
            ? sql::create_async_engine(std::getenv("TALORAN_TEST_PG_URL"),
                                       {.pool_size = 1, .pool_timeout = std::chrono::milliseconds(50)})
            // Reads that a loop's own connection answers take no pooled connection: off here.
            : sql::create_async_engine("sqlite:///" + (dir_ / "test.db").string(),
                                       {.pool_size = 1,
                                        .sqlite_loop_reads = false,
                                        .pool_timeout = std::chrono::milliseconds(50)});
    sql::async_sessionmaker maker({.bind = one});
    run([&]() -> awaitable<void> {
        auto holder = maker();
        co_await holder->execute("SELECT 1");  // holds the only connection
        auto waiter = maker();
        EXPECT_TRUE(co_await times_out(waiter->execute("SELECT 2"), std::chrono::milliseconds(20)));
        auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(co_await waiter->execute("SELECT 2"), sql::PoolTimeout);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        co_await waiter->close();
        co_await holder->close();
        // The connection went back to the pool and nobody is left queued before the next session.
        auto next = maker();
        auto r = co_await next->execute("SELECT 3");
        EXPECT_EQ(r.scalar().as_int(), 3);
        co_await next->close();
    }());
    one.close();
}

TEST_P(PoolTest, PooledConnectionsOfAServerThatDroppedThemAreReplaced) {
    if (GetParam().name != "postgres") GTEST_SKIP() << "a server that drops its connections";
    // What a restart does to pooled connections, done to this engine's own only: the server ends them
    // (57P01) while they sit idle. The host is a name, looked up before libpq connects.
    std::string app = "taloran_live_" + unique_suffix();
    std::string url = std::getenv("TALORAN_TEST_PG_URL");
    if (auto at = url.find("@127.0.0.1"); at != std::string::npos) url.replace(at, 10, "@localhost");
    url += (url.find('?') == std::string::npos ? "?" : "&") + ("application_name=" + app);
    sql::Engine e = sql::create_async_engine(url, {.pool_size = 3});
    sql::async_sessionmaker maker({.bind = e});
    auto count_ours = [&]() -> awaitable<std::int64_t> {
        auto probe = (*maker_)();
        sql::Params name{app};
        auto r = co_await probe->execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = ?",
                                         std::move(name));
        co_await probe->close();
        co_return r.scalar().as_int();
    };
    run([&]() -> awaitable<void> {
        auto a = maker(), b = maker(), c = maker();
        co_await a->execute("SELECT 1");
        co_await b->execute("SELECT 1");
        co_await c->execute("SELECT 1");
        co_await a->close();
        co_await b->close();
        co_await c->close();
        EXPECT_EQ(co_await count_ours(), 3);
        auto killer = (*maker_)();
        sql::Params name{app};
        co_await killer->execute(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = ?",
            std::move(name));
        co_await killer->close();
        for (int i = 0; i < 200; ++i) {
            if (co_await count_ours() == 0) break;
            co_await pause(std::chrono::milliseconds(10));
        }
        // Every session after that works: none gets a connection of the old server.
        for (int i = 0; i < 5; ++i) {
            auto s = maker();
            auto r = co_await s->execute("SELECT 7");
            EXPECT_EQ(r.scalar().as_int(), 7);
            co_await s->close();
        }
    }());
    e.close();
}

TEST(SqlConnectErrors, RefusedConnectionsCarryTheirClassAndAddress) {
    // A port nobody listens on (bound, never listening), by address and by name.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    for (std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto e = sql::create_async_engine(fmt::format("postgresql://u@{}:{}/db", host, port));
        try {
            run([&]() -> awaitable<void> {
                auto c = co_await e.connect();
                co_await c.close();
            }());
            ADD_FAILURE() << "connected to a closed port";
        } catch (const sql::OperationalError& err) {
            EXPECT_EQ(err.code(), "08001");
            EXPECT_NE(std::string(err.what()).find(std::to_string(port)), std::string::npos) << err.what();
        }
        e.close();
    }
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Backends, PoolTest, ::testing::ValuesIn(backends()), backend_name);

}  // namespace
}  // namespace taloran_sql_tests
