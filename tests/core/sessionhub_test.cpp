// The session manager against a real database: a SQLite file, or (run with TALORAN_TEST_BACKEND=postgres) the
// PostgreSQL server of TALORAN_TEST_PG_URL.
#include "core/services/sessionhub.hpp"

#include "core/config/app_config.hpp"
#include "core/exception/service_exception.hpp"
#include "core/logger/logging_.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/sql/sql.hpp"
#include "platform/web/app.hpp"
#include "tests/core/db_fixture.hpp"
#include "tests/core/stderr_capture.hpp"
#include "tests/support/backend.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <barrier>
#include <set>
#include <thread>

namespace taloran_core {
namespace {

namespace sql = taloran::sql;
namespace web = taloran::web;
namespace rt = taloran::rt;
using boost::asio::awaitable;
using testing::run;
using testing::StderrCapture;
using testing::TempDir;

// A TCP port that accepts connections (the kernel completes them) and never answers: a database that
// hangs.
class SilentServer {
  public:
    // Binds to loopback with the zero-initialised port 0, so the kernel picks a free ephemeral
    // port. The socket listens but is never accepted from. The kernel still completes TCP
    // handshakes into the backlog of 16, so a client's connect succeeds and then waits for a reply
    // that never comes.
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        // getsockname needs len set to the buffer size beforehand. It fills `addr` with the port
        // the kernel chose at bind.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // The port is in network byte order inside sockaddr_in, so it is converted before it is
        // stored.
        port_ = ntohs(addr.sin_port);
    }
    // Closing the listening descriptor also drops any connections still waiting in its backlog.
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Returns the token after "session_id: " up to the next space. For "… 「 session_id: 42 」", `at +
// 12` points at "42" and the next space is the one before 」, so the length is 2 and the result is
// "42". It returns empty when the marker is absent. If no space follows, find gives npos, and
// substr clamps the huge length to the end of the line.
std::string id_of(const std::string& line) {
    auto at = line.find("session_id: ");
    if (at == std::string::npos) return {};
    return line.substr(at + 12, line.find(' ', at + 12) - at - 12);
}

// Lines of the capture that come from the facade (other libraries may write to stderr too).
std::vector<std::string> facade_lines(const StderrCapture& capture) {
    std::vector<std::string> out;
    for (auto& l : capture.lines())
        if (l.rfind("Velmaris:", 0) == 0) out.push_back(l);
    return out;
}

bool has_line(const std::vector<std::string>& lines, std::string_view needle) {
    for (auto& l : lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

// A distinct exception type, so catch clauses can tell a body's own failure apart from the SQL
// toolkit's errors.
struct AppError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class SessionHubTest : public ::testing::Test {
  protected:
    // On PostgreSQL each test gets a schema with a unique name, so runs do not see each other's
    // tables. On SQLite a fresh file in the temporary directory gives the same isolation.
    void SetUp() override {
        if (taloran_tests::on_postgres()) {
            auto pg = testing::pg_url();
            if (!pg) GTEST_SKIP() << "TALORAN_TEST_PG_URL is not set: PostgreSQL tests skipped";
            url_ = *pg;
            schema_ = testing::unique_name("core_sess");
        } else {
            url_ = dir_.sqlite_url("main.db");
        }
        // Main, Auth and the accented source all reuse the same URL through {0}, so they reach one
        // database. Silent points at the port that never answers and is used by the timeout case
        // of the health check.
        AppConfig.load_string(
            fmt::format("environment:\n  model: test\n  logging_level: DEBUG\n"
                        "databases:\n  Main: {0}\n  Auth: {0}\n  Silent: postgresql://u@127.0.0.1:{1}/x\n"
                        "  \u00c9t\u00e9: {0}\n",
                        url_, silent_.port()),
            "sessions.yaml");
        // Resets the logger so the DEBUG level of the configuration just loaded takes effect; the
        // exact-line assertions depend on the DEBUG lines.
        logging._reset_for_testing();
        // The unique, non-null name is what the failed-commit test breaks on purpose. The
        // autoincrement id gives names() an insertion order to sort by.
        items_ = registry_.declare(
            sql::TableModel("items", {.schema = schema_})
                .add_column(
                    {.name = "id", .type = sql::types::Integer(), .primary_key = true, .autoincrement = true})
                .add_column(
                    {.name = "name", .type = sql::types::String(80), .nullable = false, .unique = true}));
        // Creates the table through Main's engine. Every data source in the configuration shares
        // that database, so the table is visible to all of them.
        run(sql::create_all(DatabaseEngine().get_async_engine("Main"), registry_.metadata));
    }

    void TearDown() override {
        // The health statement is process-wide, so it is restored here even if HealthCheckOutcomes
        // failed before restoring it itself.
        AsyncSessionService::_set_health_statement_for_testing("SELECT 1");
        // `url_` stays empty when SetUp skipped, and then there is nothing to clean up.
        if (!url_.empty()) {
            // Only the PostgreSQL run has a schema; dropping it with CASCADE removes the table
            // along with it.
            if (!schema_.empty()) {
                run([&]() -> awaitable<void> {
                    auto engine = DatabaseEngine().get_async_engine("Main");
                    co_await engine.connect([&](sql::AsyncConnection& c) -> awaitable<void> {
                        co_await c.execute("DROP SCHEMA IF EXISTS " + sql::quote_identifier(schema_) +
                                           " CASCADE");
                    });
                }());
            }
            // Keeps the shutdown log lines of close_all out of the test's output.
            StderrCapture quiet;
            // Factories and engines outlive any one AsyncSessionService object, as the tests that
            // build temporaries rely on. Closing them all keeps the next test from reusing this
            // test's connections.
            run(AsyncSessionService().close_all());
        }
        logging._reset_for_testing();
        AppConfig.reset();
    }

    // Builds an unsaved record of the items table with only the name set; the database assigns the
    // id.
    sql::Record item(std::string name) {
        sql::Record r(items_);
        r.set("name", std::move(name));
        return r;
    }

    // The names stored, read through a fresh session.
    std::vector<std::string> names() {
        StderrCapture quiet;
        // Runs in a scope of its own, so it sees only what earlier scopes committed. Ordering by
        // id returns the names in insertion order.
        return run(AsyncSessionService().get_session(
            "Main", [&](AsyncSession& db) -> awaitable<std::vector<std::string>> {
                auto r = co_await db.execute(sql::select(items_).order_by(items_->c("id")));
                std::vector<std::string> out;
                for (auto& rec : r.records()) out.push_back(rec.get<std::string>("name"));
                co_return out;
            }));
    }

    TempDir dir_;
    SilentServer silent_;
    std::string url_;
    std::string schema_;
    sql::Registry registry_;
    sql::Model items_;
};

TEST_F(SessionHubTest, NormalScopeCommitsAndLogsCreateCommitCloseWithOneIdentity) {
    AsyncSessionService svc;
    StderrCapture capture;
    run(svc.get_session("Main", [&](AsyncSession& db) -> awaitable<void> {
        db.add(item("first"));
        co_return;
    }));
    // Another letter case finds the same factory: no second creation line.
    auto first = svc.get_session_factory("main");
    EXPECT_EQ(first, svc.get_session_factory("MAIN"));
    // Letters beyond ASCII too: "ÉTÉ", "été" and "Été" are one data source with one factory.
    StderrCapture accented;
    auto ete = svc.get_session_factory("\u00c9T\u00c9");
    EXPECT_EQ(ete, svc.get_session_factory("\u00e9t\u00e9"));
    EXPECT_EQ(ete, svc.get_session_factory("\u00c9t\u00e9"));
    // Exactly one creation line for three spellings shows the case folding covers non-ASCII
    // letters too.
    EXPECT_EQ(facade_lines(accented).size(), 1u) << accented.text();
    accented.restore();
    auto lines = facade_lines(capture);
    ASSERT_EQ(lines.size(), 4u) << capture.text();
    EXPECT_EQ(lines[0], "Velmaris:DEBUG  : 会话工厂 动态创建 Main 成功");
    // The id comes from the acquisition line. Each later line must carry the same id, which proves
    // one session served the whole scope.
    std::string id = id_of(lines[1]);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(lines[1], "Velmaris:DEBUG  : 数据库会话 Main 获取成功 - 「 session_id: " + id + " 」");
    EXPECT_EQ(lines[2], "Velmaris:DEBUG  : 数据库会话 Main 提交成功 - 「 session_id: " + id + " 」");
    EXPECT_EQ(lines[3], "Velmaris:DEBUG  : 数据库会话: Main 关闭成功 - 「 session_id: " + id + " 」");
    capture.restore();
    EXPECT_EQ(names(), std::vector<std::string>{"first"});
}

TEST_F(SessionHubTest, ApplicationErrorRollsBackAndTheSameErrorLeaves) {
    AsyncSessionService svc;
    run(svc.get_session("Main", [&](AsyncSession& db) -> awaitable<void> {
        db.add(item("kept"));
        co_return;
    }));
    // Made before the scope, so the test can check that the very exception object leaves the
    // scope, not a copy or a wrapper.
    auto thrown = std::make_exception_ptr(AppError("库存不足"));
    StderrCapture capture;
    try {
        run(svc.get_session("Main", [&](AsyncSession& db) -> awaitable<void> {
            db.add(item("lost"));
            // The flush sends the insert now, so there is written but uncommitted data for the
            // rollback to undo.
            co_await db.flush();
            std::rethrow_exception(thrown);
        }));
        FAIL() << "no error";
    } catch (const AppError&) {
        EXPECT_EQ(std::current_exception(), thrown);
    }
    auto lines = facade_lines(capture);
    // Five lines: acquisition, the error header, its message, the rollback line and the close
    // line. No commit line appears.
    ASSERT_EQ(lines.size(), 5u) << capture.text();
    std::string id = id_of(lines[0]);
    EXPECT_EQ(lines[1],
              "Velmaris:ERROR  : [ERROR] 数据库会话: Main 发生未知异常 - 「 session_id: " + id + " 」");
    EXPECT_EQ(lines[2], "Velmaris:ERROR  : [ERROR]   错误信息: 库存不足");
    EXPECT_EQ(lines[3], "Velmaris:DEBUG  : 数据库会话: Main 因未知异常回滚 - 「 session_id: " + id + " 」");
    EXPECT_EQ(lines[4], "Velmaris:DEBUG  : 数据库会话: Main 关闭成功 - 「 session_id: " + id + " 」");
    capture.restore();
    EXPECT_EQ(names(), std::vector<std::string>{"kept"});
}

TEST_F(SessionHubTest, FailedCommitRollsBackAndReraisesTheToolkitError) {
    AsyncSessionService svc;
    run(svc.get_session("Main", [&](AsyncSession& db) -> awaitable<void> {
        db.add(item("taken"));
        co_return;
    }));
    StderrCapture capture;
    // Both records are inserted at the commit's flush; the second breaks the unique name.
    EXPECT_THROW(run(svc.get_session("Main",
                                     [&](AsyncSession& db) -> awaitable<void> {
                                         db.add(item("fresh"));
                                         db.add(item("taken"));
                                         co_return;
                                     })),
                 sql::IntegrityError);
    auto lines = facade_lines(capture);
    ASSERT_EQ(lines.size(), 5u) << capture.text();
    std::string id = id_of(lines[0]);
    EXPECT_EQ(lines[1], "Velmaris:ERROR  : [ERROR] 数据库会话: Main 操作异常 - 「 session_id: " + id + " 」");
    // Only the prefix is checked, because the database's own message text differs between SQLite
    // and PostgreSQL.
    EXPECT_EQ(lines[2].rfind("Velmaris:ERROR  : [ERROR]   错误信息: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "Velmaris:DEBUG  : 数据库会话: Main 回滚成功 - 「 session_id: " + id + " 」");
    EXPECT_EQ(lines[4], "Velmaris:DEBUG  : 数据库会话: Main 关闭成功 - 「 session_id: " + id + " 」");
    capture.restore();
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});  // "fresh" went with the rollback
}

TEST_F(SessionHubTest, FailureBeforeASessionExistsLogsTheNoSessionNumberOnly) {
    AsyncSessionService svc;
    // Recorded so the test can prove that a failed lookup leaves no half-built factory behind.
    const auto before = svc._factory_count();
    StderrCapture capture;
    bool body_ran = false;
    EXPECT_THROW(run(svc.get_session("Nowhere",
                                     [&](AsyncSession&) -> awaitable<void> {
                                         body_ran = true;
                                         co_return;
                                     })),
                 ConfigError);
    // The configuration lookup fails before any session exists, so the body never runs and the
    // session id is logged as 0.
    EXPECT_FALSE(body_ran);
    auto lines = facade_lines(capture);
    ASSERT_EQ(lines.size(), 2u) << capture.text();
    EXPECT_EQ(lines[0], "Velmaris:ERROR  : [ERROR] 数据库会话: Nowhere 发生未知异常 - 「 session_id: 0 」");
    EXPECT_NE(lines[1].find("  错误信息: "), std::string::npos);
    // The missing key is reported under the lower-cased name "databases.nowhere", not as
    // "Nowhere".
    EXPECT_NE(lines[1].find("databases.nowhere"), std::string::npos)
        << lines[1];  // asked by its lower-cased name
    EXPECT_EQ(svc._factory_count(), before);
}

// A task cancelled while its body waits: no error or rollback line, the session is closed, the
// cancellation goes on, and the uncommitted insert is gone.
TEST_F(SessionHubTest, CancelledBodyIsOnlyClosed) {
    // Runs the same case twice: once with the timer waiting through plain asio, whose cancellation
    // surfaces as operation_aborted, and once through rt::use_task, named by the trace as
    // rt::Cancelled.
    for (bool asio_error : {false, true}) {
        SCOPED_TRACE(asio_error ? "operation_aborted" : "rt::Cancelled");
        boost::asio::io_context io;
        boost::asio::cancellation_signal signal;
        std::exception_ptr outcome;
        bool waiting = false;
        StderrCapture capture;
        // The completion handler is bound to the signal's slot. Emitting the signal reaches the
        // timer the body awaits, and the handler records how the task ended.
        boost::asio::co_spawn(
            io,
            AsyncSessionService().get_session("Main",
                                              [&](AsyncSession& db) -> awaitable<void> {
                                                  db.add(item("never"));
                                                  co_await db.flush();  // a write transaction is open now
                                                  // An hour-long timer, so only the cancellation can
                                                  // end the body's wait.
                                                  boost::asio::steady_timer t(
                                                      co_await boost::asio::this_coro::executor,
                                                      std::chrono::hours(1));
                                                  waiting = true;
                                                  if (asio_error)
                                                      co_await t.async_wait(boost::asio::use_awaitable);
                                                  else
                                                      co_await t.async_wait(rt::use_task);
                                              }),
            boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { outcome = e; }));
        while (!waiting) io.run_one();
        signal.emit(boost::asio::cancellation_type::terminal);
        // Runs the remaining work, including the scope's close, until the completion handler has
        // stored the outcome.
        io.run();
        ASSERT_TRUE(outcome);
        // The cancellation must come out as a cancellation and not be turned into an error by the
        // scope.
        EXPECT_TRUE(rt::is_cancellation(outcome));
        auto lines = facade_lines(capture);
        // Checks for no error header, no rollback marker and no commit marker; the only closing
        // step logged is the close.
        EXPECT_FALSE(has_line(lines, "ERROR")) << capture.text();
        EXPECT_FALSE(has_line(lines, "回滚")) << capture.text();
        EXPECT_FALSE(has_line(lines, "提交成功")) << capture.text();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("关闭成功"), std::string::npos) << capture.text();
        capture.restore();
        auto stored = names();
        // The uncommitted insert was discarded when the session closed without a commit.
        EXPECT_EQ(std::count(stored.begin(), stored.end(), "never"), 0);
        // The write lock went with the close: another session writes at once.
        run(AsyncSessionService().get_session("Main", [&](AsyncSession& db) -> awaitable<void> {
            db.add(item(asio_error ? "after2" : "after1"));
            co_return;
        }));
    }
    // One row per iteration, in loop order: "after1" from the first pass and "after2" from the
    // second.
    EXPECT_EQ(names(), (std::vector<std::string>{"after1", "after2"}));
}

TEST_F(SessionHubTest, ConcurrentFirstUseMakesOneFactory) {
    AsyncSessionService svc;
    constexpr int n = 8;
    // The barrier releases all eight threads at once, so their first lookups race against each
    // other.
    std::barrier start(n);
    std::vector<AsyncSessionService::SessionFactory> got(n);
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Half the threads use "main" and half "Main". Each thread writes only its own slot of
            // `got`, so the vector needs no lock.
            got[i] = AsyncSessionService().get_session_factory(i % 2 ? "main" : "Main");
        });
    for (auto& t : threads) t.join();
    // One distinct pointer and one creation line mean the look-up-or-create step ran only once
    // under contention.
    EXPECT_EQ(std::set<AsyncSessionService::SessionFactory>(got.begin(), got.end()).size(), 1u);
    int creations = 0;
    for (auto& l : facade_lines(capture)) creations += l.find("会话工厂 动态创建") != std::string::npos;
    EXPECT_EQ(creations, 1);
}

