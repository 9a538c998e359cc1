/*
 * Renders validation failures in two forms: JSON records for responses and the multi-line
 * exception text. Location steps become strings or integers, each record becomes an object in a
 * fixed key order, and the constructor builds the readable summary once, before storing the
 * records.
 */
#include "platform/model/errors.hpp"

namespace taloran::model {

json::array loc_to_json(const Loc& loc) {
    json::array out;
    out.reserve(loc.size());
    for (const auto& item : loc) {
        if (const auto* s = std::get_if<std::string>(&item))
            out.emplace_back(json::string_view(*s));
        else
            out.emplace_back(std::get<std::int64_t>(item));
    }
    return out;
}

json::object ErrorRecord::to_json() const {
    json::object o;
    o["type"] = type;
    o["loc"] = loc_to_json(loc);
    o["msg"] = msg;
    o["input"] = input;
    if (!ctx.empty()) o["ctx"] = ctx;
    return o;
}

namespace {
std::string summary(const std::string& title, const std::vector<ErrorRecord>& errors) {
    // Pluralises unless there is exactly one record, e.g. two records for "User" give "2
    // validation errors for User"; each record then adds its location joined with dots (["items",
    // 0] gives "items.0") and an indented message with its type code.
    std::string s = std::to_string(errors.size()) + " validation error" + (errors.size() == 1 ? "" : "s");
    if (!title.empty()) s += " for " + title;
    for (const auto& e : errors) {
        s += "\n";
        bool first = true;
        for (const auto& item : e.loc) {
            if (!first) s += ".";
            first = false;
            if (const auto* n = std::get_if<std::string>(&item))
                s += *n;
            else
                s += std::to_string(std::get<std::int64_t>(item));
        }
        s += "\n  " + e.msg + " [type=" + e.type + "]";
    }
    return s;
}
}  // namespace

ValidationError::ValidationError(std::string title, std::vector<ErrorRecord> errors)
    : std::runtime_error(summary(title, errors)), title_(std::move(title)), errors_(std::move(errors)) {}

json::array ValidationError::errors_json() const {
    json::array out;
    out.reserve(errors_.size());
    for (const auto& e : errors_) out.emplace_back(e.to_json());
    return out;
}

}  // namespace taloran::model
