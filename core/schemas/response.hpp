// The response envelope of the endpoints, and the request bodies the core defines.
//
//     co_return ResponseUtil::success({.data = model::to_json(user), .message = "用户 ann 注册成功"});
//     // {"code": 200, "message": "用户 ann 注册成功", "data": {...}}
//
// Failures use the same envelope (see core/exception/register_handlers.hpp).
#pragma once

#include "platform/model/reflect.hpp"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace taloran_core {

struct ResponseUtil {
    struct SuccessOptions {
        boost::json::value data = nullptr;  // left out: null
        std::string message = "操作成功";
    };
    // {"code": 200, "message": message, "data": data}
    static boost::json::value success(SuccessOptions options);
    static boost::json::value success();
};

// Body of the token-refresh endpoint.
struct TokenRefreshModel {
    std::string refresh_token;
    static taloran::model::FieldRules model_fields() { return {{"refresh_token", {.min_length = 1}}}; }
};
BOOST_DESCRIBE_STRUCT(TokenRefreshModel, (), (refresh_token))

}  // namespace taloran_core
