// Types, schemas and the validation of JSON input against them.
#include "platform/model/schema.hpp"

#include <boost/json/serialize.hpp>
#include <boost/regex.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace taloran::model {

namespace {

// A fresh Type with only its kind set; the factories for kinds with no extra fields build on it.
TypePtr make(Kind k) {
    auto t = std::make_shared<Type>();
    t->kind = k;
    return t;
}

std::string number_text(double d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    if (ec != std::errc()) return std::to_string(d);
    return std::string(buf, end);
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is two bytes but counts
// once, so string length limits are in characters, not bytes.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Strips leading and trailing whitespace as isspace sees it; integers, numbers and booleans given
// as text are trimmed before parsing.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// "'a', 'b' or 'c'", the way the messages list allowed values.
std::string expected_text(const std::vector<json::value>& choices) {
    std::string s;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        // The last separator is " or ", earlier ones ", "; a single choice gets no separator and
        // no choices give an empty text.
        if (i > 0) s += (i + 1 == choices.size()) ? " or " : ", ";
        s += repr(choices[i]);
    }
    return s;
}

// Appends one record, reordering the arguments into ErrorRecord's order of type, location,
// message, input and context.
void add(std::vector<ErrorRecord>& errors, const Loc& loc, std::string type, std::string msg,
         const json::value& input, json::object ctx = {}) {
    errors.push_back(ErrorRecord{std::move(type), loc, std::move(msg), input, std::move(ctx)});
}

// The value of any of the three JSON number kinds as a double, empty for every other kind;
// integers beyond 2^53 may round here.
std::optional<double> as_double(const json::value& v) {
    switch (v.kind()) {
        case json::kind::int64:
            return static_cast<double>(v.get_int64());
        case json::kind::uint64:
            return static_cast<double>(v.get_uint64());
        case json::kind::double_:
            return v.get_double();
        default:
            return std::nullopt;
    }
}

// The integer `d` stands for, as int64 or uint64 where it fits; `d` itself (a whole number) where it does
// not.
json::value whole_number(double d) {
    // -2^63 <= d < 2^63 fits int64 exactly; 1e19 lies past that but below 2^64 and becomes uint64
    // 10000000000000000000; 1e20 stays a double.
    if (d >= -0x1p63 && d < 0x1p63) return static_cast<std::int64_t>(d);
    if (d >= 0 && d < 0x1p64) return static_cast<std::uint64_t>(d);
    return d;
}

// Three-way result of -1, 0 or 1 over two JSON integers of either signedness, with no rounding
// through double.
int compare_integers(const json::value& a, const json::value& b) {
    if (a.is_int64() && b.is_int64())
        return a.get_int64() < b.get_int64() ? -1 : (a.get_int64() > b.get_int64());
    // One of them is unsigned: a negative signed value is the smaller, otherwise both fit unsigned.
    if (a.is_int64() && a.get_int64() < 0) return -1;
    if (b.is_int64() && b.get_int64() < 0) return 1;
    // Neither value is negative here, so an int64 converts to uint64 unchanged.
    auto x = a.is_int64() ? static_cast<std::uint64_t>(a.get_int64()) : a.get_uint64();
    auto y = b.is_int64() ? static_cast<std::uint64_t>(b.get_int64()) : b.get_uint64();
    return x < y ? -1 : (x > y);
}

// The sign of d - i, exact even where converting i to a double would round it.
int compare_with_integer(double d, const json::value& i) {
    // d must be finite (the callers check). A double at or past 2^64 exceeds every uint64 and one
    // below -2^63 is under every int64, so neither needs converting.
    if (d >= 0x1p64) return 1;
    if (d < -0x1p63) return -1;
    // Compare floor(d) as an exact integer first; on a tie d is larger only by its fraction: d =
    // 5.5 against 5 gives floor 5, a tie, then 5.5 > 5 returns 1.
    double f = std::floor(d);
    if (int c = compare_integers(whole_number(f), i)) return c;
    return d > f;
}

// Compares two numbers exactly.
int compare(const json::value& a, const json::value& b) {
    // Mixed integer and double pairs go through compare_with_integer, so 9007199254740993 against
    // 9007199254740992.0 is not judged equal by rounding; two doubles, or a non-finite one, use
    // plain double comparison, where a non-number counts as 0.
    bool ai = a.is_int64() || a.is_uint64(), bi = b.is_int64() || b.is_uint64();
    if (ai && bi) return compare_integers(a, b);
    if (bi && a.is_double() && std::isfinite(a.get_double())) return compare_with_integer(a.get_double(), b);
    if (ai && b.is_double() && std::isfinite(b.get_double())) return -compare_with_integer(b.get_double(), a);
    double x = as_double(a).value_or(0), y = as_double(b).value_or(0);
    return x < y ? -1 : (x > y);
}

// `v` is the converted value, `input` what arrived (reported in the record).
void check_bounds(const Constraints& c, const json::value& v, const json::value& input, const Loc& loc,
                  std::vector<ErrorRecord>& errors) {
    // Each set bound adds its own record. The comparison uses the converted v while the record
    // reports the original input, so the string "7" against le 5 is reported as "7".
    if (c.gt && !(compare(v, *c.gt) > 0))
        add(errors, loc, "greater_than", "Input should be greater than " + repr(*c.gt), input,
            {{"gt", *c.gt}});
    if (c.ge && !(compare(v, *c.ge) >= 0))
        add(errors, loc, "greater_than_equal", "Input should be greater than or equal to " + repr(*c.ge),
            input, {{"ge", *c.ge}});
    if (c.lt && !(compare(v, *c.lt) < 0))
        add(errors, loc, "less_than", "Input should be less than " + repr(*c.lt), input, {{"lt", *c.lt}});
    if (c.le && !(compare(v, *c.le) <= 0))
        add(errors, loc, "less_than_equal", "Input should be less than or equal to " + repr(*c.le), input,
            {{"le", *c.le}});
}

// plural(1, "item") gives "1 item", plural(0, "item") gives "0 items".
std::string plural(std::size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// regex is the field's precompiled pattern when the caller has one; the input comes back unchanged
// even after a failure, and callers judge the outcome by the error count.
json::value validate_string(const Type& t, const json::value& input, const Loc& loc,
                            std::vector<ErrorRecord>& errors, const Pattern* regex) {
    if (!input.is_string()) {
        add(errors, loc, "string_type", "Input should be a valid string", input);
        return nullptr;
    }
    std::string_view s = input.get_string();
    const auto& c = t.constraints;
    std::size_t n = char_count(s);
    std::size_t before = errors.size();
    if (c.min_length && n < *c.min_length)
        add(errors, loc, "string_too_short",
            "String should have at least " + plural(*c.min_length, "character"), input,
            {{"min_length", *c.min_length}});
    if (c.max_length && n > *c.max_length)
        add(errors, loc, "string_too_long",
            "String should have at most " + plural(*c.max_length, "character"), input,
            {{"max_length", *c.max_length}});
    // The pattern is tried only when the length checks added nothing, so a string that is too
    // short gets one record, not two.
    if (errors.size() == before && c.pattern) {
        std::optional<Pattern> local;
        // Without a precompiled pattern one is compiled into local for this call only; an invalid
        // pattern throws std::invalid_argument here.
        if (!regex) regex = &local.emplace(*c.pattern);
        if (!regex->search(s))
            add(errors, loc, "string_pattern_mismatch", "String should match pattern '" + *c.pattern + "'",
                input, {{"pattern", *c.pattern}});
    }
    return input;
}

// An integer value is a 64-bit signed one unless the type's own bounds say otherwise (an unsigned 64-bit
// field's upper bound); a number past that range is reported against the bound it crosses.
Constraints integer_range(const Constraints& c) {
    // A plain integer field has no bounds and gets [INT64_MIN, INT64_MAX], so 2^63 arriving as
    // uint64 fails less_than_equal; a uint64 field from type_of already carries le = UINT64_MAX
    // and keeps it, and a field's own gt suppresses the default lower bound.
    Constraints r = c;
    if (!r.ge && !r.gt) r.ge = std::numeric_limits<std::int64_t>::min();
    if (!r.le && !r.lt) r.le = std::numeric_limits<std::int64_t>::max();
    return r;
}

json::value validate_integer(const Type& t, const json::value& input, const Loc& loc,
                             std::vector<ErrorRecord>& errors) {
    json::value v;
    switch (input.kind()) {
        case json::kind::int64:
            v = input;
            break;
        case json::kind::uint64:
            // A uint64 that fits int64 is stored as int64, so the output kind follows the value,
            // not how the parser stored it.
            if (input.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                v = static_cast<std::int64_t>(input.get_uint64());
            else
                v = input;
            break;
        case json::kind::double_: {
            double d = input.get_double();
            // NaN, infinities and 2.5 are refused; 3.0 is accepted and becomes the integer 3.
            if (!std::isfinite(d) || d != std::trunc(d)) {
                add(errors, loc, "int_from_float",
                    "Input should be a valid integer, got a number with a fractional part", input);
                return nullptr;
            }
            v = whole_number(d);
            break;
        }
        case json::kind::string: {
            std::string_view s = trim(input.get_string());
            // A leading '+' is dropped because from_chars accepts only '-' as a sign.
            if (!s.empty() && s.front() == '+') s.remove_prefix(1);
            std::int64_t n = 0;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            // On overflow from_chars still leaves p after the last digit, so p at the end means
            // the text was all digits.
            if (ec == std::errc::result_out_of_range && p == s.data() + s.size()) {
                // All digits, only too many of them: out of range, not unparsable.
                std::uint64_t u = 0;
                auto [pu, ecu] = std::from_chars(s.data(), s.data() + s.size(), u);
                // A positive value up to UINT64_MAX becomes uint64; a larger one or a negative
                // overflow such as "-99999999999999999999" is read as a double, which check_bounds
                // then reports against the bound it crosses.
                v = ecu == std::errc() ? json::value(u)
                                       : json::value(std::strtod(std::string(s).c_str(), nullptr));
                break;
            }
            // Empty text, non-digits or trailing characters, as in "12abc" or "1.5", are
            // unparsable.
            if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
                add(errors, loc, "int_parsing",
                    "Input should be a valid integer, unable to parse string as an integer", input);
                return nullptr;
            }
            v = n;
            break;
        }
        default:
            add(errors, loc, "int_type", "Input should be a valid integer", input);
            return nullptr;
    }
    // Only bounds errors from this call decide the result: an out-of-range value yields null
    // rather than a clamped number.
    std::size_t before = errors.size();
    check_bounds(integer_range(t.constraints), v, input, loc, errors);
    return errors.size() == before ? v : json::value(nullptr);
}

json::value validate_number(const Type& t, const json::value& input, const Loc& loc,
                            std::vector<ErrorRecord>& errors) {
    double d;
    if (auto x = as_double(input)) {
        d = *x;
    } else if (input.is_string()) {
        std::string s(trim(input.get_string()));
        char* end = nullptr;
        // strtod must consume the whole trimmed text: "1.5x" leaves end short and fails, while
        // "1e3" gives 1000; strtod also reads forms such as "inf".
        d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size()) {
            add(errors, loc, "float_parsing",
                "Input should be a valid number, unable to parse string as a number", input);
            return nullptr;
        }
    } else {
        add(errors, loc, "float_type", "Input should be a valid number", input);
        return nullptr;
    }
    // The output is always a double, so the integer 3 comes back as 3.0, and unlike the integer
    // path it is returned even when a bound fails.
    json::value v = d;
    check_bounds(t.constraints, v, input, loc, errors);
    return v;
}

json::value validate_boolean(const json::value& input, const Loc& loc, std::vector<ErrorRecord>& errors) {
    if (input.is_bool()) return input;
    if (input.is_int64() || input.is_uint64()) {
        // A uint64 above INT64_MAX becomes negative in this cast and so still fails the 0/1 test.
        auto n = input.is_int64() ? input.get_int64() : static_cast<std::int64_t>(input.get_uint64());
        // Numbers other than 0 and 1, such as 2, fall through to bool_type rather than
        // bool_parsing.
        if (n == 0 || n == 1) return n == 1;
    } else if (input.is_string()) {
        std::string s(trim(input.get_string()));
        // Matching is case-insensitive after trimming, so " TRUE " and "Yes" both count as true.
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (const char* yes : {"1", "on", "t", "true", "y", "yes"})
            if (s == yes) return true;
        for (const char* no : {"0", "off", "f", "false", "n", "no"})
            if (s == no) return false;
        add(errors, loc, "bool_parsing", "Input should be a valid boolean, unable to interpret input", input);
        return nullptr;
    }
    add(errors, loc, "bool_type", "Input should be a valid boolean", input);
    return nullptr;
}

json::value validate_url(const json::value& input, const Loc& loc, std::vector<ErrorRecord>& errors) {
    if (!input.is_string()) {
        add(errors, loc, "url_type", "URL input should be a string or URL", input);
        return nullptr;
    }
    std::string_view s = input.get_string();
    std::string reason;
    if (s.empty()) {
        reason = "input is empty";
    } else {
        // parse_absolute_uri needs a scheme; a failed parse is called a relative URL only when no
        // "://" appears, as in "example/path", and an invalid URL otherwise.
        auto r = boost::urls::parse_absolute_uri(s);
        if (!r)
            reason = s.find("://") == std::string_view::npos ? "relative URL without a base" : "invalid URL";
        else if (!r->has_authority() || r->host().empty())
            reason = "empty host";
    }
    if (!reason.empty()) {
        add(errors, loc, "url_parsing", "Input should be a valid URL, " + reason, input, {{"error", reason}});
        return nullptr;
    }
    return input;
}

json::value validate_email(const json::value& input, const Loc& loc, std::vector<ErrorRecord>& errors) {
    if (!input.is_string()) {
        add(errors, loc, "string_type", "Input should be a valid string", input);
        return nullptr;
    }
    std::string_view s = input.get_string();
    std::string reason;
    // The first failing check sets the one reason reported: no '@', '@' first, a second '@' or a
    // forbidden character anywhere, then the domain.
    auto at = s.find('@');
    if (at == std::string_view::npos)
        reason = "An email address must have an @-sign.";
    else if (at == 0)
        reason = "There must be something before the @-sign.";
    else if (s.find('@', at + 1) != std::string_view::npos ||
             s.find_first_of(" \t\r\n<>()[],;:\\\"") != std::string_view::npos)
        reason = "The email address contains invalid characters.";
    else {
        auto domain = s.substr(at + 1);
        auto dot = domain.find('.');
        if (domain.empty() || dot == std::string_view::npos || dot == 0 || domain.back() == '.')
            reason = "The part after the @-sign is not valid.";
    }
    if (!reason.empty()) {
        add(errors, loc, "value_error", "value is not a valid email address: " + reason, input,
            {{"reason", reason}});
        return nullptr;
    }
    return input;
}

json::value validate_array(const Type& t, const json::value& input, Loc& loc,
                           std::vector<ErrorRecord>& errors) {
    if (!input.is_array()) {
        add(errors, loc, "list_type", "Input should be a valid list", input);
        return nullptr;
    }
    const auto& in = input.get_array();
    const auto& c = t.constraints;
    // A wrong length returns at once, so the items of such a list are not checked.
    if (c.min_length && in.size() < *c.min_length) {
        add(errors, loc, "too_short",
            "List should have at least " + plural(*c.min_length, "item") + " after validation, not " +
                std::to_string(in.size()),
            input, {{"field_type", "List"}, {"min_length", *c.min_length}, {"actual_length", in.size()}});
        return nullptr;
    }
    if (c.max_length && in.size() > *c.max_length) {
        add(errors, loc, "too_long",
            "List should have at most " + plural(*c.max_length, "item") + " after validation, not " +
                std::to_string(in.size()),
            input, {{"field_type", "List"}, {"max_length", *c.max_length}, {"actual_length", in.size()}});
        return nullptr;
    }
    json::array out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The item's index is pushed onto loc while it is validated, so an error in the third item
        // is reported at the list's location plus 2; pop_back restores loc for the caller.
        loc.emplace_back(static_cast<std::int64_t>(i));
        // Without an item type the item is copied unchecked; a failed item still takes its slot
        // with whatever validate_value returned, keeping indices aligned.
        out.push_back(t.items ? validate_value(*t.items, in[i], loc, errors) : in[i]);
        loc.pop_back();
    }
    return out;
}

