// The demo's access rights and resources held against a hostile user, end to end through the demo
// program and a real HTTP client: reserved administrator names and names that stored policies bind, keys
// the database assigns, the token key, the tokens of one login and how their end is kept, tenant moves
// and bounded writes. On SQLite files, or (run with TALORAN_TEST_BACKEND=postgres) on a database of its
// own of the PostgreSQL server of TALORAN_TEST_PG_URL.
#include "platform/runtime/loop.hpp"
#include "platform/sql/sql.hpp"
#include "tests/integration/demo_database.hpp"
#include "tests/integration/demo_process.hpp"
#include "tests/support/backend.hpp"
#include "tests/web/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace json = boost::json;

namespace {

using Headers = std::map<std::string, std::string>;

struct DemoConfig {
    bool is_prod = false;
    // The value of auth.jwt_secret, as YAML; empty: the key is left out.
    std::string jwt_secret = "e2e-secret-of-at-least-32-bytes-length";
    bool admin_password = true;
    // The value of auth.default_admin_users, as YAML.
    std::string admin_users = "[admin, ops]";
    int access_minutes = 30;
    int refresh_minutes = 60;
    // Lines added to the "auth" section.
    std::string auth_extra = "";
    // Sections added at the end.
    std::string extra = "";
};

std::string app_yaml(const DemoConfig& c) {
    std::string yaml = std::string(R"(
webapp: {name: Taloran Demo, version: "0.1.0"}
environment: {model: test, is_prod: )") +
                       (c.is_prod ? "true" : "false") + R"(, logging_level: INFO}
auth:
  tenant: {enabled: true, default_tenant_id: 1}
  rebuild_auth_rule: false
  default_admin_roles: [admin]
)";
    yaml += "  default_admin_users: " + c.admin_users + "\n";
    yaml += "  access_token_expire_minutes: " + std::to_string(c.access_minutes) + "\n";
    yaml += "  refresh_token_expire_minutes: " + std::to_string(c.refresh_minutes) + "\n";
    if (!c.jwt_secret.empty()) yaml += "  jwt_secret: " + c.jwt_secret + "\n";
    if (c.admin_password) yaml += "  default_admin_password: e2e-admin-password\n";
    yaml += c.auth_extra;
    yaml += R"(
routers:
  - {name: taloran_core, enabled: true, prefix: "", check_database: false}
  - {name: taloran_auth, enabled: true, prefix: "", check_database: true}
  - {name: taloran_demo, enabled: true, prefix: "", check_database: true}
databases: {Auth: "sqlite:///unused/auth.db", Meta: "sqlite:///unused/meta.db", Demo: "sqlite:///unused/demo.db"}
)";
    return yaml + c.extra;
}

// The demo's environment: the token key and the administrators' password come from the file alone
// (an empty variable counts as none).
std::map<std::string, std::string> file_secrets(std::map<std::string, std::string> env = {}) {
    env.emplace("TALORAN_JWT_SECRET", "");
    env.emplace("TALORAN_DEFAULT_ADMIN_PASSWORD", "");
    return env;
}

testhttp::Reply call(unsigned short port, const std::string& method, const std::string& target,
                     const std::string& body = {}, Headers headers = {}) {
    return testhttp::Client(port).request(method, target, body, headers);
}

Headers bearer(const std::string& token) {
    return {{"authorization", "Bearer " + token}};
}

std::string register_body(const std::string& username, const std::string& password) {
    return json::serialize(json::object{{"username", username}, {"password", password}});
}

// The body of a new note.
std::string note(const std::string& title) {
    return json::serialize(json::object{{"title", title}, {"body", ""}});
}

std::string base64url(const unsigned char* data, std::size_t n) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int have = 0;
    for (std::size_t i = 0; i < n; ++i) {
        bits = (bits << 8) | data[i];
        have += 8;
        while (have >= 6) {
            out += alphabet[(bits >> (have - 6)) & 0x3f];
            have -= 6;
        }
    }
    if (have > 0) out += alphabet[(bits << (6 - have)) & 0x3f];
    return out;
}

