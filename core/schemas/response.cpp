/*
 * Builds the success envelope {"code": 200, "message": ..., "data": ...} either as a boost::json
 * value or as response text. For text, `success_text` appends the fixed parts and lets a callback
 * write the data part, so the record forms build no intermediate document.
 * `success_record_committed` returns an empty 200 response and fills its body later, in its
 * `finish` hook. The module entry exposes a `ResponseUtil` instance under that name.
 */
#include "core/schemas/response.hpp"

#include "platform/runtime/modules.hpp"
#include "platform/sql/record.hpp"
#include "platform/web/http.hpp"

#include <boost/json/object.hpp>

namespace taloran_core {

boost::json::value ResponseUtil::success(SuccessOptions o) {
    return boost::json::object{{"code", 200}, {"message", std::move(o.message)}, {"data", std::move(o.data)}};
}

boost::json::value ResponseUtil::success() {
    return success(SuccessOptions{});
}

namespace {

// The text `success` gives, with `write_data` writing the data's JSON.
template <class F>
taloran::web::Response success_text(std::string_view message, std::size_t size_hint, F&& write_data) {
    std::string text;
    // 64 bytes cover the fixed text; the hint estimates 192 bytes per record, so 10 records
    // reserve 64 + message + 1920 bytes.
    text.reserve(64 + message.size() + size_hint);
    text += R"({"code":200,"message":)";
    taloran::sql::write_json_string(text, message);
    text += R"(,"data":)";
    write_data(text);
    text += '}';
    return taloran::web::Response(200, std::move(text), "application/json");
}

}  // namespace

taloran::web::Response ResponseUtil::success_records(const std::vector<taloran::sql::Record>& data,
                                                     std::string_view message) {
    return success_text(message, 192 * data.size(),
                        [&](std::string& out) { taloran::sql::write_json(out, data); });
}

taloran::web::Response ResponseUtil::success_record(const taloran::sql::Record& data,
                                                    std::string_view message) {
    return success_text(message, 192, [&](std::string& out) { data.write_json(out); });
}

taloran::web::Response ResponseUtil::success_record_committed(taloran::sql::Record data,
                                                              std::string message) {
    taloran::web::Response r(200, {}, "application/json");
    // The record and message are moved into the hook because it runs after this call returns; it
    // reuses `success_record` and keeps only the body.
    r.finish = [data = std::move(data), message = std::move(message)](taloran::web::Response& out) {
        out.body = success_record(data, message).body;
    };
    return r;
}

TALORAN_MODULE("taloran_core.schemas.response",
               [](taloran::rt::Module& m) { m.define("ResponseUtil", std::make_shared<ResponseUtil>()); });

}  // namespace taloran_core