// The stricter of two bounds on one side, each an exclusive and an inclusive one (at most one of each
// set): `sign` is 1 for a lower side (the larger value is stricter), -1 for an upper one.
void keep_stricter(std::optional<json::value>& ex, std::optional<json::value>& in,
                   const std::optional<json::value>& given_ex, const std::optional<json::value>& given_in,
                   int sign) {
    struct Bound {
        const json::value* value;
        bool exclusive;
    };
    std::vector<Bound> all;
    using Given = const std::optional<json::value>*;
    // Gather the set bounds from both the existing constraints and the given ones, each tagged as
    // exclusive or not.
    for (Given b : std::initializer_list<Given>{&ex, &in, &given_ex, &given_in})
        if (*b) all.push_back({&**b, b == &ex || b == &given_ex});
    if (all.empty()) return;
    Bound best = all.front();
    // sign turns the comparison around for upper bounds; on equal values the exclusive one wins,
    // since gt 5 is stricter than ge 5. With ge 3 existing and gt 5 given, gt 5 wins and ge is
    // cleared.
    for (const Bound& b : all) {
        int c = compare(*b.value, *best.value) * sign;
        if (c > 0 || (c == 0 && b.exclusive && !best.exclusive)) best = b;
    }
    // Copy the winner first, as best.value may point into ex or in, which the next lines
    // overwrite.
    std::optional<json::value> value = *best.value;
    ex = best.exclusive ? value : std::nullopt;
    in = best.exclusive ? std::nullopt : value;
}

}  // namespace