std::string base64url(const std::string& text) {
    return base64url(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// An access token for `user` signed with `key`, as a forger who guessed the key would make it.
std::string forged_token(const std::string& user, const std::string& key) {
    const std::int64_t now = std::time(nullptr);
    json::object claims{{"sub", user},      {"tid", 1},          {"typ", "access"},   {"iat", now},
                        {"exp", now + 600}, {"jti", "forged-1"}, {"sid", "forged-s"}, {"ver", 0}};
    std::string signing =
        base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(json::serialize(claims));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
    return signing + "." + base64url(mac, len);
}

// The claims of a token, read without checking it.
json::value payload_of(const std::string& token) {
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    std::string text;
    std::uint32_t bits = 0;
    int have = 0;
    for (char c : token.substr(first + 1, second - first - 1)) {
        const std::uint32_t v = c >= 'A' && c <= 'Z'   ? c - 'A'
                                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                                : c >= '0' && c <= '9' ? c - '0' + 52
                                : c == '-'             ? 62
                                                       : 63;
        bits = (bits << 6) | v;
        have += 6;
        if (have >= 8) {
            text += static_cast<char>((bits >> (have - 8)) & 0xff);
            have -= 8;
        }
    }
    return json::parse(text);
}

// The "Auth" database of a demo run.
std::string auth_url(const e2e::DataDir& data, const e2e::DemoDatabase& databases) {
    const auto env = databases.env();
    return env.empty() ? data.url("auth.db") : env.at("TALORAN_DB_AUTH_URL");
}

// Until when the "Auth" database at `url` keeps the revocation `token_id` (a token's "jti" or a login's
// "sid"); 0 when it keeps none.
std::int64_t stored_revocation(const std::string& url, const std::string& token_id) {
    namespace sql = taloran::sql;
    const std::string table =
        taloran_tests::on_postgres() ? "auth.t_auth_revoked_token" : "t_auth_revoked_token";
    auto read = [](sql::Engine e, std::string text,
                   sql::Params params) -> boost::asio::awaitable<sql::Value> {
        sql::Result r =
            co_await e.connect([&](sql::AsyncConnection& c) -> boost::asio::awaitable<sql::Result> {
                co_return co_await c.execute(text, params);
            });
        e.close();
        co_return r.scalar();
    };
    taloran::rt::LoopPool pool(1);
    pool.start();
    const sql::Value expires = taloran::rt::run_sync(
        pool, read(sql::create_async_engine(url), "SELECT expires_at FROM " + table + " WHERE token_id = ?",
                   {token_id}));
    return expires.is_null() ? 0 : expires.as_int();
}

// Another process's write lock on an SQLite file (BEGIN IMMEDIATE), held until released or destroyed.
class WriteLock {
  public:
    explicit WriteLock(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &db_) == SQLITE_OK &&
            sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK)
            held_ = true;
    }
    ~WriteLock() { release(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    bool held() const { return held_; }
    void release() {
        if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        held_ = false;
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
    }

  private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

// ---- one demo for the suite: tokens, keys, tenants, limits ----

class Security : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        world = new World;
        if (!world->databases.available()) return;
        start();
        if (world->demo->port() != 0) world->admin = login("admin", "e2e-admin-password").access;
    }
    static void start() {
        world->demo =
            std::make_unique<e2e::DemoProcess>(e2e::DemoOptions{.config_dir = world->config.path(),
                                                                .data = &world->data,
                                                                .env = file_secrets(world->databases.env())});
    }
    // A new process on the same databases: what it knows of tokens it reads from them.
    static void restart() {
        EXPECT_EQ(world->demo->stop(), 0) << world->demo->log();
        start();
        ASSERT_NE(world->demo->port(), 0) << "the demo did not start again:\n" << world->demo->log();
    }
    static void TearDownTestSuite() {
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
        return ::call(world->demo->port(), method, target, body, headers);
    }

    struct Tokens {
        std::string access;
        std::string refresh;
    };
    static Tokens tokens_of(const testhttp::Reply& r) {
        if (r.status != 200) return {};
        json::value v = r.json();
        const json::value& t = v.as_object().contains("data") ? v.at("data") : v;
        return {std::string(t.at("access_token").as_string()),
                std::string(t.at("refresh_token").as_string())};
    }
    static Tokens login(const std::string& username, const std::string& password) {
        return tokens_of(call("POST", "/auth/login", register_body(username, password)));
    }
    static testhttp::Reply refresh(const std::string& token) {
        return call("POST", "/auth/refresh", json::serialize(json::object{{"refresh_token", token}}));
    }

    // A new user of `tenant` with the role "editor", logged in.
    static Tokens editor(const std::string& username, std::int64_t tenant) {
        const std::string password = "secret-of-" + username;
        auto r = call("POST", "/auth/register", register_body(username, password));
        EXPECT_EQ(r.status, 200) << r.body;
        if (tenant != 1) {
            r = call("PUT", "/api/users/" + username + "/tenant",
                     json::serialize(json::object{{"tenant_id", tenant}}), bearer(world->admin));
            EXPECT_EQ(r.status, 200) << r.body;
        }
        r = call("POST", "/api/roles",
                 json::serialize(json::object{{"username", username}, {"role", "editor"}}),
                 bearer(world->admin));
        EXPECT_EQ(r.status, 200) << r.body;
        return login(username, password);
    }

    // The titles of the caller's notes; empty with a status other than 200.
    static std::vector<std::string> titles(const std::string& token) {
        auto r = call("GET", "/api/notes?limit=100", {}, bearer(token));
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> out;
        if (r.status != 200) return out;
        const json::value answer = r.json();
        for (const auto& row : answer.at("data").as_array()) out.emplace_back(row.at("title").as_string());
        return out;
    }
    static int status_of_list(const std::string& token) {
        return call("GET", "/api/notes?limit=1", {}, bearer(token)).status;
    }

    struct World {
        // Token state read again only every ten minutes: what a process changes itself must hold at once.
        e2e::ConfigDir config{app_yaml({.auth_extra = "  token_state_refresh_seconds: 600\n",
                                        .extra = "generic: {max_list_items: 5}\n"})};
        e2e::DataDir data;
        e2e::DemoDatabase databases{"security_e2e"};
        std::unique_ptr<e2e::DemoProcess> demo;
        std::string admin;
    };
    static inline World* world = nullptr;
};

TEST_F(Security, ClientChosenKeysAreIgnoredOnEveryCreateRoute) {
    Tokens one = editor("keys_one", 1);
    Tokens two = editor("keys_two", 2);
    auto r = call("POST", "/api/notes", note("first of one"), bearer(one.access));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::int64_t taken = r.json().at("data").at("id").as_int64();

    // A key at the top of the range would use up the sequence; a key of another tenant's row would tell
    // that it exists (409 against 200). Each is ignored, on each route, in either tenant.
    struct Case {
        const char* route;
        json::value body;
    };
    const std::int64_t top = 9223372036854775807;
    const Case cases[] = {
        {"/api/generic/demo/notes", json::object{{"title", "max"}, {"id", top}}},
        {"/api/generic/demo/notes", json::object{{"title", "probe"}, {"id", taken}}},
        {"/api/generic/demo/notes", json::array{json::object{{"title", "l1"}, {"id", taken}},
                                                json::object{{"title", "l2"}, {"id", top - 1}}}},
        {"/api/notes", json::object{{"title", "notes max"}, {"body", ""}, {"id", top}}},
        {"/api/notes", json::object{{"title", "notes probe"}, {"body", ""}, {"id", taken}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + json::serialize(c.body));
        r = call("POST", c.route, json::serialize(c.body), bearer(two.access));
        ASSERT_EQ(r.status, 200) << r.body;
        json::value data = r.json().at("data");
        for (const auto& row : data.is_array() ? data.as_array() : json::array{data}) {
            const std::int64_t id = row.at("id").as_int64();
            EXPECT_NE(id, taken);
            EXPECT_LT(id, top - 1);
        }
    }
    // Every tenant goes on inserting, and tenant 1's note is still its own.
    for (const Tokens* who : {&one, &two}) {
        r = call("POST", "/api/notes", note("after"), bearer(who->access));
        EXPECT_EQ(r.status, 200) << r.body;
    }
    r = call("GET", "/api/notes/" + std::to_string(taken), {}, bearer(one.access));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("data").at("title"), "first of one");
}

TEST_F(Security, LogoutEndsEveryTokenOfTheLogin) {
    editor("leaving", 1);
    Tokens first = login("leaving", "secret-of-leaving");
    Tokens other = login("leaving", "secret-of-leaving");  // another login goes on
    auto r = refresh(first.refresh);
    ASSERT_EQ(r.status, 200) << r.body;
    Tokens second = tokens_of(r);
    ASSERT_EQ(status_of_list(first.access), 200);
    ASSERT_EQ(call("POST", "/auth/logout", {}, bearer(second.access)).status, 200);
    EXPECT_EQ(status_of_list(first.access), 401);
    EXPECT_EQ(status_of_list(second.access), 401);
    EXPECT_EQ(refresh(second.refresh).status, 401);
    EXPECT_EQ(status_of_list(other.access), 200);
    EXPECT_EQ(refresh(other.refresh).status, 200);
}

TEST_F(Security, ASpentRefreshTokenPresentedAgainEndsTheLogin) {
    editor("replayed", 1);
    Tokens first = login("replayed", "secret-of-replayed");
    Tokens other = login("replayed", "secret-of-replayed");
    auto r = refresh(first.refresh);
    ASSERT_EQ(r.status, 200) << r.body;
    Tokens second = tokens_of(r);
    ASSERT_EQ(status_of_list(second.access), 200);

    EXPECT_EQ(refresh(first.refresh).status, 401);  // the replay
    EXPECT_EQ(status_of_list(first.access), 401);
    EXPECT_EQ(status_of_list(second.access), 401);
    EXPECT_EQ(refresh(second.refresh).status, 401);
    EXPECT_EQ(status_of_list(other.access), 200);
}

// The end of a login is stored before any answer says it ended. While another process holds auth.db's
// write lock, a logout and the replay of a spent refresh token are 503s that change nothing; sent again
// once the lock is free, they end their logins, and the ends outlive a restart.
TEST_F(Security, ALoginEndsOnlyOnceStoredAndStaysEndedAfterARestart) {
    if (taloran_tests::on_postgres()) GTEST_SKIP() << "SQLite's write lock, held by another process";
    Tokens leaving = editor("busy_leaving", 1);
    editor("busy_replayed", 1);
    Tokens first = login("busy_replayed", "secret-of-busy_replayed");
    auto r = refresh(first.refresh);
    ASSERT_EQ(r.status, 200) << r.body;
    const Tokens second = tokens_of(r);

    WriteLock lock(world->data.path() / "auth.db");
    ASSERT_TRUE(lock.held());
    auto logout = std::async(std::launch::async,
                             [&] { return call("POST", "/auth/logout", {}, bearer(leaving.access)); });
    auto replay = std::async(std::launch::async, [&] { return refresh(first.refresh); });
    const testhttp::Reply busy[] = {logout.get(), replay.get()};
    lock.release();
    for (const auto& b : busy) {
        EXPECT_EQ(b.status, 503) << b.body;
        EXPECT_EQ(b.header("retry-after"), "1");
    }

    r = call("POST", "/auth/logout", {}, bearer(leaving.access));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(refresh(first.refresh).status, 401);
    restart();
    EXPECT_EQ(status_of_list(leaving.access), 401);
    EXPECT_EQ(refresh(leaving.refresh).status, 401);
    EXPECT_EQ(status_of_list(second.access), 401);
    EXPECT_EQ(refresh(second.refresh).status, 401);
    EXPECT_EQ(status_of_list(world->admin), 200);
}

TEST_F(Security, ATenantMoveHoldsAtOnce) {
    Tokens stays = editor("stays_one", 1);
    Tokens mover = editor("mover", 1);
    ASSERT_EQ(call("POST", "/api/notes", note("of tenant one"), bearer(stays.access)).status, 200);
    auto before = titles(mover.access);  // the user, and its tenant, are now in the process's view
    ASSERT_EQ(std::count(before.begin(), before.end(), "of tenant one"), 1);

    auto r = call("PUT", "/api/users/mover/tenant", json::serialize(json::object{{"tenant_id", 3}}),
                  bearer(world->admin));
    ASSERT_EQ(r.status, 200) << r.body;
    // The same token, at once: tenant 3's notes only, and what it writes belongs to tenant 3.
    EXPECT_EQ(titles(mover.access), std::vector<std::string>{});
    r = call("POST", "/api/notes", note("of tenant three"), bearer(mover.access));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("data").at("tenant_id"), 3);
    const auto left = titles(stays.access);
    EXPECT_EQ(std::count(left.begin(), left.end(), "of tenant three"), 0);
}

