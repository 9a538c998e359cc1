/*
 * Tests the application factory end to end. A configuration text is loaded into the global
 * `AppConfig`, the factory builds the app while stderr is captured, and one server on a free port
 * answers every test in the suite. Test modules register a package whose "router" adds person,
 * order and error-raising routes. The tests check the startup log, the OpenAPI info, the
 * documentation pages, the route order, the common error envelope, validation and dependency
 * injection. `LoadRouter` replaces the configuration on its own and restores the good one when it
 * ends, because the configuration is global.
 */
#include "app/appfactory.hpp"

#include "app/router.hpp"
#include "core/config/app_config.hpp"
#include "core/exception/service_exception.hpp"
#include "core/schemas/response.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/sql/errors.hpp"
#include "platform/web/web.hpp"
#include "tests/web/http_client.hpp"

#include <gtest/gtest.h>
#include <boost/describe/class.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace web = taloran::web;
namespace json = boost::json;
using taloran_core::AppConfig;

namespace apptest {

struct Person {
    std::string name;
    int age = 0;
    // Rules checked when a body is validated: a name of at least 2 characters and an age of 0 or
    // more; the tests expect one error for each rule broken.
    static taloran::model::FieldRules model_fields() {
        return {{"name", {.min_length = 2}}, {"age", {.ge = 0}}};
    }
};
BOOST_DESCRIBE_STRUCT(Person, (), (name, age))

struct OrderIn {
    std::string item;
    int quantity = 1;
    std::optional<std::string> note;
    // The item must be 1 to 40 characters and the quantity above 0 and at most 1000; note is
    // optional and unchecked.
    static taloran::model::FieldRules model_fields() {
        return {{"item", {.min_length = 1, .max_length = 40}}, {"quantity", {.gt = 0, .le = 1000}}};
    }
};
BOOST_DESCRIBE_STRUCT(OrderIn, (), (item, quantity, note))

// Three dependencies of the order route: who asks, from where, and at which prices (in cents).
std::string request_id(web::Header<"x-request-id", std::optional<std::string>> id) {
    // With no x-request-id header the order echoes "-", as the second order case expects.
    return id.value.value_or("-");
}
std::string client_of(web::Request& request) {
    return request.client_host;
}
web::awaitable<const std::map<std::string, int>*> price_list() {
    // A function-local static, so the pointer handed to the handler stays valid after the
    // coroutine ends.
    static const std::map<std::string, int> prices = {{"pen", 150}, {"book", 1200}};
    co_return &prices;
}

std::shared_ptr<web::APIRouter> make_router() {
    auto r = std::make_shared<web::APIRouter>(web::RouterOptions{.tags = {"people"}});
    r->post("/people", {.summary = "Add a person"}, [](web::Json<Person> p) {
        return taloran_core::ResponseUtil::success(
            {.data = taloran::model::to_json(*p), .message = "已添加"});
    });
    r->post("/orders", {.summary = "Place an order"},
            [](web::Json<OrderIn> order, web::Depends<&request_id> rid, web::Depends<&client_of> client,
               web::Depends<&price_list> prices) -> web::awaitable<json::value> {
                // Validation has already passed when this runs, so an unknown item is a business
                // error (400), not a 422.
                auto it = (*prices)->find(order->item);
                if (it == (*prices)->end())
                    throw taloran_core::ValidError(
                        {.message = "无此商品", .fields = "item", .errors = order->item});
                // The total is the price in cents times the quantity: pen at 150 times 2 gives
                // 300.
                co_return taloran_core::ResponseUtil::success(
                    {.data = json::object{{"item", order->item},
                                          {"total_cents", it->second * order->quantity},
                                          {"request_id", *rid},
                                          {"client", *client}}});
            });
    // Each kind raises a different error type, so one route exercises every mapping to the shared
    // envelope.
    r->get("/raise/{kind}", {}, [](web::Path<"kind"> kind) -> json::value {
        using namespace taloran_core;
        if (*kind == "valid") throw ValidError({.message = "无效", .fields = "name", .errors = "too short"});
        if (*kind == "perm") throw PermError({.message = "非法访问，没有角色授权"});
        if (*kind == "auth")
            throw AuthError({.message = "注册失败！", .errors = "用户名'ann'已被占用", .status_code = 409});
        if (*kind == "service") throw ServiceError({.message = "未配置"});
        if (*kind == "http") throw web::HTTPException(401, "Not authenticated");
        // A number where a string is expected, and a missing age, give the two field errors the
        // "model" case expects.
        if (*kind == "model") taloran::model::model_validate<Person>(json::object{{"name", 5}});
        if (*kind == "conflict")
            throw taloran::sql::IntegrityError("UNIQUE constraint failed: people.name", "2067");
        // The catch-all case: its message must never reach the client, whose body is the generic
        // 500 envelope.
        throw std::runtime_error("password=hunter2 leaked in an internal message");
    });
    return r;
}

// The configuration names "apptest_pkg", and the router registered under "apptest_pkg.api" is what
// appears below its /api prefix.
TALORAN_MODULE("apptest_pkg", [](taloran::rt::Module&) {});
TALORAN_MODULE("apptest_pkg.api",
               [](taloran::rt::Module& m) { m.define<web::APIRouter>("router", make_router()); });
// A package that loads but defines no router: `load_router` must not report it as a failure.
TALORAN_MODULE("apptest_empty", [](taloran::rt::Module&) {});

}  // namespace apptest

