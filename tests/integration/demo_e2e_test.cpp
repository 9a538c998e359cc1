// The demo server end to end, through a real HTTP client on loopback.
#include "tests/integration/demo_process.hpp"
#include "tests/web/http_client.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace json = boost::json;

namespace {

// Reads the whole file as raw bytes; a missing or unreadable file yields an empty string, which is
// why the ReDoc test asserts that its expected page is not empty before it compares.
std::string read_file(const e2e::fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A single demo process serves every test of the suite: it starts before the first test and is
// deleted after the last, so each test sees whatever the earlier ones left in it.
class DemoServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { demo = new e2e::DemoProcess(); }
    static void TearDownTestSuite() {
        delete demo;
        demo = nullptr;
    }
    // A port of 0 is taken to mean the demo failed to start; each test then stops here and shows
    // the process's log, rather than failing later on a refused connection.
    void SetUp() override { ASSERT_NE(demo->port(), 0) << "the demo did not start:\n" << demo->log(); }
    static testhttp::Reply get(const std::string& target) { return testhttp::get(demo->port(), target); }
    // An inline static, so the pointer needs no definition outside the class; it is null before
    // the suite starts and after it ends.
    static inline e2e::DemoProcess* demo = nullptr;
};

TEST_F(DemoServer, HelloAnswersJson) {
    auto r = get("/hello");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"message":"hello"})");
}

TEST_F(DemoServer, RedocPageByteForByte) {
    // The reference page is compared whole, so any change to the served HTML, even whitespace,
    // must also be made in this file.
    std::string expected = read_file(e2e::source_dir() / "tests/app/redoc_expected.html");
    ASSERT_FALSE(expected.empty());
    auto r = get("/redoc");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, expected);
}

TEST_F(DemoServer, DocsPageCarriesItsFiveSettings) {
    auto r = get("/docs");
    EXPECT_EQ(r.status, 200);
    // Five independent substrings are checked; the page may hold anything else around them.
    for (const char* part : {"<title>Velmaris Restful API 文档</title>", R"(settings.url = "/openapi.json";)",
                             R"(src="/static/swagger-ui-bundle.js")", R"(href="/static/swagger-ui.css")",
                             R"(href="/static/favicon.png")"}) {
        // Labels each failure with the substring that was missing.
        SCOPED_TRACE(part);
        EXPECT_NE(r.body.find(part), std::string::npos);
    }
}

// The two documentation pages must stay out of the schema, while the routes keep their summaries.
TEST_F(DemoServer, OpenApiListsTheRoutesButNotThePages) {
    auto doc = get("/openapi.json").json();
    const auto& paths = doc.at("paths").as_object();
    EXPECT_FALSE(paths.contains("/docs"));
    EXPECT_FALSE(paths.contains("/redoc"));
    EXPECT_TRUE(paths.contains("/hello"));
    EXPECT_EQ(paths.at("/auth/register").at("post").at("summary"), "注册用户");
    EXPECT_EQ(paths.at("/api/notes").at("get").at("summary"), "列出本租户的笔记");
    EXPECT_EQ(doc.at("info").at("title"), "Taloran Demo");
}

TEST_F(DemoServer, StaticFilesAndNoWayOut) {
    auto icon = e2e::source_dir() / "examples/demo/static/favicon.png";
    if (!e2e::fs::exists(icon)) GTEST_SKIP() << "documentation assets not installed (run scripts/setup)";
    auto r = get("/static/favicon.png");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "image/png");
    EXPECT_EQ(r.body, read_file(icon));
    // The plain "..", percent-encoded dots, encoded slashes and encoded backslashes must each give
    // 404, and the body must not contain "routers", a key that the configuration file holds, as
    // kDemoAppYaml does.
    for (const char* bad : {"/static/../config/app.yaml", "/static/%2e%2e/config/app.yaml",
                            "/static/%2e%2e%2fconfig%2fapp.yaml", "/static/..%5cconfig%5capp.yaml"}) {
        SCOPED_TRACE(bad);
        auto x = get(bad);
        EXPECT_EQ(x.status, 404);
        EXPECT_EQ(x.body.find("routers"), std::string::npos);
    }
}

TEST_F(DemoServer, BadBodyIs422WithFormattedErrors) {
    // A number where a string is expected, and no password: both fields are reported, in this
    // order.
    auto r = testhttp::Client(demo->port()).request("POST", "/auth/register", R"({"username": 5})");
    EXPECT_EQ(r.status, 422);
    auto body = r.json();
    EXPECT_EQ(body.at("code"), 422);
    EXPECT_EQ(body.at("message"), "请求参数校验失败");
    std::vector<std::string> fields;
    for (const auto& e : body.at("errors").as_array()) fields.emplace_back(e.at("field").as_string());
    EXPECT_EQ(fields, (std::vector<std::string>{"username", "password"}));
}

TEST_F(DemoServer, MalformedHttpIs400AndServingGoesOn) {
    // Only the status line of the raw reply is compared; the request that follows, on a new
    // connection, shows the server is still serving.
    std::string reply = testhttp::Client(demo->port()).raw("THIS IS NOT HTTP\r\n\r\n");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(get("/hello").status, 200);
}

// Each signal gets a fresh process of its own, separate from the suite's shared one.
TEST(DemoLifecycle, StopsCleanlyOnSigintAndSigterm) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        e2e::DemoProcess demo;
        ASSERT_NE(demo.port(), 0) << demo.log();
        // The connection stays open and idle while stop() runs.
        testhttp::Client idle(demo.port());  // a kept-alive idle connection does not hold the stop up
        EXPECT_EQ(idle.request("GET", "/hello").status, 200);
        EXPECT_EQ(demo.stop(sig), 0) << demo.log();
        // The log must show the program's stop line, proving the shutdown path ran and not just
        // that the process exited.
        EXPECT_NE(demo.log().find("已停止"), std::string::npos) << demo.log();
    }
}

}  // namespace