TEST_F(Security, AListBodyIsBoundedAndNothingOfATooLongOneIsStored) {
    Tokens who = editor("bulk", 4);
    auto items = [](int n, const std::string& prefix) {
        json::array list;
        for (int i = 0; i < n; ++i) list.push_back(json::object{{"title", prefix + std::to_string(i)}});
        return json::serialize(list);
    };
    auto r = call("POST", "/api/generic/demo/notes", items(6, "six-"), bearer(who.access));
    EXPECT_EQ(r.status, 413) << r.body;
    EXPECT_EQ(r.json().at("code"), 413);
    EXPECT_EQ(titles(who.access), std::vector<std::string>{});
    r = call("POST", "/api/generic/demo/notes", items(5, "five-"), bearer(who.access));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(titles(who.access).size(), 5u);
}

TEST_F(Security, TheFormLoginAppliesTheLimitsOfTheJsonLogin) {
    const std::string huge(512 * 1024, 'p');  // under the server's body limit
    const std::string long_name(33, 'n');
    struct Case {
        const char* what;
        std::string username;
        std::string password;
        const char* field;
    };
    const Case cases[] = {
        {"a 512 KiB password", "admin", huge, "password"},
        {"a 129-character password", "admin", std::string(129, 'p'), "password"},
        {"a 33-character name", long_name, "e2e-admin-password", "username"},
        {"an empty password", "admin", "", "password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto form = call("POST", "/auth/token", "username=" + c.username + "&password=" + c.password,
                         {{"content-type", "application/x-www-form-urlencoded"}});
        auto json_login = call("POST", "/auth/login", register_body(c.username, c.password));
        for (const auto* r : {&form, &json_login}) {
            EXPECT_EQ(r->status, 422) << r->body.substr(0, 400);
            EXPECT_NE(r->body.find(c.field), std::string::npos) << r->body.substr(0, 400);
        }
    }
}

