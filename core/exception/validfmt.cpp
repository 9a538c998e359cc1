/*
 * Turns validation error records into a flat JSON list of {"field", "message"} objects.
 * `fill_template` does a str.format-style substitution that accepts named placeholders only.
 * `add_entry` picks a template by the record's type from the table, fills it from the record's
 * context, and falls back to the record's own message. It maps each fill failure to a fixed text.
 * `format_records` (records as JSON objects) and `format_errors` (typed records, with the result
 * allocated in a caller's storage) differ only in how they read a record, and both feed
 * `add_entry`.
 */
#include "core/exception/validfmt.hpp"

#include "platform/runtime/modules.hpp"

#include <boost/json/serialize.hpp>

#include <charconv>
#include <functional>
#include <optional>

namespace taloran_core {

// Searched in order and the first matching code wins; placeholder names are keys of a record's
// "ctx". "value_error" maps to the same text as `fallback`, so its filled message is replaced by
// the record's own message.
const std::vector<std::pair<std::string, std::string>> ERROR_MESSAGES = {
    {"string_too_short", "长度不能少于 {min_length} 个字符"},
    {"string_too_long", "长度不能超过 {max_length} 个字符"},
    {"string_pattern_mismatch", "格式不符合要求"},
    {"string_type", "必须是字符串类型"},
    {"greater_than", "值必须大于 {gt}"},
    {"greater_than_equal", "值不能小于 {ge}"},
    {"less_than", "值必须小于 {lt}"},
    {"less_than_equal", "值不能大于 {le}"},
    {"int_type", "必须是整数"},
    {"float_type", "必须是数字"},
    {"missing", "该字段为必填项"},
    {"missing_argument", "缺少必需参数"},
    {"bool_type", "必须是布尔值"},
    {"enum", "值不在允许范围内: {expected}"},
    {"value_error", "值无效"},
    {"value_error.email", "邮箱格式不正确"},
    {"url_parsing", "URL 格式不正确"},
    {"literal_error", "值必须是: {expected}"},
    {"union_tag_invalid", "类型标签无效"},
    {"union_tag_not_found", "未找到类型标签"},
};

namespace validfmt_detail {

namespace {

// Doubles as the template for types missing from the table and as a sentinel: a filled message
// equal to this text makes `add_entry` use the record's own message instead.
constexpr std::string_view fallback = "值无效";
constexpr std::string_view unreadable = "输入格式不正确";

// `to_chars` gives the shortest round-trip text; when it has no '.', exponent or 'n' (inf, nan),
// ".0" is appended, so 3.0 prints "3.0" rather than "3", while 1e+20 stays as it is.
std::string number_text(double d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, end);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // a float shows as one: 3.0
    return s;
}

// The default text form of a context value.
std::string text_of(const json::value& v) {
    // Strings appear without quotes, booleans as True/False and null as None; arrays and objects
    // fall to their JSON text, so an expected list ["a","b"] shows as ["a","b"].
    switch (v.kind()) {
        case json::kind::string:
            return std::string(v.get_string());
        case json::kind::int64:
            return std::to_string(v.get_int64());
        case json::kind::uint64:
            return std::to_string(v.get_uint64());
        case json::kind::double_:
            return number_text(v.get_double());
        case json::kind::bool_:
            return v.get_bool() ? "True" : "False";
        case json::kind::null:
            return "None";
        default:
            return json::serialize(v);
    }
}

std::string element_text(const json::value& v) {
    return text_of(v);
}

}  // namespace

// Walks the template one character at a time. For example "值必须大于 {gt}" with ctx {"gt": 3} gives
// "值必须大于 3". An unmatched '{' or a lone '}' throws ValueError, an empty or all-digit name throws
// IndexError, and a name absent from ctx throws KeyError.
std::string fill_template(std::string_view t, const json::object& ctx) {
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '{') {
            if (i + 1 < t.size() && t[i + 1] == '{') {
                out += '{';
                ++i;
                continue;
            }
            auto close = t.find('}', i + 1);
            if (close == std::string_view::npos) throw ValueError("Single '{' encountered in format string");
            std::string_view field = t.substr(i + 1, close - i - 1);
            // Whatever follows ':' or '!' is dropped, not applied: "{gt:.2f}" prints gt in its
            // default text form.
            std::string_view name = field.substr(0, field.find_first_of(":!"));
            if (name.find('{') != std::string_view::npos) throw ValueError("unexpected '{' in field name");
            // "{}" and "{0}" count as positional; there are never positional arguments, so such a
            // placeholder always fails.
            bool positional = name.empty() || name.find_first_not_of("0123456789") == std::string_view::npos;
            if (positional) throw IndexError("Replacement index out of range for positional args tuple");
            auto it = ctx.find(name);
            if (it == ctx.end()) throw KeyError("'" + std::string(name) + "'");
            out += text_of(it->value());
            // Jumps to the closing brace; the loop's increment then steps past it.
            i = close;
        } else if (c == '}') {
            if (i + 1 < t.size() && t[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            throw ValueError("Single '}' encountered in format string");
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// One entry of the list: the message of the record's type from the table, filled from its context,
// or the record's own message (`own_msg()`, an optional text) where the table has none.
template <class OwnMsg>
void add_entry(json::array& out, json::value field, std::string_view type, const json::object& ctx,
               OwnMsg own_msg, Style style, const std::vector<std::pair<std::string, std::string>>& table) {
    std::string_view tmpl = fallback;
    for (const auto& [code, text] : table)
        if (code == type) {
            tmpl = text;
            break;
        }

    std::string message;
    try {
        message = fill_template(tmpl, ctx);
        // Compares the filled text, so unknown types and "value_error" both end up here. A record
        // without a message raises KeyError, which becomes `unreadable` below.
        if (message == fallback) {
            auto m = own_msg();
            if (!m) throw KeyError("'msg'");
            message.assign(m->data(), m->size());
        }
    } catch (const KeyError&) {
        message = unreadable;
    } catch (const IndexError&) {
        message = unreadable;
    } catch (const ValueError&) {
        // A malformed template is the caller's fault for request errors, a record's problem for models.
        if (style == Style::request) throw;
        message = unreadable;
    }
    // The entry and its message use the list's storage, so with the handler's stack arena the
    // whole answer stays in that one block.
    json::object entry(out.storage());
    entry.reserve(2);
    entry.emplace("field", std::move(field));
    entry.emplace("message", json::string(message, out.storage()));
    out.emplace_back(std::move(entry));
}

std::string loc_text(const taloran::model::LocItem& item) {
    if (const auto* s = std::get_if<std::string>(&item)) return *s;
    return std::to_string(std::get<std::int64_t>(item));
}

}  // namespace

// Field from "loc": empty gives "unknown" and one element gives its text. Longer locations give
// the last element in request style, or all elements joined in pydantic style, e.g.
// ["body","user","email"] gives "email" or "body -> user -> email". A missing "loc" or "type"
// throws out_of_range; a wrong kind throws from the `as_*` accessor.
json::array format_records(const json::array& records, Style style,
                           const std::vector<std::pair<std::string, std::string>>& table) {
    json::array result;
    for (const auto& rv : records) {
        const json::object& error = rv.as_object();
        auto loc_it = error.find("loc");
        if (loc_it == error.end()) throw std::out_of_range("error record without 'loc'");
        const json::array& loc = loc_it->value().as_array();  // not a sequence: fails here

        json::value field;
        if (loc.empty()) {
            field = "unknown";
        } else if (loc.size() == 1) {
            field = json::string(element_text(loc[0]));
        } else if (style == Style::request) {
            field = loc.back();
        } else {
            std::string joined;
            for (std::size_t i = 0; i < loc.size(); ++i) joined += (i ? " -> " : "") + element_text(loc[i]);
            field = json::string(joined);
        }

        auto type_it = error.find("type");
        if (type_it == error.end()) throw std::out_of_range("error record without 'type'");
        std::string type(type_it->value().as_string());

        // A record without "ctx" is filled against this empty object, so any placeholder in its
        // template raises KeyError and the entry reads `unreadable`.
        static const json::object empty;
        const json::object* ctx = &empty;
        if (auto c = error.find("ctx"); c != error.end()) ctx = &c->value().as_object();  // none: fails here

        // Called only when the filled message equals `fallback`, so a record's "msg" is read just
        // when it is shown.
        auto own_msg = [&]() -> std::optional<std::string> {
            auto m = error.find("msg");
            if (m == error.end()) return std::nullopt;
            return text_of(m->value());
        };
        add_entry(result, std::move(field), type, *ctx, own_msg, style, table);
    }
    return result;
}

// The same over the records themselves, without building their JSON form first (a 422 answer is
// made on every refused request).
json::array format_errors(const std::vector<taloran::model::ErrorRecord>& records, Style style,
                          json::storage_ptr sp,
                          const std::vector<std::pair<std::string, std::string>>& table) {
    // One entry per record, so the list is sized once up front.
    json::array result(sp);
    result.reserve(records.size());
    for (const auto& error : records) {
        const auto& loc = error.loc;
        json::value field(sp);
        if (loc.empty()) {
            field = "unknown";
        } else if (loc.size() == 1) {
            field = json::string(loc_text(loc[0]), sp);
        } else if (style == Style::request) {
            // The last element keeps its kind: a name stays a string and a list position stays an
            // integer.
            if (const auto* s = std::get_if<std::string>(&loc.back()))
                field = json::string(*s, sp);
            else
                field = std::get<std::int64_t>(loc.back());
        } else {
            std::string joined;
            for (std::size_t i = 0; i < loc.size(); ++i) joined += (i ? " -> " : "") + loc_text(loc[i]);
            field = json::string(joined, sp);
        }
        auto own_msg = [&]() -> std::optional<std::string_view> { return error.msg; };
        add_entry(result, std::move(field), error.type, error.ctx, own_msg, style, table);
    }
    return result;
}

}  // namespace validfmt_detail

// No storage is passed, so the list is made in the default storage; the HTTP handler instead calls
// `format_errors` with its arena.
json::array format_request_validation_error(const taloran::web::RequestValidationError& exc) {
    return validfmt_detail::format_errors(exc.errors(), validfmt_detail::Style::request);
}

json::array format_pydantic_validation_error(const taloran::model::ValidationError& exc) {
    return validfmt_detail::format_errors(exc.errors(), validfmt_detail::Style::pydantic);
}

// Binds the message table and both formatters as values of this module.
TALORAN_MODULE("taloran_core.exception.validfmt", [](taloran::rt::Module& m) {
    m.define("ERROR_MESSAGES",
             std::make_shared<const std::vector<std::pair<std::string, std::string>>>(ERROR_MESSAGES));
    m.define("format_request_validation_error",
             std::make_shared<std::function<json::array(const taloran::web::RequestValidationError&)>>(
                 format_request_validation_error));
    m.define("format_pydantic_validation_error",
             std::make_shared<std::function<json::array(const taloran::model::ValidationError&)>>(
                 format_pydantic_validation_error));
});

}  // namespace taloran_core
