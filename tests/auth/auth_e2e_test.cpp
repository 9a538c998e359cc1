// The authentication package end to end: a real server process (tests/auth/e2e_server.cpp) on a real
// SQLite file, or, run with TALORAN_TEST_BACKEND=postgres, on a database of its own on the PostgreSQL server
// of TALORAN_TEST_PG_URL; a real HTTP client on loopback. One server serves the whole suite; each test uses
// user names of its own.
#include "auth/services/auth_service.hpp"
#include "auth/services/token_codec.hpp"
#include "platform/runtime/loop.hpp"
#include "platform/sql/engine.hpp"
#include "tests/support/backend.hpp"
#include "tests/support/server_process.hpp"
#include "tests/web/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <optional>

namespace authtest {
namespace {

namespace json = boost::json;
namespace sql = taloran::sql;
namespace rt = taloran::rt;
namespace fs = std::filesystem;
using taloran_tests::bin_dir;
using taloran_tests::ProcessOptions;
using taloran_tests::ServerProcess;
using taloran_tests::source_dir;

// Read once at static initialisation. It decides the table name, which is schema-qualified on
// PostgreSQL, and whether SetUpTestSuite creates a database of its own.
const bool on_postgres = taloran_tests::on_postgres();

// The server gets this secret through TALORAN_JWT_SECRET. Forged tokens are signed with it, so
// each one differs from a genuine token only in the property its case changes.
constexpr std::string_view kSecret = "e2e-test-secret-0123456789abcdef0123456789";

// A single loop thread, started on first use and never deleted. run_sync runs each coroutine on it
// and blocks the calling thread until the coroutine finishes.
rt::LoopPool& loop() {
    static auto* pool = [] {
        auto* p = new rt::LoopPool(1);
        p->start();
        return p;
    }();
    return *pool;
}

// Everything the suite shares: the database, the server, the HTTP helpers.
struct World {
    // Named after the process id. It holds app.yaml, the casbin model, the SQLite file and both
    // server logs, and TearDownTestSuite removes it.
    fs::path dir;
    std::string url;        // the "Auth" database
    std::string admin_url;  // PostgreSQL: the server's maintenance database
    std::string database;   // PostgreSQL: the suite's own database
    // The test's own connection to the Auth database, separate from the server's. Tests use it to
    // read and change rows directly.
    sql::Engine engine;
    std::unique_ptr<ServerProcess> server;

    // On PostgreSQL the user table lives in the auth schema, so every raw query must qualify it.
    std::string users_table() const { return on_postgres ? "auth.t_auth_user" : "t_auth_user"; }