TEST_F(Security, ALockWaitThatRunsOutIsA503WithRetryAfter) {
    if (taloran_tests::on_postgres()) GTEST_SKIP() << "SQLite's write lock, held by another process";
    Tokens who = editor("waiting", 1);
    // Another process holds the write lock of the notes' database for longer than the demo waits.
    WriteLock lock(world->data.path() / "demo.db");
    ASSERT_TRUE(lock.held());
    auto r = call("POST", "/api/notes", note("while locked"), bearer(who.access));
    lock.release();
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.header("retry-after"), "1");
    EXPECT_EQ(r.json().at("code"), 503);
    // Once the lock is free, the same request passes.
    r = call("POST", "/api/notes", note("after the lock"), bearer(who.access));
    EXPECT_EQ(r.status, 200) << r.body;
}

// ---- start-ups of their own ----

// The names of auth.default_admin_users are taken whether or not their accounts exist: in development
// without an initial password (no account is made), and in production (the check is skipped). So are
// names that a stored policy row binds: after the administrators were renamed, the bindings the earlier
// names were given stay, and a stranger registering one of them would be an administrator.
TEST(SecurityStartup, AdministratorNamesCannotBeRegistered) {
    e2e::DemoDatabase databases("security_names");
    if (!databases.available()) GTEST_SKIP() << "TALORAN_TEST_PG_URL is not set: PostgreSQL tests skipped";
    e2e::DataDir data;
    struct Start {
        const char* what;
        bool is_prod;
        const char* admin_users;
        std::vector<const char*> taken;
        const char* someone;
    };
    const Start starts[] = {
        {"development without a password", false, "[admin, ops]", {"admin", "ops"}, "someone_dev"},
        {"production", true, "[admin, ops]", {"admin", "ops"}, "someone_prod"},
        {"administrators renamed", false, "[root]", {"admin", "ops", "root"}, "someone_renamed"},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.what);
        e2e::ConfigDir config(
            app_yaml({.is_prod = start.is_prod, .admin_password = false, .admin_users = start.admin_users}));
        e2e::DemoProcess demo(
            {.config_dir = config.path(), .data = &data, .env = file_secrets(databases.env())});
        ASSERT_NE(demo.port(), 0) << demo.log();
        for (const char* name : start.taken) {
            auto r = call(demo.port(), "POST", "/auth/register", register_body(name, "attacker-pass-1"));
            EXPECT_EQ(r.status, 400) << name << " " << r.body;
            EXPECT_EQ(r.json().at("message"), "注册失败！");
            EXPECT_EQ(r.json().at("errors"), json::value(std::string("用户名'") + name + "'已被占用"));
            auto token = call(demo.port(), "POST", "/auth/login", register_body(name, "attacker-pass-1"));
            EXPECT_EQ(token.status, 401) << token.body;
        }
        EXPECT_EQ(
            call(demo.port(), "POST", "/auth/register", register_body(start.someone, "some-pass-1")).status,
            200);
        EXPECT_EQ(demo.stop(), 0) << demo.log();
    }
}

