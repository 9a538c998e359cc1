// Validation failures as a flat list of field-and-message objects with Chinese messages.
//
//     json::array list = format_request_validation_error(exc);    // [{"field": "email", "message": "..."}]
//     json::array list = format_pydantic_validation_error(exc);   // [{"field": "body -> user -> email",
//     ...}]
//
// Each error record's type code selects a message template of ERROR_MESSAGES whose {placeholders} are
// filled from the record's context; a type the table lacks, and "value_error", show the record's own
// message. A record whose template cannot be filled is reported as "输入格式不正确" and the others go
// on; a record without "loc" or "type", or whose "ctx" is not a mapping, fails the whole call.
// The two differ in the field they report (see the functions) and in whether a malformed template
// (an unmatched brace) is caught. Both only read the error; they keep nothing.
#pragma once

#include "platform/model/errors.hpp"
#include "platform/web/exceptions.hpp"

#include <boost/json/array.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taloran_core {

namespace json = boost::json;

// Error type code -> message template, in table order.
extern const std::vector<std::pair<std::string, std::string>> ERROR_MESSAGES;

// Field: the last element of the location as it is (a name stays text, a list position an integer).
json::array format_request_validation_error(const taloran::web::RequestValidationError& exc);
// Field: every element of the location as text, joined with " -> ".
json::array format_pydantic_validation_error(const taloran::model::ValidationError& exc);

namespace validfmt_detail {
// The failures of filling a template, in the terms of a str.format: a placeholder without a value of its
// name (or a needed "msg" that is absent), a positional placeholder, a malformed template.
struct KeyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct IndexError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Replaces each {name} by ctx[name] in its text form; "{{" and "}}" stand for braces.
std::string fill_template(std::string_view tmpl, const json::object& ctx);

enum class Style { request, pydantic };
// The algorithm behind both functions, over error records as JSON objects (what `errors_json()` gives).
json::array format_records(const json::array& records, Style style,
                           const std::vector<std::pair<std::string, std::string>>& table = ERROR_MESSAGES);
// The same over the records of an error, its list made in `sp`.
json::array format_errors(const std::vector<taloran::model::ErrorRecord>& records, Style style,
                          json::storage_ptr sp = {},
                          const std::vector<std::pair<std::string, std::string>>& table = ERROR_MESSAGES);
}  // namespace validfmt_detail

}  // namespace taloran_core
