/*
 * These tests drive the web framework end to end over real HTTP. One Harness per suite builds an
 * App whose routes cover typed parameters, validation rules, dependencies (shared, listed,
 * yielding, and router-member), exception handlers, OAuth2 form and bearer, context variables, an
 * included router and mounted static files. It then starts a Server on a system-chosen port. Each
 * test sends requests through the testhttp client and compares status, headers and bodies. The
 * globals events and user_resolutions record what dependencies did; tests clear them before
 * reading. The Routing tests build their own App and Server.
 */
#include "platform/web/web.hpp"

#include "platform/runtime/context.hpp"
#include "tests/web/http_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace web = taloran::web;
namespace json = boost::json;
namespace asio = boost::asio;
using web::awaitable;

namespace shop {
// Item is a JSON body model. Its rules require name to be at least 2 characters and price to be
// greater than 0; note is optional, so the schema marks only name and price as required.
struct Item {
    std::string name;
    double price = 0;
    std::optional<std::string> note;
    static taloran::model::FieldRules model_fields() {
        return {{"name", {.min_length = 2}}, {"price", {.gt = 0}}};
    }
};
// Boost.Describe makes the members enumerable, which is what lets Item be read from and written to
// JSON by name.
BOOST_DESCRIBE_STRUCT(Item, (), (name, price, note))

struct Reading {
    // The rule le 100000 is wider than what int16_t can hold. The tests show that the type's own
    // maximum, 32767, is the bound that applies.
    std::int16_t level = 0;
    static taloran::model::FieldRules model_fields() { return {{"level", {.le = 100000}}}; }
};
BOOST_DESCRIBE_STRUCT(Reading, (), (level))

struct Login {
    std::string username;
    std::string password;
};
BOOST_DESCRIBE_STRUCT(Login, (), (username, password))

// Dependencies ---------------------------------------------------------------------------------------------
std::atomic<int> user_resolutions{0};
// No lock guards this log, so only tests that send one request at a time may clear and read it.
std::vector<std::string> events;  // written by one request at a time in the tests that read it

// current_user reads an optional x-user header and throws 401 when it is absent. The counter lets
// a test prove it runs once per request, even with several dependents.
std::string current_user(web::Header<"x-user", std::optional<std::string>> user) {
    ++user_resolutions;
    if (!user.value) throw web::HTTPException(401, "login first");
    return *user.value;
}
// is_admin depends on current_user and reuses that request's resolved value rather than reading
// the header again.
bool is_admin(web::Depends<&current_user> user) {
    return *user == "admin";
}
// audit records the user and path. The tests use it as a route-level dependency whose return value
// is discarded.
bool audit(web::Depends<&current_user> user, web::Request& req) {
    events.push_back("audit " + *user + " " + req.path);
    return true;
}

struct Session {
    std::string name;
    bool committed = false;
};
// session is a yielding dependency. The code before yield runs before the handler, and the code
// after it runs once the handler finishes. Any exception from the handler is caught so that
// rollback and close are logged, then rethrown so the framework still turns it into an error
// answer. The expected order is open, handler, commit or rollback, close.
awaitable<void> session(web::Yield<Session> yield) {
    Session s{"db"};
    events.push_back("open");
    std::exception_ptr failed;
    try {
        co_await yield(s);
    } catch (...) {
        failed = std::current_exception();
    }
    events.push_back(failed ? "rollback" : "commit");
    events.push_back("close");
    if (failed) std::rethrow_exception(failed);
}

// TeamRouter is a router with its own state. A route declared on it can depend on
// &TeamRouter::team_name, which is bound to this instance, so /v1/teams/7 answers with the name
// "red".
class TeamRouter : public web::APIRouter {
  public:
    explicit TeamRouter(std::string team)
        : web::APIRouter({.prefix = "/teams", .tags = {"teams"}}), team_(std::move(team)) {}
    std::string team_name() const { return team_; }