// With access tokens that outlive refresh tokens, the end of a login (a logout, a replayed refresh
// token) lasts as long as the login's access tokens: otherwise a logged-out access token would be
// accepted again once a refresh token's life had passed.
TEST(SecurityStartup, ALoginsEndLastsAsLongAsItsLongestLivedToken) {
    e2e::DemoDatabase databases("security_lives");
    if (!databases.available()) GTEST_SKIP() << "TALORAN_TEST_PG_URL is not set: PostgreSQL tests skipped";
    e2e::DataDir data;
    e2e::ConfigDir config(app_yaml({.access_minutes = 5, .refresh_minutes = 1}));
    e2e::DemoProcess demo({.config_dir = config.path(), .data = &data, .env = file_secrets(databases.env())});
    ASSERT_NE(demo.port(), 0) << demo.log();
    const unsigned short port = demo.port();
    ASSERT_EQ(call(port, "POST", "/auth/register", register_body("short_lived", "short-lived-1")).status,
              200);
    auto pair = [&] {
        auto r = call(port, "POST", "/auth/login", register_body("short_lived", "short-lived-1"));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json().at("data");
    };
    auto refreshed = [&](const json::value& tokens) {
        return call(port, "POST", "/auth/refresh",
                    json::serialize(json::object{{"refresh_token", tokens.at("refresh_token")}}));
    };

    const json::value logged_out = pair();
    const std::string access(logged_out.at("access_token").as_string());
    ASSERT_EQ(call(port, "POST", "/auth/logout", {}, bearer(access)).status, 200);
    const json::value replayed = pair();
    auto r = refreshed(replayed);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string later_access(r.json().at("access_token").as_string());
    ASSERT_EQ(refreshed(replayed).status, 401);

    for (const std::string& token : {access, later_access}) {
        const json::value claims = payload_of(token);
        EXPECT_GE(stored_revocation(auth_url(data, databases), std::string(claims.at("sid").as_string())),
                  claims.at("exp").as_int64())
            << json::serialize(claims);
        EXPECT_EQ(call(port, "GET", "/api/notes", {}, bearer(token)).status, 401);
    }
}