// Whole scopes from several threads at once, each on a loop of its own, writing through one factory.
TEST_F(SessionHubTest, ScopesOnSeveralThreadsShareOneFactory) {
    // 4 threads × 15 scopes = 60 rows. Each name "t{t}-{i}" is unique, so the unique constraint
    // never trips.
    constexpr int threads_n = 4, per_thread = 15;
    std::barrier start(threads_n);
    StderrCapture capture;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads_n; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < per_thread; ++i) {
                try {
                    // Each run() drives its own event loop on this thread. Odd threads spell the
                    // name "MAIN", so both spellings write through one factory.
                    run(AsyncSessionService().get_session(t % 2 ? "MAIN" : "Main",
                                                          [&](AsyncSession& db) -> awaitable<void> {
                                                              db.add(item(fmt::format("t{}-{}", t, i)));
                                                              co_return;
                                                          }));
                } catch (...) {
                    // Failures are counted rather than asserted inside the thread, and the count
                    // is checked once all threads have joined.
                    ++failures;
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    int creations = 0;
    for (auto& l : facade_lines(capture)) creations += l.find("会话工厂 动态创建") != std::string::npos;
    EXPECT_EQ(creations, 1);
    capture.restore();
    EXPECT_EQ(names().size(), std::size_t(threads_n * per_thread));
}

TEST_F(SessionHubTest, LookupsStaySoundWhileOtherThreadsRemoveFactories) {
    AsyncSessionService svc;
    StderrCapture quiet;
    std::atomic<bool> stop{false};
    std::atomic<int> lookups{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                auto f = svc.get_session_factory("Main");
                // Each lookup must return a live factory even while the remover keeps closing it.
                // An ASSERT failure inside the thread only returns from the lambda.
                ASSERT_TRUE(f);
                ASSERT_TRUE(f->bind());
                ++lookups;
            }
        });
    std::thread remover([&] {
        // Closes the factory at least 300 times, and keeps going until the readers have made at
        // least 1000 lookups, so closing and lookups really overlap.
        for (int i = 0; i < 300 || lookups < 1000; ++i) run(svc.close_session_factory("MAIN"));
        stop = true;
    });
    remover.join();
    for (auto& t : readers) t.join();
    EXPECT_GT(lookups.load(), 0);
}