    // Runs one statement on a new connection on the loop thread. The lambda takes engine, text and
    // params by value, so the coroutine frame owns copies of them.
    sql::Result query(std::string text, sql::Params params = {}) {
        return rt::run_sync(
            loop(), [](sql::Engine e, std::string t, sql::Params p) -> boost::asio::awaitable<sql::Result> {
                co_return co_await e.connect(
                    [&](sql::AsyncConnection& c) -> boost::asio::awaitable<sql::Result> {
                        co_return co_await c.execute(t, p);
                    });
            }(engine, std::move(text), std::move(params)));
    }
    // An account made the way the start-up check makes the administrators': registration refuses
    // their names.
    void create_account(const std::string& name, const std::string& password) {
        // Returns early when the name exists, so calling it twice for one name inserts one row.
        // The hash comes from the service's own function, so login verifies it like any other
        // account.
        if (user_rows(name) > 0) return;
        query("INSERT INTO " + users_table() +
                  " (username, name, password, is_active, token_version) VALUES (?, ?, ?, ?, ?)",
              {name, name, taloran_auth::AuthService::hash_password(password), true, std::int64_t{0}});
    }
    // Counts the rows with this user name and reads the count back as an integer.
    std::int64_t user_rows(const std::string& name) {
        return query("SELECT count(*) FROM " + users_table() + " WHERE username = ?", {name})
            .scalar()
            .as_int();
    }
};

// Set in SetUpTestSuite and cleared in TearDownTestSuite. The free helpers below reach the server
// port through it, so they work only while the suite runs.
World* world = nullptr;

testhttp::Reply request(const std::string& method, const std::string& target, const std::string& body = {},
                        std::map<std::string, std::string> headers = {}) {
    return testhttp::Client(world->server->port()).request(method, target, body, headers);
}
std::map<std::string, std::string> bearer(const std::string& token) {
    return {{"authorization", "Bearer " + token}};
}
testhttp::Reply get(const std::string& target, const std::string& token = {}) {
    // An empty token sends no authorization header at all. The unauthenticated cases are built
    // this way.
    return request("GET", target, {}, token.empty() ? std::map<std::string, std::string>{} : bearer(token));
}
testhttp::Reply post(const std::string& target, const json::value& body, const std::string& token = {}) {
    return request("POST", target, json::serialize(body),
                   token.empty() ? std::map<std::string, std::string>{} : bearer(token));
}

// The display name is the user name behind a fixed prefix, so name and username differ.
testhttp::Reply register_user(const std::string& name, const std::string& password) {
    return post("/auth/register",
                json::object{{"username", name}, {"name", "显示 " + name}, {"password", password}});
}

struct Tokens {
    std::string access;
    std::string refresh;
};
// On a non-200 reply the failure is recorded and empty tokens are returned. The test then goes on,
// and later uses of those tokens get 401 instead of failing on a missing field.
Tokens login(const std::string& name, const std::string& password) {
    testhttp::Reply r = post("/auth/login", json::object{{"username", name}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    json::object data = r.json().at("data").as_object();
    return {std::string(data.at("access_token").as_string()),
            std::string(data.at("refresh_token").as_string())};
}
Tokens registered(const std::string& name, const std::string& password) {
    EXPECT_EQ(register_user(name, password).status, 200);
    return login(name, password);
}

// Every password any test sends, for the log check.
const std::vector<std::string>& passwords() {
    // The last test searches the server log for each password listed here, so every literal
    // password a test sends belongs in this list.
    static const std::vector<std::string> all{"first-pass-1",   "second-pass-2",  "wrong-pass-0",
                                              "changed-pass-3", "member-pass-4",  "boss-pass-5",
                                              "pleb-pass-6",    "attacker-pass-1"};
    return all;
}

class AuthE2E : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        world = new World;
        world->dir = fs::temp_directory_path() / fmt::format("taloran-auth-e2e-{}", ::getpid());
        fs::create_directories(world->dir / "casbin");
        fs::copy_file(source_dir() / "examples/demo/config/casbin/model.conf",
                      world->dir / "casbin/model.conf", fs::copy_options::overwrite_existing);
        // Without TALORAN_TEST_PG_URL this returns with url empty and no server started, and SetUp
        // then skips every test.
        if (on_postgres) {
            const char* base = std::getenv("TALORAN_TEST_PG_URL");
            if (!base || !*base) return;
            world->admin_url = base;
            world->database = fmt::format("auth_e2e_{}", ::getpid());
            // The last path segment of the admin URL is replaced by the suite's database name, and
            // any query string is kept. For process 42, "…/main?x=1" becomes "…/auth_e2e_42?x=1".
            auto slash = world->admin_url.rfind('/');
            auto query = world->admin_url.find('?', slash);
            world->url = world->admin_url.substr(0, slash + 1) + world->database +
                         (query == std::string::npos ? "" : world->admin_url.substr(query));
            sql::Engine admin = sql::create_async_engine(world->admin_url);
            rt::run_sync(loop(), [](sql::Engine e, std::string db) -> boost::asio::awaitable<void> {
                co_await e.connect([&](sql::AsyncConnection& c) -> boost::asio::awaitable<void> {
                    // The database name is quoted as an identifier. The admin engine is used only
                    // for this statement and is closed right after.
                    co_await c.execute("CREATE DATABASE " + sql::quote_identifier(db));
                });
            }(admin, world->database));
            admin.close();
        } else {
            world->url = "sqlite:///" + (world->dir / "auth.db").string();
        }
        // "boss" is the only default administrator, with role auditor. Access tokens last 30
        // minutes, which login reports as expires_in 1800. Port 0 leaves the port to the server,
        // which port() then reports. test.members lists the account bound to member at start.
        std::ofstream(world->dir / "app.yaml")
            << "webapp:\n  name: AuthE2E\n  version: \"1\"\n"
            << "environment:\n  model: test\n  is_prod: false\n  logging_level: DEBUG\n"
            << "auth:\n  tenant:\n    enabled: false\n    default_tenant_id: 1\n"
            << "  rebuild_auth_rule: true\n  default_admin_users: [boss]\n  default_admin_roles: [auditor]\n"
            << "  access_token_expire_minutes: 30\n  refresh_token_expire_minutes: 60\n"
            << "  token_state_refresh_seconds: 0\n"
            << "databases:\n  Auth: \"" << world->url << "\"\n"
            << "server:\n  host: 127.0.0.1\n  port: 0\n  workers: 4\n"
            << "test:\n  members: [alice_m]\n";
        // Starts the e2e server with this directory as its config dir and the secret in its
        // environment. Its output goes to server.log, which the last test reads.
        world->server = std::make_unique<ServerProcess>(
            ProcessOptions{.binary = bin_dir() / "taloran-auth-e2e-server",
                           .args = {"--config-dir", world->dir.string()},
                           .env = {{"TALORAN_JWT_SECRET", std::string(kSecret)}},
                           .log = world->dir / "server.log"});
        world->engine = sql::create_async_engine(world->url);
    }

    static void TearDownTestSuite() {
        // The server and the test's engine are shut down first. DROP DATABASE with FORCE then ends
        // any connection still open to the suite's database.
        if (world->server) world->server->stop();
        if (world->engine) world->engine.close();
        // database is set only on PostgreSQL, so a SQLite run drops nothing here.
        if (!world->database.empty()) {
            sql::Engine admin = sql::create_async_engine(world->admin_url);
            rt::run_sync(loop(), [](sql::Engine e, std::string db) -> boost::asio::awaitable<void> {
                co_await e.connect([&](sql::AsyncConnection& c) -> boost::asio::awaitable<void> {
                    co_await c.execute("DROP DATABASE IF EXISTS " + sql::quote_identifier(db) +
                                       " WITH (FORCE)");
                });
            }(admin, world->database));
            admin.close();
        }
        // This overload of remove_all reports errors through ec instead of throwing.
        std::error_code ec;
        fs::remove_all(world->dir, ec);
        delete world;
        world = nullptr;
    }

  protected:
    // Every test is skipped when PostgreSQL was requested without a server URL. A test fails,
    // showing the server log, when the process never reported a port.
    void SetUp() override {
        if (on_postgres && world->url.empty())
            GTEST_SKIP() << "TALORAN_TEST_PG_URL is not set: no PostgreSQL server to test against";
        ASSERT_NE(world->server->port(), 0) << "the server did not start:\n" << world->server->log();
    }
};

TEST_F(AuthE2E, RegistrationStoresAHashAndRefusesATakenName) {
    testhttp::Reply r = register_user("ann", "first-pass-1");
    ASSERT_EQ(r.status, 200) << r.body;
    json::object body = r.json().as_object();
    EXPECT_EQ(body.at("message"), "用户 ann 注册成功");
    EXPECT_EQ(body.at("data").at("username"), "ann");
    EXPECT_FALSE(body.at("data").as_object().contains("password"));
    std::string stored =
        world->query("SELECT password FROM " + world->users_table() + " WHERE username = ?", {"ann"})
            .scalar()
            .as_text();
    // The stored value is an Argon2id hash, version 19, never the password itself.
    EXPECT_TRUE(stored.starts_with("$argon2id$v=19$")) << stored;

    // A second registration of the same name fails with 400 even with another password, and the
    // row count stays 1.
    r = register_user("ann", "second-pass-2");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json().at("message"), "注册失败！");
    EXPECT_EQ(r.json().at("errors"), "用户名'ann'已被占用");
    EXPECT_EQ(world->user_rows("ann"), 1);

