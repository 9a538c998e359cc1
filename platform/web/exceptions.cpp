/*
 * Builds the messages and default details of the two request errors.
 */
#include "platform/web/exceptions.hpp"

namespace taloran::web {

namespace {
std::string describe(int status, const json::value& detail) {
    std::string s = std::to_string(status);
    if (detail.is_string()) s += ": " + std::string(detail.get_string());
    return s;
}
}  // namespace

// The base message is built from the detail as it was passed. With status 404 and a null detail,
// what() is just "404" while detail becomes "Not Found". A status with no listed phrase gets an
// empty detail string.
HTTPException::HTTPException(int status, json::value d, Headers h)
    : std::runtime_error(describe(status, d)),
      status_code(status),
      detail(std::move(d)),
      headers(std::move(h)) {
    if (detail.is_null()) detail = json::string(status_phrase(status));
}

// One record gives "1 request validation error"; three give "3 request validation errors".
RequestValidationError::RequestValidationError(std::vector<model::ErrorRecord> errors, json::value body)
    : std::runtime_error(std::to_string(errors.size()) + " request validation error" +
                         (errors.size() == 1 ? "" : "s")),
      errors_(std::move(errors)),
      body_(std::move(body)) {}

json::array RequestValidationError::errors_json() const {
    json::array out;
    out.reserve(errors_.size());
    for (const auto& e : errors_) out.emplace_back(e.to_json());
    return out;
}

}  // namespace taloran::web