// An empty token key is no key: made up outside production, an error in production; a short key is an
// error in production. The error names the setting.
TEST(SecurityStartup, TheTokenKeyRules) {
    struct Case {
        const char* what;
        bool is_prod;
        std::string file_key;  // YAML
        std::string env_key;
        bool starts;
        const char* says;  // in the log
    };
    const Case cases[] = {
        {"development, empty in the file", false, "\"\"", "", true, "auth.jwt_secret 未配置"},
        {"production, empty in the file and the environment", true, "\"\"", "", false, "auth.jwt_secret"},
        {"production, short in the file", true, "short-key-of-31-bytes-012345678", "", false,
         "at least 32 bytes"},
        {"production, short in the environment", true, "", "0123456789abcdef", false, "at least 32 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::ConfigDir config(app_yaml({.is_prod = c.is_prod, .jwt_secret = c.file_key}));
        e2e::DataDir data;
        e2e::DemoProcess demo(
            {.config_dir = config.path(), .data = &data, .env = {{"TALORAN_JWT_SECRET", c.env_key}}});
        EXPECT_NE(demo.log().find(c.says), std::string::npos) << demo.log();
        if (!c.starts) {
            EXPECT_EQ(demo.port(), 0) << demo.log();
            EXPECT_EQ(demo.stop(), 2) << demo.log();
            continue;
        }
        ASSERT_NE(demo.port(), 0) << demo.log();
        // A token signed with the empty key is refused.
        auto r = call(demo.port(), "GET", "/api/notes", {}, bearer(forged_token("admin", "")));
        EXPECT_EQ(r.status, 401) << r.body;
        r = call(demo.port(), "POST", "/api/roles",
                 json::serialize(json::object{{"username", "admin"}, {"role", "admin"}}),
                 bearer(forged_token("admin", "")));
        EXPECT_EQ(r.status, 401) << r.body;
    }
}

}  // namespace
