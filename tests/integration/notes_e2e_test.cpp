// The demo's main road end to end, through a real HTTP client against the demo process: register, be
// promoted by the administrator, log in, write and read notes; tenants kept apart, roles enforced, bad
// input refused with nothing stored. On SQLite files, or (run with TALORAN_TEST_BACKEND=postgres) on a
// database of its own of the PostgreSQL server of TALORAN_TEST_PG_URL.
#include "tests/integration/demo_database.hpp"
#include "tests/integration/demo_process.hpp"
#include "tests/support/backend.hpp"
#include "tests/web/http_client.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <regex>
#include <string>

namespace json = boost::json;

namespace {

const std::string kAdminPassword = "admin-pass-e2e";
const std::string kPassword = "user-pass-e2e";

std::string app_yaml() {
    return R"(
webapp: {name: Taloran Demo, version: "0.1.0"}
environment: {model: prod-like, is_prod: false, logging_level: INFO}
auth:
  tenant: {enabled: true, default_tenant_id: 1}
  rebuild_auth_rule: false
  default_admin_users: [admin]
  default_admin_roles: [admin]
  jwt_secret: e2e-secret-of-at-least-32-bytes-length
  access_token_expire_minutes: 30
  refresh_token_expire_minutes: 60
  token_state_refresh_seconds: 0
routers:
  - {name: taloran_core, enabled: true, prefix: "", check_database: false}
  - {name: taloran_auth, enabled: true, prefix: "", check_database: true}
  - {name: taloran_demo, enabled: true, prefix: "", check_database: true}
databases: {Auth: "sqlite:///unused/auth.db", Meta: "sqlite:///unused/meta.db", Demo: "sqlite:///unused/demo.db"}
)";
}

class Api {
  public:
    explicit Api(unsigned short port) : port_(port) {}

    testhttp::Reply call(const std::string& method, const std::string& target, const std::string& body = "",
                         const std::string& token = "") {
        std::map<std::string, std::string> headers;
        if (!token.empty()) headers["authorization"] = "Bearer " + token;
        return testhttp::Client(port_).request(method, target, body, headers);
    }
    std::string login(const std::string& user, const std::string& password) {
        auto r = testhttp::Client(port_).request("POST", "/auth/token",
                                                 "username=" + user + "&password=" + password,
                                                 {{"content-type", "application/x-www-form-urlencoded"}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? std::string(r.json().at("access_token").as_string()) : "";
    }
    void must(const testhttp::Reply& r, int status = 200) { ASSERT_EQ(r.status, status) << r.body; }

  private:
    unsigned short port_;
};

// The "errors" list of a 422 answer as "field: message" lines.
std::vector<std::string> field_errors(const testhttp::Reply& r) {
    std::vector<std::string> out;
    auto body = r.json();
    for (const auto& e : body.at("errors").as_array())
        out.push_back(std::string(e.at("field").as_string()) + ": " +
                      std::string(e.at("message").as_string()));
    return out;
}

class MainRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        database_ = std::make_unique<e2e::DemoDatabase>("notes_e2e");
        if (!database_->available())
            GTEST_SKIP() << "TALORAN_TEST_PG_URL is not set: no PostgreSQL server to run against";
        env_ = database_->env();
        env_["TALORAN_DEFAULT_ADMIN_PASSWORD"] = kAdminPassword;
        config_ = std::make_unique<e2e::ConfigDir>(app_yaml());
        demo_ = std::make_unique<e2e::DemoProcess>(
            e2e::DemoOptions{.config_dir = config_->path(), .data = &data_, .env = env_});
        ASSERT_NE(demo_->port(), 0) << demo_->log();
    }
    void TearDown() override {
        demo_.reset();
        database_.reset();
    }

    std::unique_ptr<e2e::DemoDatabase> database_;
    std::map<std::string, std::string> env_;
    e2e::DataDir data_;
    std::unique_ptr<e2e::ConfigDir> config_;
    std::unique_ptr<e2e::DemoProcess> demo_;
};