// Only a side with a given bound is touched, and that side then holds at most one of its exclusive
// and inclusive bounds.
void narrow_bounds(Constraints& c, const std::optional<json::value>& gt, const std::optional<json::value>& ge,
                   const std::optional<json::value>& lt, const std::optional<json::value>& le) {
    if (gt || ge) keep_stricter(c.gt, c.ge, gt, ge, 1);
    if (lt || le) keep_stricter(c.lt, c.le, lt, le, -1);
}

struct Pattern::Impl {
    boost::regex re;
};

// Compiles with Perl syntax; a bad pattern becomes std::invalid_argument naming the source, which
// Schema::field prefixes with the field name.
Pattern::Pattern(const std::string& source) : impl_(std::make_unique<Impl>()) {
    try {
        impl_->re.assign(source, boost::regex::perl);
    } catch (const std::exception& e) {
        throw std::invalid_argument("an invalid pattern '" + source + "': " + e.what());
    }
}

// Defined here, where Impl is complete, as destroying a unique_ptr to it requires.
Pattern::~Pattern() = default;

bool Pattern::search(std::string_view text) const {
    try {
        // regex_search accepts a match anywhere in the text, so a pattern must be anchored to
        // demand a full match.
        return boost::regex_search(text.begin(), text.end(), impl_->re);
    } catch (const std::runtime_error&) {
        return false;  // beyond the engine's bounds: not shown to match
    }
}

