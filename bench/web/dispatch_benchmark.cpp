// Framework overhead without the network: one request through routing, parameters, dependencies, the
// handler and the answer, on one thread.
#include "platform/runtime/context.hpp"
#include "platform/web/web.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/describe/class.hpp>

namespace web = taloran::web;
namespace json = boost::json;
namespace asio = boost::asio;

namespace {

struct OrderIn {
    std::string item;
    int quantity = 1;
};
BOOST_DESCRIBE_STRUCT(OrderIn, (), (item, quantity))

std::string request_id(web::Header<"x-request-id", std::optional<std::string>> id) {
    return id.value.value_or("-");
}
std::string client_of(web::Request& r) {
    return r.client_host;
}
web::awaitable<double> unit_price() {
    co_return 1.5;
}

web::App& app() {
    static web::App* a = [] {
        auto* a = new web::App({.openapi_url = std::nullopt});
        a->get("/hello", [] { return json::value(json::object{{"message", "hello"}}); });
        a->get("/notes", {},
               [](web::Query<"limit", int, web::Rules{.default_ = 20, .ge = 1, .le = 100}> limit,
                  web::Query<"offset", int, web::Rules{.default_ = 0, .ge = 0}> offset) {
                   return json::value{{"limit", *limit}, {"offset", *offset}};
               });
        a->post("/orders", {},
                [](web::Json<OrderIn> o, web::Depends<&request_id> rid, web::Depends<&client_of> c,
                   web::Depends<&unit_price> p) -> web::awaitable<json::value> {
                    co_return json::object{
                        {"item", o->item}, {"total", *p * o->quantity}, {"request_id", *rid}, {"client", *c}};
                });
        return a;
    }();
    return *a;
}

void run(benchmark::State& state, const web::Request& proto) {
    asio::io_context io(1);
    for (auto _ : state) {
        web::Request req = proto;
        web::Response res;
        asio::co_spawn(asio::any_io_executor(taloran::rt::fresh_executor(io.get_executor())),
                       app().handle(req), [&](std::exception_ptr, web::Response r) { res = std::move(r); });
        io.run();
        io.restart();
        benchmark::DoNotOptimize(res.body.data());
    }
}

web::Request request(const char* method, const char* target, std::string body = {}) {
    web::Request r;
    r.method = method;
    r.parse_target(target);
    if (!body.empty()) {
        r.headers.add("x-request-id", "bench");
        r.body = std::move(body);
    }
    return r;
}

void BM_Hello(benchmark::State& state) {
    run(state, request("GET", "/hello"));
}
BENCHMARK(BM_Hello);

void BM_OrderWithThreeDependencies(benchmark::State& state) {
    run(state, request("POST", "/orders", R"({"item": "pen", "quantity": 2})"));
}
BENCHMARK(BM_OrderWithThreeDependencies);

// Framework errors: a path no route takes (404) and a body that fails validation (422).
void BM_MissingPath(benchmark::State& state) {
    run(state, request("GET", "/missing"));
}
BENCHMARK(BM_MissingPath);

void BM_InvalidOrder(benchmark::State& state) {
    run(state, request("POST", "/orders", R"({"item": "pen", "quantity": "many"})"));
}
BENCHMARK(BM_InvalidOrder);

void BM_QueryParameters(benchmark::State& state) {
    run(state, request("GET", "/notes?limit=20&offset=40"));
}
BENCHMARK(BM_QueryParameters);

}  // namespace

BENCHMARK_MAIN();