TEST_F(MainRoad, RegisterPromoteLogInWriteAndRead) {
    Api api(demo_->port());
    const std::string admin = api.login("admin", kAdminPassword);
    ASSERT_FALSE(admin.empty()) << demo_->log();

    // Three users register themselves; the administrator moves bob to tenant 2 and gives the roles.
    for (const char* user : {"alice", "bob", "carol"})
        api.must(
            api.call("POST", "/auth/register",
                     R"({"username": ")" + std::string(user) + R"(", "password": ")" + kPassword + R"("})"));
    api.must(api.call("PUT", "/api/users/bob/tenant", R"({"tenant_id": 2})", admin));
    for (auto [user, role] : {std::pair{"alice", "editor"}, {"bob", "editor"}, {"carol", "viewer"}})
        api.must(api.call("POST", "/api/roles",
                          R"({"username": ")" + std::string(user) + R"(", "role": ")" + role + R"("})",
                          admin));
    const std::string alice = api.login("alice", kPassword), bob = api.login("bob", kPassword),
                      carol = api.login("carol", kPassword);

    // Only an administrator gives roles, and only roles that exist to users that exist.
    EXPECT_EQ(api.call("POST", "/api/roles", R"({"username": "carol", "role": "editor"})", alice).status,
              403);
    EXPECT_EQ(api.call("POST", "/api/roles", R"({"username": "carol", "role": "owner"})", admin).status, 400);
    EXPECT_EQ(api.call("POST", "/api/roles", R"({"username": "nobody", "role": "editor"})", admin).status,
              404);

    // Writing: stamped with tenant, creator and time; the stored row is the answer.
    auto created = api.call("POST", "/api/notes", R"({"title": "first", "body": "alice's"})", alice);
    api.must(created);
    auto note = created.json().at("data").as_object();
    EXPECT_EQ(note.at("title"), "first");
    EXPECT_EQ(note.at("tenant_id"), 1);
    EXPECT_EQ(note.at("create_by"), "alice");
    EXPECT_TRUE(note.at("create_at").is_string());
    const std::string first_id = json::serialize(note.at("id"));
    api.must(api.call("POST", "/api/notes", R"({"title": "second", "body": ""})", alice));
    auto bobs = api.call("POST", "/api/notes",
                         R"({"title": "bob's", "body": "tenant 2: \"说\" \\ \n\t\u0001"})", bob);
    api.must(bobs);
    EXPECT_EQ(bobs.json().at("data").at("tenant_id"), 2);

    // The list answer, byte for byte: key order, escapes, numbers, null, and the time stamps' form.
    {
        const json::value stored = bobs.json().at("data");
        const std::string at(stored.at("create_at").as_string());
        EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})?)")))
            << at;
        auto list = api.call("GET", "/api/notes", "", bob);
        EXPECT_EQ(
            list.body,
            R"({"code":200,"message":"查询成功","data":[{"id":)" + json::serialize(stored.at("id")) +
                R"(,"tenant_id":2,"title":"bob's","body":"tenant 2: \"说\" \\ \n\t\u0001","create_by":"bob",)"
                R"("create_at":")" +
                at + R"(","update_by":)" + json::serialize(stored.at("update_by")) + R"(,"update_at":)" +
                json::serialize(stored.at("update_at")) + "}]}");
    }

    // Reading: each tenant its own notes, by id.
    auto titles = [&](const std::string& token, const std::string& query = "") {
        auto r = api.call("GET", "/api/notes" + query, "", token);
        std::vector<std::string> out;
        if (r.status != 200)
            return std::vector<std::string>{"status " + std::to_string(r.status) + " " + r.body};
        // The parsed answer is kept in a local: a range-for over a member of a temporary would dangle.
        const json::value page = r.json();
        for (const auto& n : page.at("data").as_array()) out.emplace_back(n.at("title").as_string());
        return out;
    };
    EXPECT_EQ(titles(alice), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(titles(carol, "?limit=1&offset=1"), std::vector<std::string>{"second"});
    EXPECT_EQ(titles(bob), std::vector<std::string>{"bob's"});

    // Another tenant's note is not found, whatever the method, and stays as it was.
    const std::string target = "/api/notes/" + first_id;
    EXPECT_EQ(api.call("GET", target, "", bob).status, 404);
    EXPECT_EQ(api.call("PATCH", target, R"({"title": "taken over"})", bob).status, 404);
    EXPECT_EQ(api.call("DELETE", target, "", bob).status, 404);
    EXPECT_EQ(api.call("GET", target, "", alice).json().at("data").at("title"), "first");

    // A viewer reads but does not write; without a token nothing at all.
    EXPECT_EQ(api.call("GET", target, "", carol).status, 200);
    EXPECT_EQ(api.call("POST", "/api/notes", R"({"title": "x", "body": "y"})", carol).status, 403);
    EXPECT_EQ(api.call("PATCH", target, R"({"title": "x"})", carol).status, 403);
    EXPECT_EQ(api.call("DELETE", target, "", carol).status, 403);
    EXPECT_EQ(api.call("GET", "/api/notes").status, 401);

    // Bad input: 422 with the field and its message, and nothing stored.
    struct Bad {
        std::string method, target, body, error;
    };
    const std::string long_title(101, 'x');
    const Bad bad[] = {
        {"GET", "/api/notes?limit=0", "", "limit: 值不能小于 1"},
        {"GET", "/api/notes?limit=101", "", "limit: 值不能大于 100"},
        {"GET", "/api/notes?offset=-1", "", "offset: 值不能小于 0"},
        {"POST", "/api/notes", R"({"title": "", "body": "b"})", "title: 长度不能少于 1 个字符"},
        {"POST", "/api/notes", R"({"title": ")" + long_title + R"(", "body": "b"})",
         "title: 长度不能超过 100 个字符"},
        {"POST", "/api/notes", R"({"title": "t", "body": 5})", "body: 必须是字符串类型"},
        {"POST", "/api/notes", R"({"title": "t"})", "body: 该字段为必填项"},
        {"PATCH", target, R"({"title": ""})", "title: 长度不能少于 1 个字符"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.method + " " + b.target + " " + b.body);
        auto r = api.call(b.method, b.target, b.body, alice);
        EXPECT_EQ(r.status, 422) << r.body;
        if (r.status == 422) {
            EXPECT_EQ(field_errors(r), std::vector<std::string>{b.error}) << r.body;
        }
    }
    EXPECT_EQ(titles(alice), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(api.call("GET", "/api/notes/abc", "", alice).status, 422);

    // The owner's tenant changes and deletes its own notes.
    auto changed = api.call("PATCH", target, R"({"title": "first, edited"})", alice);
    api.must(changed);
    EXPECT_EQ(changed.json().at("data").at("title"), "first, edited");
    EXPECT_EQ(changed.json().at("data").at("body"), "alice's");
    EXPECT_EQ(changed.json().at("data").at("update_by"), "alice");
    api.must(api.call("DELETE", target, "", alice));
    EXPECT_EQ(api.call("GET", target, "", alice).status, 404);
    EXPECT_EQ(titles(alice), std::vector<std::string>{"second"});
    EXPECT_EQ(titles(bob), std::vector<std::string>{"bob's"});
}

TEST_F(MainRoad, RolesGivenByTheAdministratorSurviveARestart) {
    Api api(demo_->port());
    const std::string admin = api.login("admin", kAdminPassword);
    api.must(
        api.call("POST", "/auth/register", R"({"username": "dave", "password": ")" + kPassword + R"("})"));
    api.must(api.call("POST", "/api/roles", R"({"username": "dave", "role": "editor"})", admin));

    // A second process on the same databases: the stored policy still holds dave's role.
    e2e::DemoProcess again(e2e::DemoOptions{.config_dir = config_->path(), .data = &data_, .env = env_});
    ASSERT_NE(again.port(), 0) << again.log();
    Api second(again.port());
    const std::string dave = second.login("dave", kPassword);
    EXPECT_EQ(second.call("POST", "/api/notes", R"({"title": "kept", "body": ""})", dave).status, 200);
}

}  // namespace
