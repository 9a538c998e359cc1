// The demo's generic data routes end to end, through the demo program and a real HTTP client: the
// catalogue's paths "demo" and "notes" lead to the notes table, reads and writes stay in the caller's
// tenant, a list is stored whole or not at all. On SQLite files, or (run with
// TALORAN_TEST_BACKEND=postgres) on a database of its own of the PostgreSQL server of TALORAN_TEST_PG_URL.
#include "tests/integration/demo_database.hpp"
#include "tests/integration/demo_process.hpp"
#include "tests/support/backend.hpp"
#include "tests/web/http_client.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <map>
#include <string>
#include <vector>

namespace json = boost::json;

namespace {

using Headers = std::map<std::string, std::string>;

// Every test of the suite shares one World, so each test uses usernames and tenants of its own to
// keep its rows apart from the others.
class GenericRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The World is built even when PostgreSQL is unavailable, so TearDownTestSuite always has
        // something to delete; the tests then skip in SetUp.
        world = new World;
        if (!world->databases.available()) return;
        start_demo();
        // The admin token is fetched only after a successful start; an empty token makes every
        // test fail in SetUp with the log.
        if (world->demo->port() != 0) world->admin = login("admin", "e2e-admin-password");
    }
    // Each start uses the same configuration folder, SQLite folder and database variables, so a
    // restart, as in the last test, finds the data the earlier run wrote.
    static void start_demo() {
        world->demo = std::make_unique<e2e::DemoProcess>(e2e::DemoOptions{
            .config_dir = world->config.path(), .data = &world->data, .env = world->databases.env()});
    }
    static void TearDownTestSuite() {
        // demo is null when the suite skipped, so it is stopped only if it exists, and before the
        // World that owns its data is deleted.
        if (world->demo) world->demo->stop();
        delete world;
        world = nullptr;
    }
    void SetUp() override {
        if (!world->databases.available())
            GTEST_SKIP() << "TALORAN_TEST_PG_URL is not set: PostgreSQL tests skipped";
        ASSERT_NE(world->demo->port(), 0) << "the demo did not start:\n" << world->demo->log();
        ASSERT_FALSE(world->admin.empty()) << world->demo->log();
    }

    static testhttp::Reply call(const std::string& method, const std::string& target,
                                const std::string& body = {}, Headers headers = {}) {
        // Each call opens a new connection to the demo's current port, so calls keep working after
        // a restart.
        return testhttp::Client(world->demo->port()).request(method, target, body, headers);
    }

    static Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

    // The credentials go into a form body without URL-encoding, so usernames and passwords here
    // must not contain '&', '=' or '%'; any reply other than 200 gives an empty token.
    static std::string login(const std::string& username, const std::string& password) {
        auto r = call("POST", "/auth/token", "username=" + username + "&password=" + password,
                      {{"content-type", "application/x-www-form-urlencoded"}});
        if (r.status != 200) return {};
        return std::string(r.json().at("access_token").as_string());
    }

    // A new user of `tenant` with `role` (none: no role), logged in: the headers of its requests.
    static Headers user(const std::string& username, std::int64_t tenant, const std::string& role) {
        // The password is derived from the username, so only login needs it.
        const std::string password = "secret-of-" + username;
        auto r = call("POST", "/auth/register",
                      json::serialize(json::object{{"username", username}, {"password", password}}));
        // EXPECT rather than ASSERT: a failed step is reported, but the helper still returns, and
        // the test then fails on the user's own requests.
        EXPECT_EQ(r.status, 200) << r.body;
        // The admin moves the user into its tenant, and adds a role if one is given; the login
        // comes last, after both are in place.
        r = call("PUT", "/api/users/" + username + "/tenant",
                 json::serialize(json::object{{"tenant_id", tenant}}), bearer(world->admin));
        EXPECT_EQ(r.status, 200) << r.body;
        if (!role.empty()) {
            r = call("POST", "/api/roles",
                     json::serialize(json::object{{"username", username}, {"role", role}}),
                     bearer(world->admin));
            EXPECT_EQ(r.status, 200) << r.body;
        }
        return bearer(login(username, password));
    }

    // Keeps the order of the rows as answered.
    static std::vector<std::string> titles(const json::value& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows.as_array()) out.emplace_back(row.at("title").as_string());
        return out;
    }
    // The titles of the caller's notes, as the generic list answers them.
    static std::vector<std::string> listed(const Headers& who) {
        // limit=100 is above any count these tests create, so every row of the caller comes back.
        auto r = call("GET", "/api/generic/demo/notes?limit=100", {}, who);
        EXPECT_EQ(r.status, 200) << r.body;
        // Gives an empty list on error, so the failure is reported here and not as a JSON
        // exception.
        return r.status == 200 ? titles(r.json().at("data")) : std::vector<std::string>{};
    }

    // Members are built in declaration order: the configuration, the data folder and the database
    // exist before the demo starts on them.
    struct World {
        e2e::ConfigDir config{e2e::kDemoAppYaml};
        e2e::DataDir data;
        e2e::DemoDatabase databases{"generic_e2e"};
        std::unique_ptr<e2e::DemoProcess> demo;
        std::string admin;
    };
    static inline World* world = nullptr;
};

