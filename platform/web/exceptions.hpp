// Errors that handlers raise and the framework answers.
#pragma once

#include "platform/model/errors.hpp"
#include "platform/web/http.hpp"

#include <stdexcept>
#include <vector>

namespace taloran::web {

// Ends the request with `status_code` and the JSON body {"detail": detail}.
class HTTPException : public std::runtime_error {
  public:
    HTTPException(int status_code, json::value detail = nullptr, Headers headers = {});

    int status_code;
    json::value detail;  // null: the status's reason phrase
    Headers headers;
};

// The request's path, query, header or body parameters failed validation (answered 422). Locations start
// with "path", "query", "header" or "body", followed by the parameter or field.
class RequestValidationError : public std::runtime_error {
  public:
    RequestValidationError(std::vector<model::ErrorRecord> errors, json::value body = nullptr);

    const std::vector<model::ErrorRecord>& errors() const noexcept { return errors_; }
    json::array errors_json() const;
    const json::value& body() const noexcept { return body_; }

  private:
    std::vector<model::ErrorRecord> errors_;
    json::value body_;
};

}  // namespace taloran::web
