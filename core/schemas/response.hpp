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
#include <string_view>
#include <vector>

namespace taloran::sql {
class Record;
}
namespace taloran::web {
struct Response;
}

namespace taloran_core {

struct ResponseUtil {
    struct SuccessOptions {
        boost::json::value data = nullptr;  // left out: null
        std::string message = "操作成功";
    };
    // {"code": 200, "message": message, "data": data}
    static boost::json::value success(SuccessOptions options);
    static boost::json::value success();
    // The same envelope around records (data: their objects, or the one record's), written as text
    // straight from the records: a list answer builds no JSON document on the way. Answers 200.
    //     co_return ResponseUtil::success_records(notes, "查询成功");
    static taloran::web::Response success_records(const std::vector<taloran::sql::Record>& data,
                                                  std::string_view message = "操作成功");
    static taloran::web::Response success_record(const taloran::sql::Record& data,
                                                 std::string_view message = "操作成功");
    // The same, written once the request's session has committed: what the commit assigned (a
    // generated key of a row created with `DataService::create(..., Flush::at_commit)`) shows.
    static taloran::web::Response success_record_committed(taloran::sql::Record data,
                                                           std::string message = "操作成功");
};

// Body of the token-refresh endpoint.
struct TokenRefreshModel {
    std::string refresh_token;
    static taloran::model::FieldRules model_fields() { return {{"refresh_token", {.min_length = 1}}}; }
};
BOOST_DESCRIBE_STRUCT(TokenRefreshModel, (), (refresh_token))

}  // namespace taloran_core