namespace {

// Builds a full configuration around a routers list; the webapp name and version become the
// application's title and version.
std::string config(const std::string& routers) {
    return R"(
webapp: {name: Test App, version: "9.9"}
environment: {model: dev, is_prod: false, logging_level: DEBUG}
auth: {tenant: {enabled: false}, rebuild_auth_rule: false, default_admin_users: [], default_admin_roles: []}
routers:
)" + routers;
}

// The missing package is disabled here, so the suite's app loads cleanly; the taloran_core routes
// use no prefix.
const std::string good_routers = R"(
  - {name: taloran_core, enabled: true, prefix: "", check_database: false}
  - {name: apptest_pkg, enabled: true, prefix: /api, check_database: false}
  - {name: apptest_missing, enabled: false, prefix: /x, check_database: false}
)";

class AppFactory : public ::testing::Test {
  protected:
    // stderr is captured only around the factory call, so `log` holds exactly what building the
    // app wrote.
    static void SetUpTestSuite() {
        AppConfig.load_string(config(good_routers));
        testing::internal::CaptureStderr();
        app = taloran_app::create_init_fastapi(nullptr).release();
        log = new std::string(testing::internal::GetCapturedStderr());
        // Port 0 lets the system pick a free port, which `get` reads back from `server->port()`.
        server = new web::Server(*app, {.port = 0, .threads = 1});
        server->start();
    }
    static void TearDownTestSuite() {
        // The server was built on `*app`, so it is stopped and deleted before the app.
        server->stop();
        delete server;
        delete app;
        delete log;
    }
    static testhttp::Reply get(const std::string& target) { return testhttp::get(server->port(), target); }
    static inline web::App* app = nullptr;
    static inline web::Server* server = nullptr;
    static inline std::string* log = nullptr;
};

TEST_F(AppFactory, WritesItsFourLogLinesFirst) {
    std::istringstream in(*log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 4u) << *log;
    // A separator line of 60 dashes frames the configuration-loading line.
    std::string sep = "Velmaris:DEBUG  : " + std::string(60, '-');
    EXPECT_EQ(lines[0], sep);
    EXPECT_EQ(lines[1], "Velmaris:DEBUG  : 加载: .yaml - routers ");
    EXPECT_EQ(lines[2], sep);
    EXPECT_EQ(lines[3], "Velmaris:DEBUG  : TaloranWeb 初始化...");
}