  private:
    std::string team_;
};

// Boom and BigBoom form a hierarchy, so the exception handlers can show that the most derived
// match wins over the base.
struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct BigBoom : Boom {
    using Boom::Boom;
};

// The token URL set here appears in the OpenAPI security scheme for /secure.
web::OAuth2PasswordBearer oauth2({.tokenUrl = "/token"});

const taloran::rt::ContextVar<std::string> request_tag("request_tag");

// A request held in its handler: it hands the test a way to let it go once it has got there.
std::atomic<std::promise<std::function<void()>>*> held_request{nullptr};

// hold_if_asked exchanges the pointer to null, so only the first request after a test sets it is
// held. A timer set to the maximum time point waits until it is cancelled. The release function
// posts the cancel onto the timer's own executor instead of calling it from the test thread.
// as_tuple turns the cancellation into a returned error rather than a thrown one. The release
// captures &t, so it must be called while the request is still held.
awaitable<void> hold_if_asked() {
    auto* entered = held_request.exchange(nullptr);
    if (!entered) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto ex = t.get_executor();  // the request's loop, which runs nothing else until this task suspends
    entered->set_value([&t, ex] { asio::post(ex, [&t] { t.cancel(); }); });
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace shop

namespace {

using namespace shop;

struct Harness {
    // The title and version here are what the OpenAPI info block and the docs page title are
    // expected to show.
    web::App app{{.title = "Shop", .version = "2.0"}};
    TeamRouter teams{"red"};
    std::unique_ptr<web::Server> server;
    std::filesystem::path dir;

    Harness() {
        // Repeated tag parameters collect in order into the vector. If q is absent, the answer
        // contains null.
        app.get("/items/{item_id}", {.summary = "Read item", .tags = {"items"}},
                [](web::Path<"item_id", int> id, web::Query<"q", std::optional<std::string>> q,
                   web::Query<"tag", std::vector<std::string>> tags) -> awaitable<json::value> {
                    json::array t;
                    for (auto& x : tags.value) t.emplace_back(json::string(x));
                    co_return json::object{
                        {"id", *id}, {"q", q.value ? json::value(*q.value) : json::value()}, {"tags", t}};
                });
        // status_code 201 changes the success status, and it is also the key under which the
        // schema lists the response.
        app.post("/items", {.summary = "Create item", .status_code = 201},
                 [](web::Json<Item> item) -> awaitable<Item> { co_return *item; });
        // Only GET and PUT exist on /items/{item_id}, so a DELETE there gets 405 with Allow "GET,
        // PUT".
        app.put("/items/{item_id}", {},
                [](web::Path<"item_id", int>, web::Json<Item> item) { return item->name; });
        app.get("/hidden", {.include_in_schema = false}, [] { return std::string("hidden"); });
        app.get("/page", {.response_class = web::ResponseClass::HTML},
                [] { return std::string("<p>hi</p>"); });

        // audit runs from the route's dependency list. current_user is needed by audit, by
        // is_admin and by the handler, yet it is resolved once.
        app.get(
            "/me", {.dependencies = {web::depends<&audit>()}},
            [](web::Depends<&current_user> user, web::Depends<&is_admin> admin) -> awaitable<json::value> {
                co_return json::object{{"user", *user}, {"admin", *admin}};
            });
        // The same dependency value is listed twice and still runs once per request.
        auto stamp = web::dependency([](web::Request& r) { events.push_back("stamp " + r.path); });
        app.get("/stamped", {.dependencies = {stamp, stamp}}, [] { return 1; });
        app.post("/tx", {},
                 [](web::Depends<&session> db, web::Query<"fail", bool> fail) -> awaitable<json::value> {
                     events.push_back("handler " + db->name);
                     // The exception text must never reach the client; the test expects a plain
                     // "Internal Server Error".
                     if (*fail) throw std::runtime_error("secret internal detail");
                     co_return json::object{{"ok", true}};
                 });
        app.get("/boom/{kind}", {}, [](web::Path<"kind"> kind) -> awaitable<json::value> {
            if (*kind == "big") throw BigBoom("big");
            if (*kind == "small") throw Boom("small");
            throw std::logic_error("internal detail");
        });
        // Boom gets a synchronous handler with status 418 and BigBoom an awaitable one with 419. A
        // BigBoom is also a Boom, yet it is answered with 419.
        app.add_exception_handler<Boom>([](web::Request&, const Boom& e) {
            return web::JSONResponse(json::object{{"boom", e.what()}}, 418);
        });
        app.add_exception_handler<BigBoom>([](web::Request&, const BigBoom& e) -> awaitable<web::Response> {
            co_return web::JSONResponse(json::object{{"big", e.what()}}, 419);
        });
        app.post("/token", {.summary = "Token"},
                 [](web::Form<web::OAuth2PasswordRequestForm> form) -> json::value {
                     // The scope field "a+b" decodes to "a b", which yields two scopes.
                     return json::object{{"user", form->username}, {"scopes", form->scopes().size()}};
                 });
        // The bearer token is returned as a JSON string, so "Bearer abc" comes back as "abc" in
        // quotes.
        app.get("/secure", {}, [](web::Depends<&oauth2> token) { return *token; });
        app.get("/ctx/{tag}", {}, [](web::Path<"tag"> tag) -> awaitable<json::value> {
            // Reading before setting shows whether a value leaked in from another request; every
            // request is expected to start with nothing stored.
            std::string before = request_tag.get().value_or("<none>");
            request_tag.set(*tag);
            if (*tag == "slow") co_await hold_if_asked();
            // The 5 ms wait suspends the request after it has set its tag, so other work runs
            // before it reads the tag back.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
            co_return json::object{{"before", before}, {"after", request_tag.get().value_or("<none>")}};
        });

        // Each rule maps to a validation error type and to a keyword in the parameter's schema. An
        // absent limit or offset takes its default, and the rules for w apply to each item as well
        // as to the list length.
        app.get(
            "/notes", {},
            [](web::Query<"limit", int, web::Rules{.default_ = 20, .ge = 1, .le = 100}> limit,
               web::Query<"offset", std::int64_t, web::Rules{.default_ = 0, .ge = 0}> offset,
               web::Query<"q", std::optional<std::string>, web::Rules{.min_length = 2, .max_length = 4}> q,
               web::Query<"w", std::vector<double>, web::Rules{.gt = 0, .lt = 1, .max_length = 2}> w,
               web::Header<"x-team", std::optional<std::string>, web::Rules{.max_length = 3}> team) {
                json::array ws;
                for (double x : w.value) ws.emplace_back(x);
                return json::value{{"limit", *limit},
                                   {"offset", *offset},
                                   {"q", q->value_or("-")},
                                   {"w", ws},
                                   {"team", team->value_or("-")}};
            });
        // The code must be exactly 3 characters long. ratio defaults to 0.5 and must satisfy 0 <
        // ratio <= 1.
        app.get("/codes/{code}", {},
                [](web::Path<"code", std::string, web::Rules{.min_length = 3, .max_length = 3}> code,
                   web::Query<"ratio", double, web::Rules{.default_ = 0.5, .gt = 0, .le = 1.0}> ratio) {
                    return json::value{{"code", *code}, {"ratio", *ratio}};
                });

        // Rules wider than the type's own range: the type's range still holds.
        app.get("/narrow", {},
                [](web::Query<"i16", std::optional<std::int16_t>, web::Rules{.le = 100000}> i16,
                   web::Query<"u8", std::optional<std::uint8_t>, web::Rules{.ge = -5, .le = 1000}> u8,
                   web::Query<"u32", std::optional<std::uint32_t>, web::Rules{.le = 5'000'000'000LL}> u32,
                   web::Query<"i64", std::optional<std::int64_t>, web::Rules{.le = 100}> i64,
                   web::Header<"x-u16", std::optional<std::uint16_t>, web::Rules{.gt = -1}> u16) {
                    json::object o;
                    // put copies only the parameters that are present, so absent ones are left out
                    // of the answer rather than written as null.
                    auto put = [&o](const char* name, const auto& v) {
                        if (v) o[name] = *v;
                    };
                    put("i16", *i16), put("u8", *u8), put("u32", *u32), put("i64", *i64), put("u16", *u16);
                    return json::value(std::move(o));
                });
        app.get("/narrow-list", {},
                [](web::Query<"i8s", std::vector<std::int8_t>, web::Rules{.le = 1000}> i8s) {
                    return json::value_from(*i8s);
                });
        app.post("/readings", {}, [](web::Json<Reading> r) { return json::value{{"level", r->level}}; });

        // The handler reads team_name from the TeamRouter it was declared on.
        teams.get("/{team_id}", {.summary = "Team"},
                  [](web::Path<"team_id", int> id, web::Depends<&TeamRouter::team_name> name) -> json::value {
                      return json::object{{"id", *id}, {"name", *name}};
                  });
        // The include prefix comes before the router's own prefix, so the route becomes
        // /v1/teams/{team_id}.
        app.include_router(teams, {.prefix = "/v1"});

        // Both the process id and this object's address go into the name, so two harnesses never
        // share a folder.
        dir =
            std::filesystem::temp_directory_path() / ("taloran-web-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir / "public" / "css");
        std::ofstream(dir / "public" / "css" / "site.css") << "body{}";
        std::ofstream(dir / "public" / "app.js") << "let x = 1;";
        std::ofstream(dir / "secret.txt") << "top secret";
        // leak.txt is a link inside the public folder that points outside it; the static files
        // test expects 404 for it.
        std::filesystem::create_symlink(dir / "secret.txt", dir / "public" / "leak.txt");
        app.mount("/static",
                  std::make_shared<web::StaticFiles>(web::StaticFilesOptions{.directory = dir / "public"}),
                  "static");

        // Port 0 lets the system pick a free port, which port() then reports.
        server = std::make_unique<web::Server>(app, web::ServerOptions{.port = 0, .threads = 2});
        server->start();
    }
    // The server stops before its files are removed.
    ~Harness() {
        server->stop();
        std::filesystem::remove_all(dir);
    }
    unsigned short port() const { return server->port(); }
};

class Web : public ::testing::Test {
  protected:
    // One Harness serves the whole suite, so tests must not rely on state that another test leaves
    // behind, apart from what they clear themselves.
    static void SetUpTestSuite() { h = new Harness(); }
    static void TearDownTestSuite() {
        delete h;
        h = nullptr;
    }
    static Harness* h;
    testhttp::Reply get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
        return testhttp::get(h->port(), target, headers);
    }
    // send opens a new Client for each call, so each request starts on a fresh connection.
    testhttp::Reply send(const std::string& method, const std::string& target, const std::string& body,
                         const std::map<std::string, std::string>& headers = {}) {
        return testhttp::Client(h->port()).request(method, target, body, headers);
    }
};
Harness* Web::h = nullptr;

TEST_F(Web, TypedParametersAreConverted) {
    // %20 decodes to a space, and each tag value keeps its order.
    auto r = get("/items/42?q=x%20y&tag=a&tag=b");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"id":42,"q":"x y","tags":["a","b"]})");
    r = send("POST", "/items", R"({"name": "pen", "price": 2})");
    EXPECT_EQ(r.status, 201);
    // The integer price 2 is read into a double, which Boost.JSON serializes as 2E0; the absent
    // note comes out as null.
    EXPECT_EQ(r.body, R"({"name":"pen","price":2E0,"note":null})");
    EXPECT_EQ(get("/page").header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(get("/v1/teams/7").body, R"({"id":7,"name":"red"})");
}

TEST_F(Web, ValidationFailuresAre422WithLocatedRecords) {
    // All three failures are reported in one answer: the path error first, then the body fields in
    // declared order.
    auto r = send("PUT", "/items/abc", R"({"name": "p", "price": 0})");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(
        r.body,
        R"({"detail":[{"type":"int_parsing","loc":["path","item_id"],"msg":"Input should be a valid integer, )"
        R"(unable to parse string as an integer","input":"abc"},)"
        R"({"type":"string_too_short","loc":["body","name"],"msg":"String should have at least 2 characters",)"
        R"("input":"p","ctx":{"min_length":2}},)"
        R"({"type":"greater_than","loc":["body","price"],"msg":"Input should be greater than 0","input":0,"ctx":{"gt":0}}]})");
    r = send("POST", "/items", "{bad json");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.json().at("detail").at(0).at("type"), "json_invalid");
    // An empty body fails as a whole, so its location is ["body"] with no field name.
    r = send("POST", "/items", "");
    EXPECT_EQ(r.json().at("detail").at(0).at("loc"), json::parse(R"(["body"])"));
    events.clear();
    // The missing fail query parameter gives 422, yet the events show session opened and rolled
    // back. The validation failure reached the wrapping dependency as an error.
    r = send("POST", "/tx", "");
    EXPECT_EQ(r.json().at("detail").at(0).at("loc"), json::parse(R"(["query","fail"])"));
    EXPECT_EQ(events, (std::vector<std::string>{"open", "rollback", "close"}))
        << "a wrapping dependency sees the handler's invalid parameters as an error";
}