// Renders values for messages in a Python style: strings in single quotes, true as True, null as
// None, arrays and objects as serialized JSON. Enum and literal matching of text also relies on
// it, since the number 2 renders as "2".
std::string repr(const json::value& v) {
    switch (v.kind()) {
        case json::kind::string:
            return "'" + std::string(v.get_string()) + "'";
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

// Underscores become single spaces and each word's first letter is uppercased, the rest kept:
// "first_name" gives "First Name", "__a__b_" gives "A B".
std::string title_case(std::string_view name) {
    std::string out;
    bool start = true;
    for (char ch : name) {
        if (ch == '_') {
            if (!out.empty() && out.back() != ' ') out += ' ';
            start = true;
            continue;
        }
        out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
        start = false;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

TypePtr Type::any() {
    return make(Kind::Any);
}
TypePtr Type::string() {
    return make(Kind::String);
}
TypePtr Type::integer() {
    return make(Kind::Integer);
}
TypePtr Type::number() {
    return make(Kind::Number);
}
TypePtr Type::boolean() {
    return make(Kind::Boolean);
}
TypePtr Type::url() {
    return make(Kind::Url);
}
TypePtr Type::email() {
    return make(Kind::Email);
}
TypePtr Type::array(TypePtr items) {
    auto t = std::make_shared<Type>();
    t->kind = Kind::Array;
    t->items = std::move(items);
    return t;
}
TypePtr Type::object_of(std::shared_ptr<const Schema> schema) {
    auto t = std::make_shared<Type>();
    t->kind = Kind::Object;
    t->object = std::move(schema);
    return t;
}
TypePtr Type::enumeration(std::string name, std::vector<json::value> choices) {
    auto t = std::make_shared<Type>();
    t->kind = Kind::Enum;
    t->name = std::move(name);
    t->choices = std::move(choices);
    return t;
}
TypePtr Type::literal(std::vector<json::value> choices) {
    auto t = std::make_shared<Type>();
    t->kind = Kind::Literal;
    t->choices = std::move(choices);
    return t;
}
// Copies the inner type, constraints included, and only marks it nullable, so an optional int8
// keeps its range.
TypePtr Type::optional(TypePtr inner) {
    auto t = std::make_shared<Type>(*inner);
    t->nullable = true;
    return t;
}

json::value validate_value(const Type& t, const json::value& input, Loc& loc,
                           std::vector<ErrorRecord>& errors, const Pattern* regex) {
    // null is accepted before any kind check only for nullable or Any types; any other type sees
    // null and reports its own type error.
    if (input.is_null() && (t.nullable || t.kind == Kind::Any)) return nullptr;
    switch (t.kind) {
        case Kind::Any:
            return input;
        case Kind::String:
            return validate_string(t, input, loc, errors, regex);
        case Kind::Integer:
            return validate_integer(t, input, loc, errors);
        case Kind::Number:
            return validate_number(t, input, loc, errors);
        case Kind::Boolean:
            return validate_boolean(input, loc, errors);
        case Kind::Url:
            return validate_url(input, loc, errors);
        case Kind::Email:
            return validate_email(input, loc, errors);
        case Kind::Array:
            return validate_array(t, input, loc, errors);
        case Kind::Object:
            // An object type without a schema passes its input through unchecked.
            if (!t.object) return input;
            // The nested schema appends to the same loc and errors, so its failures carry the full
            // path.
            return t.object->validate_at(input, loc, errors);
        case Kind::Enum:
        case Kind::Literal: {
            // Exact JSON equality first, so the number 2 does not match the string choice "2".
            for (const auto& c : t.choices)
                if (c == input) return input;
            // Query and path values arrive as text: "2" still selects the choice 2.
            if (input.is_string())
                for (const auto& c : t.choices)
                    if (!c.is_string() && repr(c) == std::string_view(input.get_string())) return c;
            std::string expected = expected_text(t.choices);
            bool is_enum = t.kind == Kind::Enum;
            add(errors, loc, is_enum ? "enum" : "literal_error", "Input should be " + expected, input,
                {{"expected", expected}});
            return nullptr;
        }
    }
    return input;
}

Schema& Schema::field(std::string name, TypePtr type, FieldOptions o) {
    if (!type) throw std::invalid_argument("field '" + name + "' has no type");
    // A type with added constraints is copied before narrowing, so the shared TypePtr it came from
    // stays unchanged.
    if (o.min_length || o.max_length || o.pattern || o.gt || o.ge || o.lt || o.le) {
        auto t = std::make_shared<Type>(*type);
        auto& c = t->constraints;
        if (o.min_length) c.min_length = o.min_length;
        if (o.max_length) c.max_length = o.max_length;
        if (o.pattern) c.pattern = o.pattern;
        // Bounds merge with those the type already has, keeping the stricter per side: an int8
        // field (ge -128) given ge 0 ends with ge 0; lengths and pattern replace outright.
        narrow_bounds(c, o.gt, o.ge, o.lt, o.le);
        type = std::move(t);
    }
    Field f;
    f.name = std::move(name);
    f.type = std::move(type);
    f.default_ = std::move(o.default_);
    // A field with a default is never required, whatever o.required says.
    f.required = o.required && !f.default_;
    f.title = o.title.empty() ? title_case(f.name) : std::move(o.title);
    f.description = std::move(o.description);
    f.examples = std::move(o.examples);
    f.validator = std::move(o.validator);
    // Compiling the pattern once here lets validation reuse f.regex for every value and rejects a
    // bad pattern when the field is declared.
    if (f.type->constraints.pattern) {
        try {
            f.regex = std::make_shared<const Pattern>(*f.type->constraints.pattern);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("field '" + f.name + "' has " + e.what());
        }
    }
    // A duplicate name throws and leaves fields_ unchanged.
    for (const auto& existing : fields_)
        if (existing.name == f.name) throw std::invalid_argument("field '" + f.name + "' is declared twice");
    fields_.push_back(std::move(f));
    return *this;
}

// Linear scan in declaration order; field() keeps names unique, so at most one field matches.
const Field* Schema::find(std::string_view name) const {
    for (const auto& f : fields_)
        if (f.name == name) return &f;
    return nullptr;
}

// Every error across all fields is collected before one ValidationError is thrown; the output is
// returned only when there were none.
json::value Schema::validate(const json::value& input) const {
    std::vector<ErrorRecord> errors;
    // loc starts empty, so a non-object top-level input is reported at an empty location.
    Loc loc;
    json::value out = validate_at(input, loc, errors);
    if (!errors.empty()) throw ValidationError(name_, std::move(errors));
    return out;
}

// The output holds exactly the declared fields in declaration order; undeclared input keys are
// never copied into it.
json::value Schema::validate_at(const json::value& input, Loc& loc, std::vector<ErrorRecord>& errors) const {
    if (!input.is_object()) {
        if (name_.empty())
            add(errors, loc, "dict_type", "Input should be a valid dictionary", input);
        else
            add(errors, loc, "model_type", "Input should be a valid dictionary or instance of " + name_,
                input, {{"class_name", name_}});
        return nullptr;
    }
    const auto& in = input.get_object();
    json::object out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) {
        loc.emplace_back(f.name);
        auto it = in.find(f.name);
        // A missing key takes the default first, then null for an optional field, otherwise a
        // "missing" record whose input is the whole object.
        if (it == in.end()) {
            if (f.default_)
                out[f.name] = *f.default_;
            else if (!f.required)
                out[f.name] = nullptr;
            else
                add(errors, loc, "missing", "Field required", input);
        } else {
            std::size_t before = errors.size();
            json::value v = validate_value(*f.type, it->value(), loc, errors, f.regex.get());
            // The custom validator runs only on a value that passed the type checks, and only a
            // ValueError becomes a record; any other exception propagates out of validation.
            if (errors.size() == before && f.validator) {
                try {
                    v = f.validator(std::move(v));
                } catch (const ValueError& e) {
                    add(errors, loc, "value_error", std::string("Value error, ") + e.what(), it->value(),
                        {{"error", e.what()}});
                }
            }
            // A failed value is still stored; the top-level validate throws instead of returning
            // it.
            out[f.name] = std::move(v);
        }
        loc.pop_back();
    }
    // Extra keys are reported after all fields, each with its key appended to loc; find is a
    // linear scan, so the cost grows with fields times keys.
    if (extra_ == Extra::Forbid)
        for (const auto& kv : in)
            if (!find(kv.key())) {
                loc.emplace_back(std::string(kv.key()));
                add(errors, loc, "extra_forbidden", "Extra inputs are not permitted", kv.value());
                loc.pop_back();
            }
    return out;
}

}  // namespace taloran::model
