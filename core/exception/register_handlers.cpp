#include "core/exception/register_handlers.hpp"

#include "core/exception/service_exception.hpp"
#include "core/exception/validfmt.hpp"
#include "core/logger/logging_.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/sql/errors.hpp"

#include <boost/json/monotonic_resource.hpp>

#include <charconv>
#include <functional>
#include <string_view>

namespace taloran_core {

namespace web = taloran::web;

namespace {

json::value optional_text(const std::optional<std::string>& s) {
    return s ? json::value(json::string(*s)) : json::value();
}

web::Response envelope(int status, std::string_view message, json::value errors, json::value fields = nullptr,
                       json::storage_ptr sp = {}) {
    json::object body(sp);
    body.reserve(fields.is_null() ? 4 : 5);
    body.emplace("code", status);
    body.emplace("message", message);
    body.emplace("data", nullptr);
    body.emplace("errors", std::move(errors));
    if (!fields.is_null()) body.emplace("fields", std::move(fields));
    return web::JSONResponse(body, status);
}

// Seconds a client waits before it tries again after a 503.
constexpr std::string_view kBusyRetryAfter = "1";

// A wait that ran out of time: for a pooled connection (PoolTimeout), or for a lock held by another
// transaction (SQLite's busy codes, PostgreSQL's lock_not_available). A transaction conflict is not one:
// it needs the whole transaction retried, which is the caller's decision.
bool is_busy(const taloran::sql::OperationalError& e) {
    if (dynamic_cast<const taloran::sql::PoolTimeout*>(&e)) return true;
    if (dynamic_cast<const taloran::sql::TransactionConflict*>(&e)) return false;
    const std::string& code = e.code();
    if (code == "55P03") return true;
    int value = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    constexpr int kSqliteBusy = 5;
    return ec == std::errc() && end == code.data() + code.size() && !code.empty() &&
           (value & 0xff) == kSqliteBusy;
}

}  // namespace

void register_exception_handlers(web::App& app) {
    app.add_exception_handler<ServiceException>([](web::Request&, const ServiceException& e) {
        return envelope(e.status_code(), e.message(), optional_text(e.errors()), optional_text(e.fields()));
    });
    app.add_exception_handler<web::HTTPException>([](web::Request&, const web::HTTPException& e) {
        std::string message = e.detail.is_string() ? std::string(e.detail.get_string())
                                                   : std::string(web::status_phrase(e.status_code));
        web::Response r =
            envelope(e.status_code, std::move(message), e.detail.is_string() ? json::value() : e.detail);
        for (const auto& [k, v] : e.headers) r.headers.set(k, v);
        return r;
    });
    app.add_exception_handler<web::RequestValidationError>(
        [](web::Request&, const web::RequestValidationError& e) {
            // Every refused request comes this way: its JSON lives in one block on the stack.
            unsigned char buffer[4096];
            json::monotonic_resource arena(buffer, sizeof buffer);
            json::storage_ptr sp(&arena);
            return envelope(422, "请求参数校验失败",
                            validfmt_detail::format_errors(e.errors(), validfmt_detail::Style::request, sp),
                            nullptr, sp);
        });
    app.add_exception_handler<taloran::model::ValidationError>(
        [](web::Request&, const taloran::model::ValidationError& e) {
            return envelope(422, "数据校验失败", format_pydantic_validation_error(e));
        });
    // A write that a unique key refused: two requests raced for one name, say. The database's text
    // (which may quote the values) stays in the log.
    app.add_exception_handler<taloran::sql::IntegrityError>(
        [](web::Request& req, const taloran::sql::IntegrityError& e) {
            logging.warning("{} {} 数据冲突: {}", req.method, req.path, e.what());
            return envelope(409, "数据冲突，请刷新后重试", nullptr);
        });
    // Waiting for a database lock or for a pooled connection ran out of time: the database is busy, not
    // broken, and the same request may well pass a moment later.
    app.add_exception_handler<taloran::sql::OperationalError>(
        [](web::Request& req, const taloran::sql::OperationalError& e) {
            if (!is_busy(e)) {
                logging.error("{} {} 处理失败: {}", req.method, req.path, e.what());
                return envelope(500, "服务器内部错误", nullptr);
            }
            logging.warning("{} {} 数据库繁忙: {}", req.method, req.path, e.what());
            web::Response r = envelope(503, "数据库繁忙，请稍后重试", nullptr);
            r.headers.set("retry-after", kBusyRetryAfter);
            return r;
        });
    app.add_exception_handler<std::exception>([](web::Request& req, const std::exception& e) {
        logging.error("{} {} 处理失败: {}", req.method, req.path, e.what());
        return envelope(500, "服务器内部错误", nullptr);
    });
}

TALORAN_MODULE("taloran_core.exception.register_handlers", [](taloran::rt::Module& m) {
    m.define("register_exception_handlers",
             std::make_shared<std::function<void(web::App&)>>(register_exception_handlers));
});

}  // namespace taloran_core