TEST_F(SessionHubTest, HealthCheckOutcomes) {
    AsyncSessionService svc;
    {
        StderrCapture capture;
        // The service is fresh, so the check creates the factory itself. It then runs inside an
        // ordinary session scope, which accounts for the five lines: creation, acquisition, the
        // check, commit and close.
        EXPECT_TRUE(run(svc.health_check("Main")));
        auto lines = facade_lines(capture);
        ASSERT_EQ(lines.size(), 5u) << capture.text();
        EXPECT_NE(lines[0].find("会话工厂 动态创建 Main 成功"), std::string::npos);
        EXPECT_NE(lines[1].find("获取成功"), std::string::npos);
        EXPECT_EQ(lines[2], "Velmaris:DEBUG  : 健康检查: Main 通过 - result: 1");
        EXPECT_NE(lines[3].find("提交成功"), std::string::npos);
        EXPECT_NE(lines[4].find("关闭成功"), std::string::npos);
    }
    {
        // Changes the statement so it returns 2. The check then reports false even though it still
        // logs the pass line with the result 2, as asserted below.
        AsyncSessionService::_set_health_statement_for_testing("SELECT 2");
        StderrCapture capture;
        EXPECT_FALSE(run(svc.health_check("Main")));
        EXPECT_TRUE(has_line(facade_lines(capture), "Velmaris:DEBUG  : 健康检查: Main 通过 - result: 2"))
            << capture.text();
        AsyncSessionService::_set_health_statement_for_testing("SELECT 1");
    }
    {
        // A server that never answers: the limit (an integer number of seconds here) runs out.
        StderrCapture capture;
        auto started = std::chrono::steady_clock::now();
        // The TCP connect succeeds but the server never answers, so only the 1-second limit ends
        // the check. It must return false well within 5 s.
        EXPECT_FALSE(run(svc.health_check("Silent", 1)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        auto lines = facade_lines(capture);
        ASSERT_FALSE(lines.empty());
        // The integer limit of 1 is logged in the form "1.0s". The check logs no rollback line.
        EXPECT_EQ(lines.back(), "Velmaris:ERROR  : [ERROR] 健康检查: Silent 超时 - timeout: 1.0s")
            << capture.text();
        EXPECT_FALSE(has_line(lines, "回滚")) << capture.text();
    }
    {
        StderrCapture capture;
        // An unknown data source makes the check return false with a failure line rather than
        // throw.
        EXPECT_FALSE(run(svc.health_check("Nowhere", 0.5)));
        auto lines = facade_lines(capture);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("Velmaris:ERROR  : [ERROR] 健康检查: Nowhere 失败 - error: ", 0), 0u)
            << capture.text();
    }
    // A NaN limit is rejected when health_check is called. The returned awaitable is discarded and
    // never run, so the throw comes from the call itself.
    EXPECT_THROW((void)svc.health_check("Main", std::nan("")), std::invalid_argument);
}

TEST_F(SessionHubTest, RawSessionsFactoriesAndShutdown) {
    AsyncSessionService svc;
    StderrCapture capture;
    // A raw session is not wrapped in a scope: the caller commits and closes it, as done just
    // below.
    auto raw = run(svc.get_raw_session("Main"));
    run([&]() -> awaitable<void> {
        raw->add(item("raw"));
        co_await raw->commit();
        co_await raw->close();
    }());
    // Expects true exactly on the PostgreSQL run, which is the only run that sets a schema.
    EXPECT_EQ(svc.support_schema("Main"), schema_.empty() ? false : true);
    // Closing logs the name as the caller spelled it ("MAIN"), even though the factory was created
    // as "Main".
    run(svc.close_session_factory("MAIN"));
    // Closing a factory that does not exist only warns and does not throw.
    run(svc.close_session_factory("Other"));
    run(svc.get_session("Auth", [](AsyncSession&) -> awaitable<void> { co_return; }));
    run(svc.get_session("Main", [](AsyncSession&) -> awaitable<void> { co_return; }));
    // Auth and Main were created again just above, so the first close_all cleans up 2 factories
    // and the second finds 0.
    run(svc.close_all());
    run(svc.close_all());
    auto lines = facade_lines(capture);
    std::vector<std::string> expected_in_order = {
        "Velmaris:DEBUG  : 会话工厂 动态创建 Main 成功",
        "Velmaris:DEBUG  : 原始会话: Main 获取成功 - 「 session_id: " +
            std::to_string(AsyncSessionService::session_id(*raw)) + " 」",
        "Velmaris:DEBUG  : 会话工厂 动态关闭 MAIN 成功",
        "Velmaris:WARNING: [WARN] 会话工厂 Other 不存在",
        "Velmaris:DEBUG  : 会话工厂 动态创建 Auth 成功",
        "Velmaris:DEBUG  : 会话工厂 动态创建 Main 成功",
        "Velmaris:DEBUG  : 开始关闭所有数据库资源",
        "Velmaris:DEBUG  : 所有数据库资源关闭完成，共清理 2 个会话工厂",
        "Velmaris:DEBUG  : 开始关闭所有数据库资源",
        "Velmaris:DEBUG  : 所有数据库资源关闭完成，共清理 0 个会话工厂",
    };
    // Walks the log as a subsequence: each expected line must appear after the previous one, and
    // other lines may come in between.
    std::size_t at = 0;
    for (auto& l : lines)
        if (at < expected_in_order.size() && l == expected_in_order[at]) ++at;
    EXPECT_EQ(at, expected_in_order.size())
        << "missing: " << (at < expected_in_order.size() ? expected_in_order[at] : "") << "\n"
        << capture.text();
    EXPECT_EQ(svc._factory_count(), 0u);
    // Closing everything also drops the database engines.
    EXPECT_EQ(DatabaseEngine::engine_count(), 0u);
    capture.restore();
    EXPECT_EQ(names(), std::vector<std::string>{"raw"});  // the registry serves again after close_all
}

// A connection the server drops in the middle of a session: the rollback (after an error of the body)
// or the close (after a cancellation) fails, and that failure is what leaves the scope. Needs a server
// that can end a session's connection from outside.
class DroppedConnection : public SessionHubTest {
  protected:
    // Skips before the base SetUp, so a skipped test touches no database.
    void SetUp() override {
        if (!taloran_tests::on_postgres())
            GTEST_SKIP() << "needs PostgreSQL (pg_terminate_backend): run core_session_pg_tests";
        SessionHubTest::SetUp();
    }

    // Ends the connection of `db` from another connection; `db` then has an open transaction on a dead link.
    static awaitable<void> drop_connection_of(AsyncSession& db) {
        // Reads the server-side process id of the session's own connection.
        auto pid = (co_await db.execute("SELECT pg_backend_pid()")).scalar();
        auto engine = DatabaseEngine().get_async_engine("Main");
        // Uses a separate connection from the same engine to end that process, leaving `db`
        // holding an open transaction on a dead connection.
        co_await engine.connect([&](sql::AsyncConnection& c) -> awaitable<void> {
            sql::Params params{pid};
            co_await c.execute("SELECT pg_terminate_backend(?)", params);
        });
        // Give the server a moment to close the socket.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(200));
        // 200 ms lets the server finish closing the socket before the body goes on.
        co_await t.async_wait(boost::asio::use_awaitable);
    }
};

TEST_F(DroppedConnection, FailedRollbackReplacesTheErrorAndTheSessionIsStillClosed) {
    StderrCapture capture;
    try {
        run(AsyncSessionService().get_session("Main", [&](AsyncSession& db) -> awaitable<void> {
            db.add(item("doomed"));
            co_await db.flush();
            co_await drop_connection_of(db);
            throw AppError("body failed");
        }));
        FAIL() << "no error";
    } catch (const AppError&) {
        FAIL() << "the rollback's error should have replaced the body's";
    } catch (const sql::SqlError& e) {
        // The rollback on the dead connection fails, and that SQL error is what leaves the scope
        // instead of the body's AppError.
        SUCCEED() << e.what();
    }
    auto lines = facade_lines(capture);
    EXPECT_TRUE(has_line(lines, "发生未知异常")) << capture.text();
    // The header for the body's error is logged, but the rollback-done line is not, because the
    // rollback failed. The close still runs and is logged last.
    EXPECT_FALSE(has_line(lines, "因未知异常回滚")) << capture.text();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("关闭成功"), std::string::npos) << capture.text();
    capture.restore();
    auto stored = names();
    // The terminated server process took its uncommitted transaction with it, so "doomed" was
    // never stored.
    EXPECT_EQ(std::count(stored.begin(), stored.end(), "doomed"), 0);
}

