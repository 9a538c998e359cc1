// Validation failures of the data-validation layer.
//
// A failed validation raises `ValidationError`; its `errors()` list one `ErrorRecord` per failure, each with
// a machine-readable type code ("missing", "string_too_short", "int_parsing", "greater_than", "enum", ...),
// the location of the failure inside the input (field names and list positions), a readable English message,
// the offending input and the context values the message shows (limits, expected values).
//
//     try { auto user = model::model_validate<User>(body); }
//     catch (const model::ValidationError& e) { for (auto& r : e.errors()) log(r.type, r.msg); }
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace taloran::model {

namespace json = boost::json;

// One step of a location: a field name or a list position.
using LocItem = std::variant<std::string, std::int64_t>;
using Loc = std::vector<LocItem>;

json::array loc_to_json(const Loc& loc);

// One failure. `ctx` is empty when the message shows no values.
struct ErrorRecord {
    std::string type;
    Loc loc;
    std::string msg;
    json::value input;
    json::object ctx;

    // {"type", "loc", "msg", "input"[, "ctx"]}, in this order; "ctx" only when it holds something.
    json::object to_json() const;
};

// Raised by validation; carries every failure found, not only the first.
class ValidationError : public std::runtime_error {
  public:
    ValidationError(std::string title, std::vector<ErrorRecord> errors);

    // The name of the model that failed ("User"); empty for anonymous schemas.
    const std::string& title() const noexcept { return title_; }
    const std::vector<ErrorRecord>& errors() const noexcept { return errors_; }
    json::array errors_json() const;

  private:
    std::string title_;
    std::vector<ErrorRecord> errors_;
};

// Thrown by custom field validators to refuse a value; reported as a "value_error" record.
class ValueError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace taloran::model