// Each case expects either the whole body or the first error record. Lengths count characters, not
// bytes: four percent-encoded two-byte characters make four characters, which max_length 4 allows.
// "+5" parses as 5, and a failing item of w is located by its index.
TEST_F(Web, ParameterRulesAreCheckedLikeABodysFields) {
    struct Case {
        std::string target;
        std::map<std::string, std::string> headers;
        int status;
        const char* answer;  // the whole body, or the first error record
    };
    const Case cases[] = {
        {"/notes", {}, 200, R"({"limit":20,"offset":0,"q":"-","w":[],"team":"-"})"},
        {"/notes?limit=100&offset=7&q=ab&w=0.25&w=0.5",
         {{"x-team", "red"}},
         200,
         R"({"limit":100,"offset":7,"q":"ab","w":[2.5E-1,5E-1],"team":"red"})"},
        {"/notes?limit=1&q=%C3%A9%C3%A9%C3%A9%C3%A9",
         {},
         200,
         R"({"limit":1,"offset":0,"q":"éééé","w":[],"team":"-"})"},
        {"/notes?limit=+5", {}, 200, R"({"limit":5,"offset":0,"q":"-","w":[],"team":"-"})"},
        {"/notes?limit=0",
         {},
         422,
         R"({"type":"greater_than_equal","loc":["query","limit"],"msg":"Input should be greater than or equal to 1",)"
         R"("input":"0","ctx":{"ge":1}})"},
        {"/notes?limit=101",
         {},
         422,
         R"({"type":"less_than_equal","loc":["query","limit"],"msg":"Input should be less than or equal to 100",)"
         R"("input":"101","ctx":{"le":100}})"},
        {"/notes?limit=ten",
         {},
         422,
         R"({"type":"int_parsing","loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse )"
         R"(string as an integer","input":"ten"})"},
        {"/notes?offset=-1",
         {},
         422,
         R"({"type":"greater_than_equal","loc":["query","offset"],"msg":"Input should be greater than or equal to 0",)"
         R"("input":"-1","ctx":{"ge":0}})"},
        {"/notes?q=a",
         {},
         422,
         R"({"type":"string_too_short","loc":["query","q"],"msg":"String should have at least 2 characters",)"
         R"("input":"a","ctx":{"min_length":2}})"},
        {"/notes?q=abcde",
         {},
         422,
         R"({"type":"string_too_long","loc":["query","q"],"msg":"String should have at most 4 characters",)"
         R"("input":"abcde","ctx":{"max_length":4}})"},
        {"/notes?w=1",
         {},
         422,
         R"({"type":"less_than","loc":["query","w",0],"msg":"Input should be less than 1","input":"1","ctx":{"lt":1}})"},
        {"/notes?w=0.1&w=0.2&w=0.3",
         {},
         422,
         R"({"type":"too_long","loc":["query","w"],"msg":"List should have at most 2 items after validation, not 3",)"
         R"("input":["0.1","0.2","0.3"],"ctx":{"field_type":"List","max_length":2,"actual_length":3}})"},
        {"/notes",
         {{"x-team", "blue"}},
         422,
         R"({"type":"string_too_long","loc":["header","x-team"],"msg":"String should have at most 3 characters",)"
         R"("input":"blue","ctx":{"max_length":3}})"},
        {"/codes/abc?ratio=1", {}, 200, R"({"code":"abc","ratio":1E0})"},
        {"/codes/abc", {}, 200, R"({"code":"abc","ratio":5E-1})"},
        {"/codes/ab",
         {},
         422,
         R"({"type":"string_too_short","loc":["path","code"],"msg":"String should have at least 3 characters",)"
         R"("input":"ab","ctx":{"min_length":3}})"},
        {"/codes/abc?ratio=0",
         {},
         422,
         R"({"type":"greater_than","loc":["query","ratio"],"msg":"Input should be greater than 0","input":"0",)"
         R"("ctx":{"gt":0}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = get(c.target, c.headers);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200)
            EXPECT_EQ(r.body, c.answer);
        else
            EXPECT_EQ(json::serialize(r.json().at("detail").at(0)), c.answer);
    }
    // Three parameters fail at once, and each gets its own record.
    auto r = get("/notes?limit=0&offset=-1&q=a");
    EXPECT_EQ(r.json().at("detail").as_array().size(), 3u) << "every failing parameter is reported";

    // The schema shows the same rules. An optional value becomes anyOf with a null type, a list
    // rule becomes maxItems on the array, and titles come from the parameter names.
    auto doc = get("/openapi.json").json();
    const auto& params = doc.at("paths").at("/notes").at("get").at("parameters");
    EXPECT_EQ(json::serialize(params.at(0)),
              R"({"name":"limit","in":"query","required":false,"schema":{"type":"integer","minimum":1,)"
              R"("maximum":100,"title":"Limit","default":20}})");
    EXPECT_EQ(json::serialize(params.at(2).at("schema")),
              R"({"anyOf":[{"type":"string","maxLength":4,"minLength":2},{"type":"null"}],"title":"Q"})");
    EXPECT_EQ(json::serialize(params.at(3).at("schema")),
              R"({"type":"array","items":{"type":"number","exclusiveMinimum":0,"exclusiveMaximum":1},)"
              R"("maxItems":2,"title":"W"})");
    EXPECT_EQ(json::serialize(params.at(4)),
              R"({"name":"x-team","in":"header","required":false,"schema":{"anyOf":[{"type":"string",)"
              R"("maxLength":3},{"type":"null"}],"title":"X-team"}})");
}