TEST_F(DroppedConnection, FailedCloseLeavesTheScopeWithoutTheClosingLine) {
    boost::asio::io_context io;
    boost::asio::cancellation_signal signal;
    std::exception_ptr outcome;
    bool waiting = false;
    StderrCapture capture;
    boost::asio::co_spawn(
        io,
        AsyncSessionService().get_session(
            "Main",
            [&](AsyncSession& db) -> awaitable<void> {
                db.add(item("doomed"));
                co_await db.flush();
                co_await drop_connection_of(db);
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
                waiting = true;
                // Waits through rt::use_task, so the cancellation here takes the path of a
                // cancelled body, where only the close is attempted.
                co_await t.async_wait(rt::use_task);
            }),
        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { outcome = e; }));
    while (!waiting) io.run_one();
    signal.emit(boost::asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(outcome);
    // The close fails on the dead connection. Its error replaces the cancellation, the closing
    // line is missing, and no ERROR line is logged for it.
    EXPECT_FALSE(rt::is_cancellation(outcome));  // the close's error replaced the cancellation
    auto lines = facade_lines(capture);
    EXPECT_FALSE(has_line(lines, "关闭成功")) << capture.text();
    EXPECT_FALSE(has_line(lines, "ERROR")) << capture.text();
}

// The dependency of the HTTP framework: the session of "Auth" wraps the handler; committed when it
// returns, rolled back when it throws.
TEST_F(SessionHubTest, AuthSessionDependencyWrapsTheRequest) {
    static sql::Model items;
    items = items_;
    web::App app;
    app.post("/items/{name}", {},
             [](web::Path<"name", std::string> name,
                web::Depends<&AsyncSessionService::get_auth_async_session> db) -> awaitable<std::string> {
                 sql::Record r(items);
                 r.set("name", *name);
                 db->add(r);
                 co_await db->flush();
                 // Throws after the flush, so there is a written row for the dependency's rollback
                 // to undo; the response status is 409.
                 if (*name == "bad") throw web::HTTPException(409, "conflict");
                 co_return *name;
             });
    auto call = [&](std::string name) {
        web::Request req;
        req.method = "POST";
        req.parse_target("/items/" + name);
        // Returns only the response status, after running the whole request through the app.
        return run(app.handle(req)).status;
    };
    StderrCapture capture;
    EXPECT_EQ(call("good"), 200);
    EXPECT_EQ(call("bad"), 409);
    auto lines = facade_lines(capture);
    EXPECT_TRUE(has_line(lines, "数据库会话 Auth 提交成功"));
    EXPECT_TRUE(has_line(lines, "数据库会话: Auth 发生未知异常"));
    EXPECT_TRUE(has_line(lines, "数据库会话: Auth 因未知异常回滚"));
    capture.restore();
    // Only the committed request's row survives.
    EXPECT_EQ(names(), std::vector<std::string>{"good"});
    items.reset();
}