using Titles = std::vector<std::string>;

TEST_F(GenericRoutes, CreateOneAndAListThenListAndPage) {
    const Headers ann = user("ann", 11, "editor");
    // Audit columns in a payload do not count: the tenant guard stamps who wrote the row.
    auto r = call("POST", "/api/generic/demo/notes", R"({"title": "first", "create_by": "mallory"})", ann);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::value one = r.json().at("data");
    ASSERT_EQ(one.as_array().size(), 1u) << r.body;
    EXPECT_EQ(one.at(0).at("title"), "first");
    EXPECT_EQ(one.at(0).at("tenant_id"), 11);
    EXPECT_EQ(one.at(0).at("create_by"), "ann");
    // An omitted body is stored as an empty string.
    EXPECT_EQ(one.at(0).at("body"), "");

    r = call("POST", "/api/generic/demo/notes", R"([{"title": "second"}, {"title": "third", "body": "b"}])",
             ann);
    ASSERT_EQ(r.status, 200) << r.body;
    // A list answers with the count of rows it stored.
    EXPECT_EQ(r.json().at("message"), "新增 2 条记录");
    EXPECT_EQ(titles(r.json().at("data")), (Titles{"second", "third"}));

    EXPECT_EQ(listed(ann), (Titles{"first", "second", "third"}));
    // With offset 1 and limit 2, "first" is skipped and the next two come back; total still counts
    // all 3 rows.
    r = call("GET", "/api/generic/demo/notes?format=page&limit=2&offset=1", {}, ann);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(titles(r.json().at("data").at("rows")), (Titles{"second", "third"}));
    EXPECT_EQ(r.json().at("data").at("total"), 3);
    r = call("GET", "/api/generic/demo/notes?format=list&limit=1", {}, ann);
    EXPECT_EQ(titles(r.json().at("data")), (Titles{"first"}));

    // The same table as the notes resource.
    r = call("GET", "/api/notes", {}, ann);
    EXPECT_EQ(titles(r.json().at("data")), (Titles{"first", "second", "third"}));
}