// Each case either exceeds the C++ type of a parameter or sits exactly on its limit. The error's
// ctx reports the type's bound even where the declared rule is wider; for example, u32=4294967296
// fails with le 4294967295.
TEST_F(Web, ValuesOutsideTheParameterTypesRangeAre422NeverWrapped) {
    struct Case {
        std::string target;
        std::map<std::string, std::string> headers;
        int status;
        const char* answer;  // the body, or the first error record's type, loc and ctx
    };
    const Case cases[] = {
        {"/narrow?i16=32767&u8=255&u32=4294967295&i64=100",
         {{"x-u16", "65535"}},
         200,
         R"({"i16":32767,"u8":255,"u32":4294967295,"i64":100,"u16":65535})"},
        {"/narrow?i16=-32768&u8=0", {{"x-u16", "0"}}, 200, R"({"i16":-32768,"u8":0,"u16":0})"},
        {"/narrow-list?i8s=-128&i8s=127", {}, 200, "[-128,127]"},
        {"/narrow?i16=70000",
         {},
         422,
         R"({"type":"less_than_equal","loc":["query","i16"],"ctx":{"le":32767}})"},
        {"/narrow?i16=-40000",
         {},
         422,
         R"({"type":"greater_than_equal","loc":["query","i16"],"ctx":{"ge":-32768}})"},
        {"/narrow?u8=256", {}, 422, R"({"type":"less_than_equal","loc":["query","u8"],"ctx":{"le":255}})"},
        {"/narrow?u8=-1", {}, 422, R"({"type":"greater_than_equal","loc":["query","u8"],"ctx":{"ge":0}})"},
        {"/narrow?u32=4294967296",
         {},
         422,
         R"({"type":"less_than_equal","loc":["query","u32"],"ctx":{"le":4294967295}})"},
        {"/narrow?i64=101", {}, 422, R"({"type":"less_than_equal","loc":["query","i64"],"ctx":{"le":100}})"},
        {"/narrow-list?i8s=1&i8s=200",
         {},
         422,
         R"({"type":"less_than_equal","loc":["query","i8s",1],"ctx":{"le":127}})"},
        {"/narrow",
         {{"x-u16", "65536"}},
         422,
         R"({"type":"less_than_equal","loc":["header","x-u16"],"ctx":{"le":65535}})"},
    };
    // essentials keeps only type, loc and ctx, so the comparison ignores msg and input.
    auto essentials = [](const json::value& record) {
        json::object o{{"type", record.at("type")}, {"loc", record.at("loc")}, {"ctx", record.at("ctx")}};
        return json::serialize(o);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = get(c.target, c.headers);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200)
            EXPECT_EQ(r.body, c.answer);
        else
            EXPECT_EQ(essentials(r.json().at("detail").at(0)), c.answer) << r.body;
    }
    // A body field's wider rule does not widen its type either.
    auto r = send("POST", "/readings", R"({"level": 70000})");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(essentials(r.json().at("detail").at(0)),
              R"({"type":"less_than_equal","loc":["body","level"],"ctx":{"le":32767}})");
    // -7 lies inside int16_t and under the rule, so it round-trips unchanged.
    EXPECT_EQ(send("POST", "/readings", R"({"level": -7})").body, R"({"level":-7})");
    // The document shows the limit that holds.
    auto doc = get("/openapi.json").json();
    // The first parameter is the optional i16, so its schema is anyOf; the integer branch shows
    // the type's range.
    EXPECT_EQ(doc.at("paths").at("/narrow").at("get").at("parameters").at(0).at("schema").at("anyOf").at(0),
              json::parse(R"({"type":"integer","maximum":32767,"minimum":-32768})"));
}

