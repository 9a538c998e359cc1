// The demo's own router package "taloran_demo": a small order endpoint that shows typed bodies and
// dependencies. The configuration lists the package under `routers`, and load_router attaches it.
#include "platform/runtime/modules.hpp"
#include "platform/web/routing.hpp"

#include <boost/describe/class.hpp>

#include <map>
#include <optional>
#include <string>

namespace taloran_demo {

namespace web = taloran::web;
namespace json = boost::json;
namespace model = taloran::model;

// The order body. The rules allow an item of 1 to 40 characters and a quantity above 0 and at most
// 1000. note has no rule and may be absent.
struct OrderIn {
    std::string item;
    int quantity = 1;
    std::optional<std::string> note;
    static model::FieldRules model_fields() {
        return {{"item", {.min_length = 1, .max_length = 40}}, {"quantity", {.gt = 0, .le = 1000}}};
    }
};
// Only the members listed here are visible by name for reading the body.
BOOST_DESCRIBE_STRUCT(OrderIn, (), (item, quantity, note))

// Three dependencies of the order route: who asks, from where, and at which prices.
std::string request_id(web::Header<"x-request-id", std::optional<std::string>> id) {
    // Without the x-request-id header the request id reads "-".
    return id.value.value_or("-");
}

std::string client_of(web::Request& request) {
    return request.client_host;
}

web::awaitable<const std::map<std::string, double>*> price_list() {
    // A static map, so the pointer handed out stays valid after the coroutine ends.
    static const std::map<std::string, double> prices = {{"pen", 1.5}, {"book", 12.0}, {"lamp", 30.0}};
    co_return &prices;
}

std::shared_ptr<web::APIRouter> make_router() {
    auto router = std::make_shared<web::APIRouter>(web::RouterOptions{.prefix = "/demo", .tags = {"demo"}});
    router->post("/orders", {.summary = "下单"},
                 [](web::Json<OrderIn> order, web::Depends<&request_id> rid, web::Depends<&client_of> client,
                    web::Depends<&price_list> prices) -> web::awaitable<json::value> {
                     auto it = (*prices)->find(order->item);
                     // An unknown item costs 0.0, so it gives a total of 0 and no error. Example:
                     // "book" with quantity 3 gives 12.0 × 3 = 36.0.
                     double unit = it == (*prices)->end() ? 0.0 : it->second;
                     co_return json::object{{"item", order->item},
                                            {"quantity", order->quantity},
                                            {"total", unit * order->quantity},
                                            {"request_id", *rid},
                                            {"client", *client}};
                 });
    return router;
}

TALORAN_MODULE("taloran_demo", [](taloran::rt::Module&) {});
// load_router looks for the router under the name "router".
TALORAN_MODULE("taloran_demo.routes",
               [](taloran::rt::Module& m) { m.define<web::APIRouter>("router", make_router()); });

}  // namespace taloran_demo