TEST_F(GenericRoutes, AnInvalidItemIsA422NamingItAndNothingIsStored) {
    const Headers bea = user("bea", 12, "editor");
    // 101 characters, one more than the limit of 100.
    const std::string long_title(101, 'x');
    struct Case {
        std::string body;
        int status;
        std::string errors;  // the answer's "errors", serialised
    };
    // Errors in a list name the item's zero-based index before the field, as in "1 -> title" for
    // the second item; a single object names the bare field.
    const Case cases[] = {
        {R"([{"title": "kept?"}, {"body": "no title"}])", 422,
         R"([{"field":"1 -> title","message":"该字段为必填项"}])"},
        {R"([{"title": "a"}, {"title": "b"}, {"title": ")" + long_title + R"("}])", 422,
         R"([{"field":"2 -> title","message":"长度不能超过 100 个字符"}])"},
        {R"({"title": 5})", 422, R"([{"field":"title","message":"必须是字符串类型"}])"},
        // Valid items, but the second is another tenant's: the first, inserted already, goes back too.
        {R"([{"title": "mine"}, {"title": "theirs", "tenant_id": 99}])", 403,
         R"("当前用户的租户与数据的租户信息不一致")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = call("POST", "/api/generic/demo/notes", c.body, bea);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(json::serialize(r.json().at("errors")), c.errors) << r.body;
        // After every case, including the 403 whose first item had been inserted, no row of the
        // tenant remains.
        EXPECT_EQ(listed(bea), Titles{});
    }
    // The paged total confirms that none is stored.
    auto page = call("GET", "/api/generic/demo/notes?format=page", {}, bea);
    EXPECT_EQ(page.json().at("data").at("total"), 0) << page.body;
}

TEST_F(GenericRoutes, UnknownPathsAndBadQueriesAreAnsweredAsSuch) {
    const Headers cid = user("cid", 13, "editor");
    struct Case {
        std::string method, target;
        int status;
        std::string body;
    };
    // The whole body of each reply is compared, so the message text, the "fields" value and the
    // key order must all match.
    const Case cases[] = {
        {"GET", "/api/generic/nope/notes", 400,
         R"({"code":400,"message":"验证失败","data":null,"errors":"nope不存在，请检查元数据设置","fields":"schema_path"})"},
        {"POST", "/api/generic/demo/nope", 400,
         R"({"code":400,"message":"验证失败","data":null,"errors":"nope不存在，请检查元数据设置","fields":"entity_path"})"},
        // The schema's name is no path: only its router name is.
        {"GET", "/api/generic/Demo/notes", 400,
         R"({"code":400,"message":"验证失败","data":null,"errors":"Demo不存在，请检查元数据设置","fields":"schema_path"})"},
        {"GET", "/api/generic/demo/t_note", 400,
         R"({"code":400,"message":"验证失败","data":null,"errors":"t_note不存在，请检查元数据设置","fields":"entity_path"})"},
        {"GET", "/api/generic/demo/notes?format=tree", 422,
         R"({"code":422,"message":"请求参数校验失败","data":null,"errors":[{"field":"format","message":"值必须是: 'list'（列表）或 'page'（分页）"}]})"},
        {"GET", "/api/generic/demo/notes?limit=0&offset=-1", 422,
         R"({"code":422,"message":"请求参数校验失败","data":null,"errors":[{"field":"limit","message":"值不能小于 1"},{"field":"offset","message":"值不能小于 0"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // A POST carries a valid body, so only the path or the query can fail.
        auto r = call(c.method, c.target, c.method == "POST" ? R"({"title": "x"})" : "", cid);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    // None of these requests may leave a row behind.
    EXPECT_EQ(listed(cid), Titles{});
}

TEST_F(GenericRoutes, AnotherTenantsRowsAreNeverListed) {
    // Dan and eve are in different tenants, 14 and 15.
    const Headers dan = user("dan", 14, "editor");
    const Headers eve = user("eve", 15, "editor");
    ASSERT_EQ(call("POST", "/api/generic/demo/notes", R"([{"title": "d1"}, {"title": "d2"}])", dan).status,
              200);
    ASSERT_EQ(call("POST", "/api/generic/demo/notes", R"({"title": "e1"})", eve).status, 200);
    EXPECT_EQ(listed(dan), (Titles{"d1", "d2"}));
    EXPECT_EQ(listed(eve), (Titles{"e1"}));
    // Offset 1 is past eve's only row, so rows is empty, while total is 1: it counts eve's rows
    // and none of dan's.
    auto page = call("GET", "/api/generic/demo/notes?format=page&offset=1", {}, eve);
    EXPECT_EQ(titles(page.json().at("data").at("rows")), Titles{});
    EXPECT_EQ(page.json().at("data").at("total"), 1);
}

TEST_F(GenericRoutes, AViewerReadsButDoesNotCreate) {
    // In tenant 16, fay has the viewer role and gil has none.
    const Headers fay = user("fay", 16, "viewer");
    const Headers gil = user("gil", 16, "");
    EXPECT_EQ(listed(fay), Titles{});
    auto r = call("POST", "/api/generic/demo/notes", R"({"title": "no"})", fay);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json().at("message"), "非法访问，没有权限授权");
    // A role is required even to read; a request with no token is 401, not 403.
    EXPECT_EQ(call("GET", "/api/generic/demo/notes", {}, gil).status, 403);
    EXPECT_EQ(call("GET", "/api/generic/demo/notes").status, 401);
    EXPECT_EQ(listed(fay), Titles{});
}

// Last: it restarts the suite's demo. A start on a filled catalogue adds nothing and breaks nothing.
TEST_F(GenericRoutes, ASecondStartFindsTheCatalogueAndTheRows) {
    // The suite's demo is stopped (exit status 0 expected) and started again on the same data; the
    // note written before the restart must still be listed for hal.
    const Headers hal = user("hal", 17, "editor");
    ASSERT_EQ(call("POST", "/api/generic/demo/notes", R"({"title": "kept"})", hal).status, 200);
    ASSERT_EQ(world->demo->stop(), 0) << world->demo->log();
    start_demo();
    ASSERT_NE(world->demo->port(), 0) << "the demo did not start again:\n" << world->demo->log();
    EXPECT_EQ(listed(hal), Titles{"kept"});
}

}  // namespace