// A name that is no string is refused by the types.
static_assert(
    !std::is_invocable_v<decltype(static_cast<awaitable<void> (*)(std::string, web::Yield<AsyncSession>)>(
                             &AsyncSessionService::get_async_session)),
                         int, web::Yield<AsyncSession>>);

// The first construction runs the one-time initialisation once, between two separator lines; checked in
// a child process, where nothing has built the manager yet.
TEST(SessionHubSingleton, FirstConstructionInitialisesOnce) {
    // The "threadsafe" style re-runs the test binary for the child, so the child starts with a
    // manager that nothing has constructed yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first construction logs a line of 60 dashes, the initialisation line and the dashes
    // again, and the second adds nothing. std::_Exit skips destructors and exit handlers, so the
    // exit code reflects only `ok`.
    EXPECT_EXIT(
        {
            AppConfig.load_string("environment:\n  model: test\n  logging_level: DEBUG\n", "single.yaml");
            logging._reset_for_testing();
            StderrCapture capture;
            AsyncSessionService a;
            AsyncSessionService b;
            auto lines = facade_lines(capture);
            bool ok = lines.size() == 3 &&
                      lines[1] == "Velmaris:DEBUG  : 初始化: AsyncSessionManager - 动态会话管理器" &&
                      lines[0] == "Velmaris:DEBUG  : " + std::string(60, '-') && lines[2] == lines[0] &&
                      a._factory_count() == 0 && b._factory_count() == 0;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace taloran_core
