// The application's exception handlers: every failure becomes one JSON envelope
//
//     {"code": <status>, "message": <text for the user>, "data": null, "errors": <detail or null>}
//
// with the status of the failure:
//   - domain exceptions (ValidError 400, PermError 403, AuthError 401, ServiceError 500, or the status
//     they were raised with): their message, and their `errors` (and `fields` for ValidError);
//   - the framework's HTTPException: its status and headers, its detail as the message;
//   - request-validation errors: 422, "请求参数校验失败", errors = format_request_validation_error;
//   - model ValidationError escaping a handler: 422, "数据校验失败", errors =
//   format_pydantic_validation_error;
//   - a database constraint that refused a write (sql::IntegrityError): 409, "数据冲突，请刷新后重试";
//   - anything else: 500 "服务器内部错误"; the error itself is logged, never sent.
#pragma once

#include "platform/web/app.hpp"

namespace taloran_core {

void register_exception_handlers(taloran::web::App& app);

}  // namespace taloran_core