TEST_F(Web, UnknownPathIs404AndWrongMethodIs405) {
    auto r = get("/nowhere");
    EXPECT_EQ(r.status, 404);
    // Even the 404 body is JSON with a detail field.
    EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
    r = send("DELETE", "/items/1", "");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("allow"), "GET, PUT");
}

TEST_F(Web, DependenciesResolveOncePerRequestInOrder) {
    events.clear();
    user_resolutions = 0;
    auto r = get("/me", {{"x-user", "admin"}});
    EXPECT_EQ(r.body, R"({"user":"admin","admin":true})");
    // The counter proves current_user ran once for audit, is_admin and the handler combined.
    EXPECT_EQ(user_resolutions, 1) << "the current user is shared by audit, is_admin and the handler";
    EXPECT_EQ(events, std::vector<std::string>{"audit admin /me"});
    events.clear();
    EXPECT_EQ(get("/stamped").body, "1");
    EXPECT_EQ(events, std::vector<std::string>{"stamp /stamped"})
        << "one dependency value, listed twice, runs once";
    // Without x-user, current_user throws, and its HTTPException becomes the answer.
    r = get("/me");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"detail":"login first"})");
}

TEST_F(Web, WrappingDependencySeesTheHandlersError) {
    events.clear();
    auto r = send("POST", "/tx?fail=false", "");
    EXPECT_EQ(r.status, 200);
    // On success the dependency logs commit after the handler and before close.
    EXPECT_EQ(events, (std::vector<std::string>{"open", "handler db", "commit", "close"}));
    events.clear();
    r = send("POST", "/tx?fail=true", "");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error") << "no internals in the answer";
    EXPECT_EQ(events, (std::vector<std::string>{"open", "handler db", "rollback", "close"}));
}