    // Length rules: a request error, nothing stored.
    EXPECT_EQ(register_user("short", "1234567").status, 422);
    EXPECT_EQ(register_user("x", "long-enough-1").status, 422);
    EXPECT_EQ(register_user("bad name", "long-enough-1").status, 422);
    EXPECT_EQ(world->user_rows("short"), 0);
}

// Eight threads register "twin" at once. Exactly one may get 200 and the rest 400 or 409, and the
// table ends with one row whatever order the server handled them in.
TEST_F(AuthE2E, SimultaneousRegistrationsOfOneNameLeaveOneRow) {
    constexpr int kRacers = 8;
    std::vector<std::future<testhttp::Reply>> replies;
    for (int i = 0; i < kRacers; ++i)
        replies.push_back(
            std::async(std::launch::async, [] { return register_user("twin", "first-pass-1"); }));
    int created = 0;
    for (auto& f : replies) {
        testhttp::Reply r = f.get();
        if (r.status == 200)
            ++created;
        else
            EXPECT_TRUE(r.status == 400 || r.status == 409) << r.status << " " << r.body;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(world->user_rows("twin"), 1);
}

// /auth/login wraps the token pair in a message and data envelope. /auth/token takes form fields
// with grant_type=password and answers with the bare token object.
TEST_F(AuthE2E, LoginAnswersTheEnvelopeAndTokenTheBareObject) {
    ASSERT_EQ(register_user("lena", "first-pass-1").status, 200);
    testhttp::Reply r = post("/auth/login", json::object{{"username", "lena"}, {"password", "first-pass-1"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("message"), "登录成功");
    json::object token = r.json().at("data").as_object();
    EXPECT_EQ(token.at("token_type"), "bearer");
    // expires_in is in seconds: 30 configured minutes times 60 gives 1800.
    EXPECT_EQ(token.at("expires_in"), 1800);

    r = request("POST", "/auth/token", "username=lena&password=first-pass-1&grant_type=password",
                {{"content-type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(r.status, 200) << r.body;
    json::object bare = r.json().as_object();
    EXPECT_FALSE(bare.contains("message"));
    EXPECT_EQ(bare.at("token_type"), "bearer");
    EXPECT_EQ(get("/guarded/me", std::string(bare.at("access_token").as_string())).status, 200);

    // A wrong password and an unknown name fail alike.
    testhttp::Reply wrong =
        post("/auth/login", json::object{{"username", "lena"}, {"password", "wrong-pass-0"}});
    testhttp::Reply unknown =
        post("/auth/login", json::object{{"username", "nobody"}, {"password", "wrong-pass-0"}});
    EXPECT_EQ(wrong.status, 401);
    // The two failures give identical bodies, so the reply does not tell whether the name exists.
    EXPECT_EQ(wrong.body, unknown.body);
    EXPECT_EQ(request("POST", "/auth/token", "username=lena&password=wrong-pass-0",
                      {{"content-type", "application/x-www-form-urlencoded"}})
                  .status,
              401);
}

TEST_F(AuthE2E, RefreshRotatesThePair) {
    Tokens t = registered("rita", "first-pass-1");
    testhttp::Reply r = post("/auth/refresh", json::object{{"refresh_token", t.refresh}});
    ASSERT_EQ(r.status, 200) << r.body;
    json::object next = r.json().as_object();
    EXPECT_FALSE(next.contains("message"));
    EXPECT_EQ(get("/guarded/me", std::string(next.at("access_token").as_string())).status, 200);
    // An access token is no refresh token.
    EXPECT_EQ(post("/auth/refresh", json::object{{"refresh_token", t.access}}).status, 401);
    const std::string next_refresh(next.at("refresh_token").as_string());
    r = post("/auth/refresh", json::object{{"refresh_token", next_refresh}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string last_access(r.json().at("access_token").as_string());
    // The used refresh token is spent, and presented again it ends every token of its login.
    EXPECT_EQ(post("/auth/refresh", json::object{{"refresh_token", t.refresh}}).status, 401);
    // last_access came from the latest rotation and was valid until t.refresh came back. Its 401
    // shows that the whole login ended.
    EXPECT_EQ(get("/guarded/me", last_access).status, 401);
    EXPECT_EQ(post("/auth/refresh", json::object{{"refresh_token", next_refresh}}).status, 401);
}

TEST_F(AuthE2E, TheAdministratorNamesCannotBeRegistered) {
    // "boss" is a default administrator: the policies make it one whether or not its account exists.
    // "alice_m" got the role "member" at start: an account registered under that name would inherit it.
    for (const char* name : {"boss", "alice_m"}) {
        testhttp::Reply r = register_user(name, "attacker-pass-1");
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.json().at("errors"), json::value(std::string("用户名'") + name + "'已被占用"));
        // Logging in with the password just tried fails too, so neither request made an account.
        EXPECT_EQ(
            post("/auth/login", json::object{{"username", name}, {"password", "attacker-pass-1"}}).status,
            401);
    }
}

TEST_F(AuthE2E, RolesAndPermissionsDecideEachRoute) {
    // Writes the row directly, the way the start-up check creates the administrators.
    world->create_account("boss", "boss-pass-5");
    Tokens boss = login("boss", "boss-pass-5");  // administrator: auditor, and member through it
    // Member only: bound at start, so registration refuses the name and the operator makes the account.
    world->create_account("alice_m", "member-pass-4");
    Tokens member = login("alice_m", "member-pass-4");
    Tokens pleb = registered("pleb", "pleb-pass-6");  // no role
    struct Case {
        const char* path;
        const Tokens* who;
        int status;
    };
    // 401 means no token. 403 means a valid token without the role, since /guarded/role needs
    // auditor, or without the permission /guarded/report needs. /guarded/me needs only a valid
    // token. member passes report but not role, and boss passes both.
    const Case cases[] = {
        {"/guarded/role", nullptr, 401},
        {"/guarded/report", nullptr, 401},
        {"/guarded/me", nullptr, 401},
        {"/guarded/role", &pleb, 403},
        {"/guarded/report", &pleb, 403},
        {"/guarded/me", &pleb, 200},
        {"/guarded/role", &member, 403},
        {"/guarded/report", &member, 200},
        {"/guarded/role", &boss, 200},
        {"/guarded/report", &boss, 200},
        // Under a prefix the router's rules do not know, a checked route is refused, never let through.
        {"/again/guarded/report", &boss, 403},
        {"/again/guarded/me", &boss, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} as {}", c.path,
                                 c.who ? c.who == &boss     ? "boss"
                                         : c.who == &member ? "member"
                                                            : "pleb"
                                       : "nobody"));
        testhttp::Reply r = get(c.path, c.who ? c.who->access : "");
        EXPECT_EQ(r.status, c.status) << r.body;
        json::object body = r.json().as_object();
        // Every 401 carries a Bearer challenge and code 401. Every 403 names the missing role or
        // the missing permission. A 200 body shows the token's user equal to the request context's
        // user.
        if (c.status == 401) {
            EXPECT_EQ(r.header("www-authenticate"), "Bearer");
            EXPECT_EQ(body.at("code"), 401);
        } else if (c.status == 403) {
            EXPECT_EQ(body.at("code"), 403);
            EXPECT_TRUE(body.at("message") == "非法访问，没有角色授权" ||
                        body.at("message") == "非法访问，没有权限授权");
        } else {
            EXPECT_EQ(body.at("user"), body.at("context_user"));
        }
    }
    // pleb's two refusals show which check failed: the role on /guarded/role, the permission on
    // /guarded/report.
    EXPECT_EQ(get("/guarded/role", pleb.access).json().at("message"), "非法访问，没有角色授权");
    EXPECT_EQ(get("/guarded/report", pleb.access).json().at("message"), "非法访问，没有权限授权");
}

TEST_F(AuthE2E, LogoutEndsTheTokenAndItsRefreshToken) {
    Tokens t = registered("leo", "first-pass-1");
    // A second login of the same user gives a token pair of its own, which the logout of t must
    // leave alone.
    Tokens other = login("leo", "first-pass-1");
    // Logout without a token is refused with 401.
    EXPECT_EQ(request("POST", "/auth/logout").status, 401);
    testhttp::Reply r = post("/auth/logout", json::object{}, t.access);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("message"), "用户退出成功");
    EXPECT_EQ(get("/guarded/me", t.access).status, 401);
    EXPECT_EQ(post("/auth/refresh", json::object{{"refresh_token", t.refresh}}).status, 401);
    // Another login of the same user goes on.
    EXPECT_EQ(get("/guarded/me", other.access).status, 200);
}

TEST_F(AuthE2E, PasswordChangeRefusesTheOldPasswordAndEveryEarlierToken) {
    Tokens t = registered("paula", "first-pass-1");
    auto change = [&](const std::string& old_password, const std::string& new_password) {
        return request(
            "PATCH", "/auth/password",
            json::serialize(json::object{{"old_password", old_password}, {"new_password", new_password}}),
            bearer(t.access));
    };
    // A wrong old password is answered with 400, and the current token stays valid.
    testhttp::Reply wrong = change("wrong-pass-0", "changed-pass-3");
    EXPECT_EQ(wrong.status, 400) << wrong.body;
    EXPECT_EQ(get("/guarded/me", t.access).status, 200);
    testhttp::Reply ok = change("first-pass-1", "changed-pass-3");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json().at("message"), "修改密码成功");

    EXPECT_EQ(post("/auth/login", json::object{{"username", "paula"}, {"password", "first-pass-1"}}).status,
              401);
    EXPECT_EQ(get("/guarded/me", t.access).status, 401);
    EXPECT_EQ(post("/auth/refresh", json::object{{"refresh_token", t.refresh}}).status, 401);
    Tokens fresh = login("paula", "changed-pass-3");
    EXPECT_EQ(get("/guarded/me", fresh.access).status, 200);
}

// The HMAC-SHA512 of input under the suite secret, as 64 raw bytes. It signs an HS512 token
// correctly, so only its algorithm can cause the refusal.
std::string hs512(const std::string& input) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha512(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

// Joins header, claims and signature, each base64url-encoded, into the three dot-separated parts
// of a token. The signature is given as raw bytes.
std::string with_header(const std::string& header, const json::object& claims, const std::string& signature) {
    return taloran_auth::base64url_encode(header) + "." +
           taloran_auth::base64url_encode(json::serialize(claims)) + "." +
           taloran_auth::base64url_encode(signature);
}

TEST_F(AuthE2E, BadTokensAreRefused) {
    Tokens t = registered("tom", "first-pass-1");
    Tokens sleepy = registered("sleepy", "first-pass-1");
    const std::int64_t now = std::time(nullptr);
    // The claims of tom's own tokens, reused to forge tokens that differ in one fault each.
    json::object claims =
        json::parse(taloran_auth::base64url_decode(t.access.substr(
                        t.access.find('.') + 1, t.access.rfind('.') - t.access.find('.') - 1)))
            .as_object();
    auto signed_with = [&](json::object c, std::string_view secret = kSecret) {
        return taloran_auth::encode_hs256(c, secret);
    };
    // Copies tom's claims and sets each given key. For example, exp = now - 5 gives a token that
    // expired five seconds ago.
    auto changed = [&](std::initializer_list<std::pair<std::string_view, json::value>> changes) {
        json::object c = claims;
        for (const auto& [k, v] : changes) c[k] = v;
        return c;
    };
    // The forging itself works: the claims unchanged are accepted.
    ASSERT_EQ(get("/guarded/me", signed_with(claims)).status, 200);

    // An HS512 header over tom's claims. It is signed below with the right secret.
    std::string unsigned_input = taloran_auth::base64url_encode(R"({"alg":"HS512","typ":"JWT"})") + "." +
                                 taloran_auth::base64url_encode(json::serialize(claims));
    json::object refresh_claims =
        json::parse(taloran_auth::base64url_decode(t.refresh.substr(
                        t.refresh.find('.') + 1, t.refresh.rfind('.') - t.refresh.find('.') - 1)))
            .as_object();
    // sleepy is deactivated directly in the database after its login, so its token is sound in
    // every other way. rowcount 1 confirms the row was changed.
    ASSERT_EQ(world
                  ->query("UPDATE " + world->users_table() + " SET is_active = ? WHERE username = ?",
                          {false, "sleepy"})
                  .rowcount(),
              1);
    struct Case {
        const char* name;
        std::string token;
    };
    // "changed payload" keeps tom's genuine signature over other claims. "alg none" carries an
    // empty signature. "old token version" sets ver to 7, a version other than the one the server
    // holds.
    const Case cases[] = {
        {"malformed", "not-a-token"},
        {"two parts", t.access.substr(0, t.access.rfind('.'))},
        {"wrong signature", signed_with(claims, "another-secret-0123456789abcdef0123")},
        {"changed payload", with_header(R"({"alg":"HS256","typ":"JWT"})", changed({{"sub", "boss"}}),
                                        taloran_auth::base64url_decode(t.access.substr(t.access.rfind('.') + 1)))},
        {"alg none", with_header(R"({"alg":"none","typ":"JWT"})", claims, "")},
        {"alg HS512", unsigned_input + "." + taloran_auth::base64url_encode(hs512(unsigned_input))},
        {"expired", signed_with(changed({{"exp", now - 5}}))},
        {"not yet valid", signed_with(changed({{"nbf", now + 600}}))},
        {"issued in the future", signed_with(changed({{"iat", now + 600}}))},
        {"no expiry", [&] {
             json::object c = claims;
             c.erase("exp");
             return signed_with(c);
         }()},
        {"refresh token as access token", t.refresh},
        {"refresh claims as access", signed_with(refresh_claims)},
        {"unknown user", signed_with(changed({{"sub", "ghost"}}))},
        {"old token version", signed_with(changed({{"ver", 7}}))},
        {"inactive user", sleepy.access},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testhttp::Reply r = get("/guarded/me", c.token);
        // Every refusal is a 401 with a Bearer challenge.
        EXPECT_EQ(r.status, 401) << r.body;
        EXPECT_EQ(r.header("www-authenticate"), "Bearer");
    }
    // The deactivated account cannot log in again, even with its right password.
    EXPECT_EQ(post("/auth/login", json::object{{"username", "sleepy"}, {"password", "first-pass-1"}}).status,
              401);
}

TEST_F(AuthE2E, ConcurrentUsersAreEachCheckedAsThemselves) {
    // Relies on RolesAndPermissionsDecideEachRoute having created boss and alice_m earlier, since
    // gtest runs a suite's tests in declaration order.
    Tokens boss = login("boss", "boss-pass-5");
    Tokens member = login("alice_m", "member-pass-4");
    constexpr int kRounds = 40;
    std::atomic<int> wrong{0};
    // Each worker has its own client and sends kRounds requests. A reply counts as wrong if its
    // status differs or if a 200 names a user other than the token's own, which would show
    // identities mixing between concurrent requests.
    auto hammer = [&](const Tokens& who, const std::string& name, const char* path, int expected) {
        testhttp::Client c(world->server->port());
        for (int i = 0; i < kRounds; ++i) {
            testhttp::Reply r = c.request("GET", path, {}, bearer(who.access));
            bool right =
                r.status == expected && (expected != 200 || r.json().at("user") == json::value(name));
            if (!right) ++wrong;
        }
    };
    std::vector<std::future<void>> runs;
    // Two rounds of four workers give eight concurrent streams of 40 requests each, mixing two
    // users and both allowed and refused outcomes.
    for (int k = 0; k < 2; ++k) {
        runs.push_back(std::async(std::launch::async, hammer, boss, "boss", "/guarded/role", 200));
        runs.push_back(std::async(std::launch::async, hammer, member, "alice_m", "/guarded/role", 403));
        runs.push_back(std::async(std::launch::async, hammer, boss, "boss", "/guarded/report", 200));
        runs.push_back(std::async(std::launch::async, hammer, member, "alice_m", "/guarded/report", 200));
    }
    for (auto& r : runs) r.get();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(AuthE2E, RevocationsHoldOnEveryProcessOfTheDatabase) {
    Tokens ended = registered("multi", "first-pass-1");
    Tokens kept = login("multi", "first-pass-1");
    ASSERT_EQ(post("/auth/logout", json::object{}, ended.access).status, 200);

    // A second process on the same database, started after the logout (as a restarted one would be).
    ServerProcess other({.binary = bin_dir() / "taloran-auth-e2e-server",
                         .args = {"--config-dir", world->dir.string()},
                         .env = {{"TALORAN_JWT_SECRET", std::string(kSecret)}},
                         .log = world->dir / "other.log"});
    // The second process reads the same config directory, so it shares the database and the
    // secret, but it writes its own log.
    ASSERT_NE(other.port(), 0) << other.log();
    auto there = [&](const std::string& method, const std::string& target, const json::value& body,
                     const std::string& token) {
        return testhttp::Client(other.port())
            .request(method, target, body.is_null() ? "" : json::serialize(body),
                     token.empty() ? std::map<std::string, std::string>{} : bearer(token));
    };
    // The second process refuses the logged-out tokens, so the logout was stored in the database
    // and not only in the first process. kept still works there.
    EXPECT_EQ(there("GET", "/guarded/me", nullptr, ended.access).status, 401);
    EXPECT_EQ(there("POST", "/auth/refresh", json::object{{"refresh_token", ended.refresh}}, "").status, 401);
    EXPECT_EQ(there("GET", "/guarded/me", nullptr, kept.access).status, 200);

    // What the second process ends, the first refuses; a refresh token spent there is spent here.
    Tokens rotated = login("multi", "first-pass-1");
    // rotated.refresh is spent on the second process, and the first then refuses it.
    ASSERT_EQ(there("POST", "/auth/refresh", json::object{{"refresh_token", rotated.refresh}}, "").status,
              200);
    EXPECT_EQ(post("/auth/refresh", json::object{{"refresh_token", rotated.refresh}}).status, 401);
    ASSERT_EQ(there("POST", "/auth/logout", json::object{}, kept.access).status, 200);
    EXPECT_EQ(get("/guarded/me", kept.access).status, 401);
    other.stop();
}

TEST_F(AuthE2E, TheDocumentStatesTheSecurityOfProtectedRoutes) {
    // The served OpenAPI document. Protected routes list the password-flow scheme under security,
    // and the login route does not.
    json::object doc = get("/openapi.json").json().as_object();
    json::object scheme = doc.at("components").at("securitySchemes").at("OAuth2PasswordBearer").as_object();
    EXPECT_EQ(scheme.at("flows").at("password").at("tokenUrl"), "/auth/token");
    const json::object& paths = doc.at("paths").as_object();
    EXPECT_EQ(paths.at("/guarded/role").at("get").at("security"),
              json::parse(R"([{"OAuth2PasswordBearer": []}])"));
    EXPECT_EQ(paths.at("/guarded/role").at("get").at("summary"), "审计（必须拥有 auditor 角色）");
    EXPECT_TRUE(paths.at("/auth/password").at("patch").as_object().contains("security"));
    EXPECT_FALSE(paths.at("/auth/login").at("post").as_object().contains("security"));
}

// Last: every earlier test has logged what it logs.
TEST_F(AuthE2E, NoPasswordOrHashReachesTheLog) {
    // The log spans every earlier test. Finding 监听 first shows that it holds the server's start-up
    // output.
    std::string log = world->server->log();
    ASSERT_NE(log.find("监听"), std::string::npos);
    for (const auto& p : passwords()) EXPECT_EQ(log.find(p), std::string::npos) << p;
    EXPECT_EQ(log.find("$argon2"), std::string::npos);
    sql::Result hashes = world->query("SELECT password FROM " + world->users_table());
    // Skips each stored hash's first 30 characters, which cover the "$argon2id$v=19$" head, and
    // searches for the rest. A match would mean text from a stored hash reached the log.
    for (const auto& row : hashes.all()) EXPECT_EQ(log.find(row[0].as_text().substr(30)), std::string::npos);
}

}  // namespace
}  // namespace authtest