TEST_F(AppFactory, NamesTheApplicationFromTheConfiguration) {
    EXPECT_EQ(app->title(), "Test App");
    EXPECT_EQ(app->version(), "9.9");
    // The OpenAPI info object carries only the configured title and version.
    auto doc = get("/openapi.json").json();
    EXPECT_EQ(doc.at("info"), json::parse(R"({"title":"Test App","version":"9.9"})"));
}

TEST_F(AppFactory, RedocPageByteForByte) {
    std::string expected;
    const char* src = std::getenv("TALORAN_SOURCE_DIR");
    // The expected page is read from the source tree when TALORAN_SOURCE_DIR is set, else relative
    // to the working directory; an empty read fails the test instead of passing vacuously.
    std::ifstream in(std::string(src ? src : ".") + "/tests/app/redoc_expected.html", std::ios::binary);
    expected.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(std::string(taloran_app::REDOC_HTML), expected);
    // The page is fetched twice, so the second answer must be byte-for-byte the same as the first.
    for (int i = 0; i < 2; ++i) {
        auto r = get("/redoc");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.body, expected);
    }
}

TEST_F(AppFactory, SwaggerPageWithItsFiveSettings) {
    auto r = get("/docs");
    EXPECT_EQ(r.status, 200);
    for (const char* part :
         {"<title>Velmaris Restful API 文档</title>", R"(settings.url = "/openapi.json";)",
          R"(<script src="/static/swagger-ui-bundle.js"></script>)", R"(href="/static/swagger-ui.css")",
          R"(<link rel="icon" href="/static/favicon.png">)"}) {
        SCOPED_TRACE(part);
        EXPECT_NE(r.body.find(part), std::string::npos);
    }
}

TEST_F(AppFactory, RoutersComeFromTheConfiguredPackagesAndPagesStayOutOfTheDocument) {
    auto doc = get("/openapi.json").json();
    const auto& paths = doc.at("paths").as_object();
    EXPECT_FALSE(paths.contains("/docs"));
    EXPECT_FALSE(paths.contains("/redoc"));
    EXPECT_EQ(paths.at("/api/people").at("post").at("summary"), "Add a person");
    EXPECT_EQ(paths.at("/api/people").at("post").at("tags"), json::parse(R"(["people"])"));
    // Routers are attached before the mount and the pages.
    std::vector<std::string> order;
    // The order of registration is checked, not just presence, since earlier routes are matched
    // first.
    for (const auto& r : app->routes()) order.push_back(r->path);
    // A path that is missing gets the size of the list as its position, so the comparisons then
    // fail.
    auto pos = [&](const std::string& p) { return std::find(order.begin(), order.end(), p) - order.begin(); };
    EXPECT_LT(pos("/api/people"), pos("/static"));
    EXPECT_LT(pos("/static"), pos("/docs"));
    EXPECT_LT(pos("/docs"), pos("/redoc"));
    // The mount is named "static", so reverse lookup builds file URLs under it.
    EXPECT_EQ(app->url_path_for("static", "/favicon.png"), "/static/favicon.png");
}