// BigBoom matches both handlers and gets 419. A std::logic_error has no handler, so it becomes a
// 500 whose body omits its message.
TEST_F(Web, ExceptionHandlersPickTheMostDerivedType) {
    EXPECT_EQ(get("/boom/big").status, 419);
    EXPECT_EQ(get("/boom/small").status, 418);
    auto r = get("/boom/other");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.find("internal detail"), std::string::npos);
}

TEST_F(Web, OAuth2FormAndBearer) {
    // %40 decodes in the password, and scope "a+b" splits into two scopes.
    auto r = send("POST", "/token", "grant_type=password&username=ann&password=p%40ss&scope=a+b",
                  {{"content-type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(r.body, R"({"user":"ann","scopes":2})");
    // Without a password the form fails, located at ["body","password"].
    r = send("POST", "/token", "username=ann", {{"content-type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.json().at("detail").at(0).at("loc"), json::parse(R"(["body","password"])"));
    r = get("/secure");
    EXPECT_EQ(r.status, 401);
    // A missing bearer token gives 401 with WWW-Authenticate set to Bearer.
    EXPECT_EQ(r.header("www-authenticate"), "Bearer");
    EXPECT_EQ(get("/secure", {{"authorization", "Bearer abc"}}).body, R"("abc")");
}

TEST_F(Web, ContextVariablesStayWithTheirRequest) {
    std::promise<std::function<void()>> entered;
    // The promise is published before the thread starts, so the slow request finds it and holds.
    // Blocking on the future guarantees the slow request has already stored "slow" before the
    // other requests run.
    held_request = &entered;
    std::string slow_body;
    std::thread slow([&] { slow_body = get("/ctx/slow").body; });
    // The slow request has stored its tag and waits while the others run. Same connection, two
    // requests: the second starts with nothing stored.
    auto release = entered.get_future().get();
    // Both requests share one connection, and each must still start with no stored tag.
    testhttp::Client c(h->port());
    EXPECT_EQ(c.request("GET", "/ctx/a").body, R"({"before":"<none>","after":"a"})");
    EXPECT_EQ(c.request("GET", "/ctx/b").body, R"({"before":"<none>","after":"b"})");
    // Releasing the held request lets it finish; its answer must show its own tag, untouched by
    // the requests that ran meanwhile.
    release();
    slow.join();
    EXPECT_EQ(slow_body, R"({"before":"<none>","after":"slow"})");
}

TEST_F(Web, StaticFilesStayInsideTheirFolder) {
    auto r = get("/static/css/site.css");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "body{}");
    EXPECT_EQ(r.header("content-type"), "text/css; charset=utf-8");
    EXPECT_EQ(get("/static/app.js").header("content-type"), "text/javascript; charset=utf-8");
    // HEAD reports the real length, 10 bytes, but sends no body.
    auto head = testhttp::Client(h->port()).request("HEAD", "/static/app.js");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "10");
    EXPECT_EQ(head.body, "");
    auto etag = r.header("etag");
    EXPECT_EQ(get("/static/css/site.css", {{"if-none-match", etag}}).status, 304);
    // Each attempt to reach outside the public folder must be answered with 404 and must never
    // contain the secret file's text. The attempts include plain, percent-encoded, encoded-slash
    // and backslash dot segments, an absolute path, a link that leads outside, a missing file and
    // a bare directory.
    for (const char* bad :
         {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/css/%2E%2E/%2e%2e/secret.txt",
          "/static/..%2fsecret.txt", "/static/%2F..%2F..%2Fsecret.txt", "/static//etc/passwd",
          "/static/leak.txt", "/static/css/..\\..\\secret.txt", "/static/nope.css", "/static/css"}) {
        SCOPED_TRACE(bad);
        auto x = get(bad);
        EXPECT_EQ(x.status, 404);
        EXPECT_EQ(x.body.find("top secret"), std::string::npos);
    }
    // A mounted folder answers only reads, so a POST gets 405.
    EXPECT_EQ(send("POST", "/static/app.js", "x").status, 405);
}

TEST_F(Web, OpenApiDocumentDescribesIncludedRoutes) {
    auto doc = get("/openapi.json").json();
    EXPECT_EQ(doc.at("openapi"), "3.1.0");
    EXPECT_EQ(doc.at("info"), json::parse(R"({"title":"Shop","version":"2.0"})"));
    const auto& paths = doc.at("paths").as_object();
    // Neither the hidden route nor the framework's own document and docs routes are listed.
    EXPECT_FALSE(paths.contains("/hidden"));
    EXPECT_FALSE(paths.contains("/openapi.json"));
    EXPECT_FALSE(paths.contains("/docs"));
    const auto& read = paths.at("/items/{item_id}").at("get");
    EXPECT_EQ(read.at("summary"), "Read item");
    EXPECT_EQ(read.at("tags"), json::parse(R"(["items"])"));
    EXPECT_EQ(
        json::serialize(read.at("parameters").at(0)),
        R"({"name":"item_id","in":"path","required":true,"schema":{"type":"integer","minimum":-2147483648,"maximum":2147483647,"title":"Item Id"}})");
    EXPECT_EQ(read.at("parameters").at(1).at("required"), false);
    EXPECT_TRUE(read.at("responses").as_object().contains("422"));
    const auto& create = paths.at("/items").at("post");
    EXPECT_EQ(create.at("requestBody").at("content").at("application/json").at("schema"),
              json::parse(R"({"$ref":"#/components/schemas/Item"})"));
    EXPECT_EQ(create.at("responses").at("201").at("content").at("application/json").at("schema"),
              json::parse(R"({"$ref":"#/components/schemas/Item"})"));
    EXPECT_EQ(paths.at("/v1/teams/{team_id}").at("get").at("tags"), json::parse(R"(["teams"])"));
    EXPECT_EQ(paths.at("/secure").at("get").at("security"), json::parse(R"([{"OAuth2PasswordBearer":[]}])"));
    // The schema lists no 422 response for /secure.
    EXPECT_FALSE(paths.at("/secure").at("get").at("responses").as_object().contains("422"));
    const auto& comps = doc.at("components");
    EXPECT_EQ(comps.at("securitySchemes").at("OAuth2PasswordBearer"),
              json::parse(R"({"type":"oauth2","flows":{"password":{"scopes":{},"tokenUrl":"/token"}}})"));
    // Only the fields that are not optional are listed as required.
    EXPECT_EQ(comps.at("schemas").at("Item").at("required"), json::parse(R"(["name","price"])"));
    EXPECT_TRUE(comps.at("schemas").as_object().contains("HTTPValidationError"));
    // The form route's body is described under the form content type rather than JSON.
    EXPECT_EQ(paths.at("/token").at("post").at("requestBody").at("content").as_object().begin()->key(),
              "application/x-www-form-urlencoded");
}

TEST_F(Web, BuiltInDocsPages) {
    auto r = get("/docs");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<title>Shop - Swagger UI</title>"), std::string::npos);
    EXPECT_NE(r.body.find(R"(settings.url = "/openapi.json";)"), std::string::npos);
    auto page = web::get_swagger_ui_html({.openapi_url = "/o.json",
                                          .title = "T</title><script>",
                                          .swagger_js_url = "/s.js",
                                          .swagger_css_url = "/s.css",
                                          .swagger_favicon_url = "/f.png"});
    // The title is HTML-escaped, so markup in it cannot close the title tag.
    EXPECT_NE(page.body.find("<title>T&lt;/title&gt;&lt;script&gt;</title>"), std::string::npos);
    EXPECT_NE(page.body.find(R"(<script src="/s.js"></script>)"), std::string::npos);
    EXPECT_NE(page.body.find(R"(href="/s.css")"), std::string::npos);
    EXPECT_NE(page.body.find(R"(href="/f.png")"), std::string::npos);
    EXPECT_NE(page.body.find(R"("deepLinking":true)"), std::string::npos);
}

// A router class whose request dependencies are its own member functions, bound to the router the route is
// declared on: the shape of a permission-aware router.
namespace guarded {
// The counter shows that the router's member dependencies and the handler share one current_user
// lookup.
std::atomic<int> user_lookups{0};
struct User {
    std::string username;
};
awaitable<User> current_user(web::Header<"x-user", std::optional<std::string>> name) {
    ++user_lookups;
    if (!name.value) throw web::HTTPException(401, "Not authenticated");
    co_return User{*name.value};
}
// Db points at the router's seen vector, so the handler writes into the same log as the router.
struct Db {
    std::vector<std::string>* log;
};

// GuardedRouter is a router whose member functions serve as dependencies; each is bound to the
// router instance that declares the route.
class GuardedRouter : public web::APIRouter {
  public:
    GuardedRouter() : web::APIRouter({.prefix = "/guarded"}) {}
    std::vector<std::string> seen;  // written by one request at a time in the test
    std::string role = "admin";

    User _get_current_user(web::Depends<&current_user> user) { return *user; }
    // The role check runs from the route's dependency list before the handler's session
    // dependency. A wrong user is rejected with 403 before any session opens.
    bool _role_checker(web::Request& req, web::Depends<&current_user> user) {
        seen.push_back("role " + user->username + " " + req.method + " " + req.path);
        if (user->username != role) throw web::HTTPException(403, "no role");
        return true;
    }
    // The session logs commit or rollback after the handler, then rethrows any error so that the
    // error status still reaches the client.
    awaitable<void> get_async_session(web::Yield<Db> yield) {
        Db db{&seen};
        std::exception_ptr failed;
        try {
            co_await yield(db);
        } catch (...) {
            failed = std::current_exception();
        }
        seen.push_back(failed ? "rollback" : "commit");
        if (failed) std::rethrow_exception(failed);
    }
};
}  // namespace guarded

TEST(Routing, MemberDependenciesOfARouterShareTheRequestsUser) {
    guarded::GuardedRouter router;
    router.post("/items",
                {.dependencies = {web::depends<&guarded::GuardedRouter::_get_current_user>(),
                                  web::depends<&guarded::GuardedRouter::_role_checker>()}},
                [](web::Depends<&guarded::GuardedRouter::get_async_session> db,
                   web::Depends<&guarded::current_user> user,
                   web::Query<"fail", bool> fail) -> awaitable<json::value> {
                    db->log->push_back("handler " + user->username);
                    if (*fail) throw web::HTTPException(409, "conflict");
                    co_return json::object{{"ok", true}};
                });
    // No OpenAPI URL is set; this test needs only the guarded routes.
    web::App app({.openapi_url = std::nullopt});
    app.include_router(router);
    web::Server server(app, {.port = 0, .threads = 2});
    server.start();
    guarded::user_lookups = 0;
    auto r = testhttp::Client(server.port())
                 .request("POST", "/guarded/items?fail=false", "", {{"x-user", "admin"}});
    EXPECT_EQ(r.status, 200);
    // One lookup served _get_current_user, _role_checker and the handler together.
    EXPECT_EQ(guarded::user_lookups, 1);
    EXPECT_EQ(router.seen,
              (std::vector<std::string>{"role admin POST /guarded/items", "handler admin", "commit"}));
    router.seen.clear();
    r = testhttp::Client(server.port())
            .request("POST", "/guarded/items?fail=true", "", {{"x-user", "admin"}});
    // The handler's HTTPException passes through the session, which logs rollback, and its 409
    // status reaches the client.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(router.seen,
              (std::vector<std::string>{"role admin POST /guarded/items", "handler admin", "rollback"}));
    router.seen.clear();
    r = testhttp::Client(server.port()).request("POST", "/guarded/items?fail=false", "", {{"x-user", "bob"}});
    EXPECT_EQ(r.status, 403);
    // The 403 from the role check stops the request before the session dependency runs.
    EXPECT_EQ(router.seen, (std::vector<std::string>{"role bob POST /guarded/items"})) << "no session opened";
    // With no x-user header, current_user throws 401 before the role check logs anything.
    EXPECT_EQ(testhttp::Client(server.port()).request("POST", "/guarded/items?fail=false", "").status, 401);
    server.stop();
}

// Each bad declaration throws at declaration time. A Path parameter whose name is not in the
// route's template throws std::logic_error. A TeamRouter member dependency declared on a plain
// APIRouter throws std::logic_error. A prefix ending in a slash throws std::invalid_argument.
TEST(Routing, DeclarationErrorsAreCaughtEarly) {
    web::App app({.openapi_url = std::nullopt});
    EXPECT_THROW(app.get("/x", {}, [](web::Path<"id", int>) { return 1; }), std::logic_error);
    web::APIRouter plain;
    EXPECT_THROW(plain.get("/t/{team_id}", {}, [](web::Depends<&TeamRouter::team_name>) { return 1; }),
                 std::logic_error);
    EXPECT_THROW(web::APIRouter({.prefix = "/trailing/"}), std::invalid_argument);
}

}  // namespace
