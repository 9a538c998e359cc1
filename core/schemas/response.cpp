#include "core/schemas/response.hpp"

#include "platform/runtime/modules.hpp"

#include <boost/json/object.hpp>

namespace taloran_core {

boost::json::value ResponseUtil::success(SuccessOptions o) {
    return boost::json::object{{"code", 200}, {"message", std::move(o.message)}, {"data", std::move(o.data)}};
}

boost::json::value ResponseUtil::success() { return success(SuccessOptions{}); }

TALORAN_MODULE("taloran_core.schemas.response", [](taloran::rt::Module& m) {
    m.define("ResponseUtil", std::make_shared<ResponseUtil>());
});

}  // namespace taloran_core