TEST_F(AppFactory, FailuresShareOneEnvelope) {
    struct Case {
        const char* kind;
        int status;
        const char* body;
    };
    // Every error carries code, message, data and errors; only the validation error adds "fields".
    // The database conflict is answered with a generic message, never the SQL text.
    const Case cases[] = {
        {"valid", 400, R"({"code":400,"message":"无效","data":null,"errors":"too short","fields":"name"})"},
        {"perm", 403, R"({"code":403,"message":"非法访问，没有角色授权","data":null,"errors":null})"},
        {"auth", 409, R"({"code":409,"message":"注册失败！","data":null,"errors":"用户名'ann'已被占用"})"},
        {"service", 500, R"({"code":500,"message":"未配置","data":null,"errors":null})"},
        {"http", 401, R"({"code":401,"message":"Not authenticated","data":null,"errors":null})"},
        {"model", 422,
         R"({"code":422,"message":"数据校验失败","data":null,"errors":[{"field":"name","message":"必须是字符串类型"},)"
         R"({"field":"age","message":"该字段为必填项"}]})"},
        {"conflict", 409, R"({"code":409,"message":"数据冲突，请刷新后重试","data":null,"errors":null})"},
        {"other", 500, R"({"code":500,"message":"服务器内部错误","data":null,"errors":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto r = get(std::string("/api/raise/") + c.kind);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(AppFactory, BadBodyGetsFormattedErrors) {
    // A fresh client per request; both broken rules are reported, in field order.
    auto r = testhttp::Client(server->port()).request("POST", "/api/people", R"({"name": "a", "age": -1})");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(
        r.body,
        R"({"code":422,"message":"请求参数校验失败","data":null,"errors":[)"
        R"({"field":"name","message":"长度不能少于 2 个字符"},{"field":"age","message":"值不能小于 0"}]})");
    r = testhttp::Client(server->port()).request("POST", "/api/people", R"({"name": "ann", "age": 3})");
    EXPECT_EQ(r.body, R"({"code":200,"message":"已添加","data":{"name":"ann","age":3}})");
}

// A JSON body and three dependencies (a header, the request itself, an awaited one) through a real
// server; a body that fails validation never reaches the dependencies.
TEST_F(AppFactory, ABodyAndThreeDependenciesReachTheHandler) {
    struct Case {
        const char* body;
        std::map<std::string, std::string> headers;
        int status;
        const char* answer;
    };
    // The third case breaks two rules and gets 422 before any dependency runs; the fourth passes
    // validation and fails on the price lookup with 400.
    const Case cases[] = {
        {R"({"item": "pen", "quantity": 2})",
         {{"x-request-id", "r-1"}},
         200,
         R"({"code":200,"message":"操作成功","data":{"item":"pen","total_cents":300,"request_id":"r-1",)"
         R"("client":"127.0.0.1"}})"},
        {R"({"item": "book", "quantity": 1, "note": "gift"})",
         {},
         200,
         R"({"code":200,"message":"操作成功","data":{"item":"book","total_cents":1200,"request_id":"-",)"
         R"("client":"127.0.0.1"}})"},
        {R"({"item": "", "quantity": 0})",
         {{"x-request-id", "r-2"}},
         422,
         R"({"code":422,"message":"请求参数校验失败","data":null,"errors":[)"
         R"({"field":"item","message":"长度不能少于 1 个字符"},{"field":"quantity","message":"值必须大于 0"}]})"},
        {R"({"item": "lamp", "quantity": 2})",
         {},
         400,
         R"({"code":400,"message":"无此商品","data":null,"errors":"lamp","fields":"item"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = testhttp::Client(server->port()).request("POST", "/api/orders", c.body, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
}

// The missing package is enabled here, so its load fails, while the packages after it still load.
TEST(LoadRouter, APackageThatCannotBeImportedIsReportedByNameAndTheOthersStillLoad) {
    AppConfig.load_string(config(R"(
  - {name: apptest_missing, enabled: true, prefix: /x, check_database: false}
  - {name: apptest_empty, enabled: true, prefix: /y, check_database: false}
  - {name: apptest_pkg, enabled: true, prefix: /api, check_database: false}
)"));
    // A bare app, so only what `load_router` adds is present.
    web::App app;
    testing::internal::CaptureStderr();
    taloran_app::load_router(app);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("路由包 apptest_missing 无法加载: module not found: 'apptest_missing'"),
              std::string::npos)
        << log;
    // A package without routers is no error.
    EXPECT_EQ(log.find("apptest_empty 无法加载"), std::string::npos) << log;
    std::vector<std::string> paths;
    for (const auto& r : app.routes()) paths.push_back(r->path);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/api/people"), paths.end());
    // Restores the suite's configuration, since `AppConfig` is shared by every test in the binary.
    AppConfig.load_string(config(good_routers));
}

}  // namespace
