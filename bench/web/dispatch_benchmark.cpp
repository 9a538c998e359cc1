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

std::string request_id(web::Header<"x-request-id", std::optional<std::string>> id) { return id.value.value_or("-"); }
std::string client_of(web::Request& r) { return r.client_host; }
web::awaitable<double> unit_price() { co_return 1.5; }

web::App& app() {
    static web::App* a = [] {
        auto* a = new web::App({.openapi_url = std::nullopt});
        a->get("/hello", [] { return json::value(json::object{{"message", "hello"}}); });
        a->post("/orders", {},
                [](web::Json<OrderIn> o, web::Depends<&request_id> rid, web::Depends<&client_of> c,
                   web::Depends<&unit_price> p) -> web::awaitable<json::value> {
                    co_return json::object{{"item", o->item}, {"total", *p * o->quantity}, {"request_id", *rid}, {"client", *c}};
                });
        return a;
    }();
    return *a;
}

void run(benchmark::State& state, web::Request proto) {
    asio::io_context io(1);
    for (auto _ : state) {
        web::Request req = proto;
        web::Response res;
        asio::co_spawn(asio::any_io_executor(taloran::rt::fresh_executor(io.get_executor())), app().handle(req),
                       [&](std::exception_ptr, web::Response r) { res = std::move(r); });
        io.run();
        io.restart();
        benchmark::DoNotOptimize(res.body.data());
    }
}

void BM_Hello(benchmark::State& state) {
    web::Request r;
    r.method = "GET";
    r.parse_target("/hello");
    run(state, r);
}
BENCHMARK(BM_Hello);

void BM_OrderWithThreeDependencies(benchmark::State& state) {
    web::Request r;
    r.method = "POST";
    r.parse_target("/orders");
    r.headers.add("x-request-id", "bench");
    r.body = R"({"item": "pen", "quantity": 2})";
    run(state, r);
}
BENCHMARK(BM_OrderWithThreeDependencies);

}  // namespace

BENCHMARK_MAIN();
