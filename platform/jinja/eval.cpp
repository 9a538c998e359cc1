// Evaluator of the template language: expressions to values, statements to text.
#include "platform/jinja/lexer.hpp"
#include "platform/jinja/nodes.hpp"
#include "platform/runtime/text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

namespace taloran::jinja::detail {

// ---- evaluation helpers --------------------------------------------------------------------------

Value RenderCtx::lookup(const std::string& key) const {
    // Search order: the innermost frame, then each parent frame, then the render context, then the
    // environment's globals. The first hit wins, so a loop or set variable hides a context key of
    // the same name.
    for (const Frame* f = frame; f; f = f->parent) {
        auto it = f->vars.find(key);
        if (it != f->vars.end()) return it->second;
    }
    if (auto* v = context.find(key)) return *v;
    if (auto* v = env.globals.find(key)) return *v;
    // A missing name is not an error here. The undefined value carries the name, and only using it
    // later raises.
    return Value::undefined(key);
}

void render_body(const Body& body, RenderCtx& ctx, std::string& out) {
    for (auto& stmt : body) {
        // The statement's line is recorded before it renders, so an error inside it reports that
        // line.
        ctx.lineno = stmt->lineno;
        stmt->render(ctx, out);
    }
}

namespace {

[[noreturn]] void undefined_error(const Value& v) {
    throw UndefinedError("'" + v.undefined_name() + "' is undefined");
}

void require_defined(const Value& v) {
    if (v.is_undefined()) undefined_error(v);
}

// Length of a UTF-8 sequence from its first byte, cut short at the end of the text.
std::size_t char_len(std::string_view s, std::size_t p) {
    // A lead byte of 0xf0 or above gives 4 bytes, 0xe0 gives 3, 0xc0 gives 2, anything else gives
    // 1. A stray continuation byte therefore counts as one character. The min keeps a sequence cut
    // short at the end inside the text.
    auto c = static_cast<unsigned char>(s[p]);
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    return std::min(len, s.size() - p);
}

std::int64_t char_count(std::string_view s) {
    std::int64_t n = 0;
    // Counts characters, not bytes: "é" (two bytes) has length 1.
    for (std::size_t p = 0; p < s.size(); p += char_len(s, p)) ++n;
    return n;
}

// The characters at positions position(0), ..., position(count - 1) (ascending or descending),
// copied as text: no value per character.
template <class Position>
std::string slice_text(std::string_view s, std::int64_t count, Position position) {
    std::string out;
    if (count <= 0) return out;
    // Whether the first position is at or below the last one decides the direction. An ascending
    // walk needs one pass and emits each character whose index is the next wanted position.
    if (position(0) <= position(count - 1)) {
        std::int64_t k = 0;
        std::size_t index = 0;
        for (std::size_t p = 0; p < s.size() && k < count; ++index) {
            std::size_t len = char_len(s, p);
            if (index == position(k)) {
                out.append(s, p, len);
                ++k;
            }
            p += len;
        }
        return out;
    }
    // A descending walk needs random access, so every character start is recorded. The end
    // sentinel makes starts[i + 1] valid for the last character. For example "abc" with positions
    // 2, 1, 0 gives "cba".
    std::vector<std::size_t> starts;
    for (std::size_t p = 0; p < s.size(); p += char_len(s, p)) starts.push_back(p);
    starts.push_back(s.size());
    for (std::int64_t k = 0; k < count; ++k) {
        std::size_t i = position(k);
        out.append(s, starts[i], starts[i + 1] - starts[i]);
    }
    return out;
}

double py_fmod(double a, double b) {
    double m = std::fmod(a, b);
    // When the remainder's sign differs from the divisor's, the divisor is added, so the result
    // takes the divisor's sign: fmod(-1, 3) = -1 becomes 2.
    if (m != 0 && ((m < 0) != (b < 0))) m += b;
    return m;
}

}  // namespace

std::vector<Value> iterate(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Undefined:
            // An undefined value iterates as empty, so a loop over a missing name renders nothing,
            // or its else branch.
            return {};
        case Value::Kind::List:
            return v.as_list();
        case Value::Kind::String: {
            std::vector<Value> out;
            std::string_view s = v.as_string();
            // A text iterates as one single-character text per UTF-8 character, a mapping as its
            // keys.
            for (std::size_t p = 0, len; p < s.size(); p += len) {
                len = char_len(s, p);
                out.emplace_back(s.substr(p, len));
            }
            return out;
        }
        case Value::Kind::Map: {
            std::vector<Value> out;
            for (auto& [k, _] : v.as_map()) out.emplace_back(k);
            return out;
        }
        default:
            throw TypeError("'" + v.type_name() + "' object is not iterable");
    }
}

std::int64_t length_of(const Value& v) {
    switch (v.kind()) {
        // Undefined has length 0. A text's length is its character count from char_count.
        case Value::Kind::Undefined:
            return 0;
        case Value::Kind::String:
            return char_count(v.as_string());
        case Value::Kind::List:
            return static_cast<std::int64_t>(v.as_list().size());
        case Value::Kind::Map:
            return static_cast<std::int64_t>(v.as_map().size());
        default:
            throw TypeError("object of type '" + v.type_name() + "' has no len()");
    }
}

int compare_values(const Value& a, const Value& b, const char* op) {
    if (a.is_number() && b.is_number()) {
        // If either number is a float, both are compared as floats; otherwise they are compared as
        // integers.
        if (a.is_float() || b.is_float()) {
            double x = a.as_float(), y = b.as_float();
            return x < y ? -1 : x > y ? 1 : 0;
        }
        auto x = a.as_int(), y = b.as_int();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.is_string() && b.is_string()) {
        // Texts compare byte by byte. On UTF-8 this orders them as their code points do.
        int c = a.as_string().compare(b.as_string());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    // Lists and tuples do not compare with each other. Equal leading items are skipped and the
    // first unequal pair decides, recursively. If one list is a prefix of the other, the shorter
    // is less: [1, 2] < [1, 2, 0].
    if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
        NestedValue nested;
        const auto& x = a.as_list();
        const auto& y = b.as_list();
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            if (x[i] == y[i]) continue;
            return compare_values(x[i], y[i], op);
        }
        return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    // Only after every ordered pairing fails does an undefined operand give UndefinedError instead
    // of the generic TypeError.
    if (a.is_undefined()) undefined_error(a);
    if (b.is_undefined()) undefined_error(b);
    throw TypeError(std::string("'") + op + "' not supported between instances of '" + a.type_name() +
                    "' and '" + b.type_name() + "'");
}

bool contains(const Value& container, const Value& item) {
    switch (container.kind()) {
        case Value::Kind::String:
            // `x in text` needs a text on the left and searches for it as a substring. A mapping
            // matches only text keys. An undefined container holds nothing.
            if (!item.is_string())
                throw TypeError("'in <string>' requires string as left operand, not " + item.type_name());
            return container.as_string().find(item.as_string()) != std::string::npos;
        case Value::Kind::List:
            return std::any_of(container.as_list().begin(), container.as_list().end(),
                               [&](const Value& e) { return e == item; });
        case Value::Kind::Map:
            return item.is_string() && container.as_map().contains(item.as_string());
        case Value::Kind::Undefined:
            return false;
        default:
            throw TypeError("argument of type '" + container.type_name() + "' is not iterable");
    }
}

std::string lower_text(std::string s) {
    return rt::to_lower(s);
}

std::string upper_text(std::string s) {
    return rt::to_upper(s);
}

bool is_blank(std::uint32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0a:
        case 0x0b:
        case 0x0c:
        case 0x0d:
        case 0x1c:
        case 0x1d:
        case 0x1e:
        case 0x1f:
        case 0x20:
        case 0x85:
        case 0xa0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202f:
        case 0x205f:
        case 0x3000:
            return true;
        default:
            // Covers the listed control and space characters plus the run U+2000 to U+200A.
            return cp >= 0x2000 && cp <= 0x200a;
    }
}

std::string strip_text(const std::string& s, const Value& chars, bool left, bool right) {
    std::vector<std::uint32_t> set;
    // With no chars given, blanks are stripped. Otherwise chars is decoded into a set of code
    // points, so "ab" strips every 'a' and every 'b', in any order.
    const bool blanks = chars.is_none() || chars.is_undefined();
    if (!blanks) {
        const std::string& c = chars.as_string();
        for (std::size_t p = 0; p < c.size();) set.push_back(rt::decode_utf8(c, p));
    }
    auto stripped = [&](std::uint32_t cp) {
        return blanks ? is_blank(cp) : std::find(set.begin(), set.end(), cp) != set.end();
    };
    // The first kept character's start and the last one's end, in one pass over whole characters.
    std::size_t first = std::string::npos, last_end = 0;
    // Decoding advances p over one whole character. The kept character's start and end bytes are
    // recorded, so a multi-byte character is never split.
    for (std::size_t p = 0; p < s.size();) {
        const std::size_t start = p;
        if (!stripped(rt::decode_utf8(s, p))) {
            if (first == std::string::npos) first = start;
            last_end = p;
        }
    }
    // If every character is stripped, the result is empty whatever left and right ask for.
    if (first == std::string::npos) return "";
    // Only the requested sides are cut. "  a b  " with both gives "a b"; with left only it gives
    // "a b  ".
    const std::size_t b = left ? first : 0, e = right ? last_end : s.size();
    return s.substr(b, e - b);
}

Value getattr_or_item(const Value& obj, const std::string& name) {
    // Reading an attribute of an undefined value raises. Reading a missing attribute of a defined
    // value gives undefined, so `x.y.z` fails only at the first step past an undefined one.
    require_defined(obj);
    return obj.attribute(name);
}

Value attribute_path(const Value& obj, const std::string& path, const Value* fallback) {
    Value v = obj;
    for (std::size_t start = 0;;) {
        std::size_t dot = path.find('.', start);
        std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // A part made only of digits is an index, so "items.0" reads item 0 of items. Any other
        // part, even an empty one from "a..b", is an attribute read.
        const bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
        if (digits) {
            // As `x.0` reads an index: a mapping has no integer keys, so it gives undefined there.
            require_defined(v);
            // Digits too large for long long give undefined instead of a wrapped index.
            errno = 0;
            long long index = std::strtoll(part.c_str(), nullptr, 10);
            v = errno == ERANGE ? Value::undefined(part) : v.item(Value(index));
        } else {
            v = getattr_or_item(v, part);
        }
        // The fallback replaces each undefined step and the walk goes on from it. For "a.b" with a
        // missing, the result is fallback.b.
        if (fallback && v.is_undefined()) v = *fallback;
        if (dot == std::string::npos) return v;
        start = dot + 1;
    }
}

Value python_format(const std::string& fmt, const Value& args) {
    // Only a tuple spreads into several arguments; any other value, a list included, is the single
    // argument.
    std::vector<Value> items = args.is_tuple() ? args.as_list() : std::vector<Value>{args};
    std::size_t next = 0;
    std::string out;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            out += fmt[i];
            continue;
        }
        if (++i >= fmt.size()) throw TypeError("incomplete format");
        char spec = fmt[i];
        if (spec == '%') {
            out += '%';
            continue;
        }
        if (next >= items.size()) throw TypeError("not enough arguments for format string");
        const Value& v = items[next++];
        // Only %s, %r, %d, %i, %f and %% are known, with no flags or widths: "%s-%d" % ("a", 2.7)
        // gives "a-2".
        switch (spec) {
            case 's':
                out += v.str();
                break;
            case 'r':
                out += v.repr();
                break;
            case 'd':
            case 'i':
                if (!v.is_number()) throw TypeError("%d format: a number is required, not " + v.type_name());
                // The bound 9.2e18 lies below the largest 64-bit integer, so the cast below is
                // defined. The negated comparison also rejects NaN.
                if (v.is_float() && !(std::fabs(v.as_float()) < 9.2e18))  // nan, inf or beyond 64 bits
                    throw TypeError("%d format: number out of range");
                out += std::to_string(v.is_float() ? static_cast<std::int64_t>(v.as_float()) : v.as_int());
                break;
            case 'f': {
                if (!v.is_number()) throw TypeError("must be real number, not " + v.type_name());
                char buf[64];
                // %f always prints six decimals: 1.5 gives "1.500000".
                std::snprintf(buf, sizeof buf, "%f", v.as_float());
                out += buf;
                break;
            }
            default:
                throw TypeError(std::string("unsupported format character '") + spec + "'");
        }
    }
    // Every argument must be used: "%s" % ("a", "b") is an error.
    if (next < items.size()) throw TypeError("not all arguments converted during string formatting");
    return Value(out);
}

// Operator spellings used in error messages. "?" covers a value outside the enumeration.
const char* op_text(BinaryOp op) {
    switch (op) {
        case BinaryOp::Add:
            return "+";
        case BinaryOp::Sub:
            return "-";
        case BinaryOp::Mul:
            return "*";
        case BinaryOp::Div:
            return "/";
        case BinaryOp::FloorDiv:
            return "//";
        case BinaryOp::Mod:
            return "%";
        case BinaryOp::Pow:
            return "**";
        case BinaryOp::Concat:
            return "~";
    }
    return "?";
}

const char* op_text(CompareOp op) {
    switch (op) {
        case CompareOp::Eq:
            return "==";
        case CompareOp::Ne:
            return "!=";
        case CompareOp::Lt:
            return "<";
        case CompareOp::Le:
            return "<=";
        case CompareOp::Gt:
            return ">";
        case CompareOp::Ge:
            return ">=";
        case CompareOp::In:
            return "in";
        case CompareOp::NotIn:
            return "not in";
    }
    return "?";
}

// ---- expressions --------------------------------------------------------------------------------

Value ListLit::eval(RenderCtx& ctx) const {
    Value::List out;
    for (auto& e : items) out.push_back(e->eval(ctx));
    // The tuple flag of the literal is kept on the result.
    return Value(std::move(out), tuple);
}

Value DictLit::eval(RenderCtx& ctx) const {
    Map out;
    for (auto& [k, v] : items) {
        Value key = k->eval(ctx);
        // Each key is evaluated and checked before its value is evaluated.
        if (!key.is_string()) throw TypeError("mapping keys must be text, not " + key.type_name());
        out.set(key.as_string(), v->eval(ctx));
    }
    return Value(std::move(out));
}

Value Getattr::eval(RenderCtx& ctx) const {
    return getattr_or_item(obj->eval(ctx), attr);
}

Value Getitem::eval(RenderCtx& ctx) const {
    Value o = obj->eval(ctx);
    require_defined(o);
    // Without a slice, indexing is left to the value's own item lookup.
    if (!is_slice) return o.item(key->eval(ctx));
    auto bound = [&](const ExprPtr& e) -> std::optional<std::int64_t> {
        if (!e) return std::nullopt;
        Value v = e->eval(ctx);
        if (v.is_none()) return std::nullopt;
        // A bool is accepted as an integer bound. An absent or None bound takes the default for
        // the step's direction.
        if (!v.is_int() && !v.is_bool()) throw TypeError("slice indices must be integers or None");
        return v.as_int();
    };
    auto b = bound(start), e = bound(stop), s = bound(step);
    std::int64_t st = s.value_or(1);
    if (st == 0) throw TypeError("slice step cannot be zero");
    if (!o.is_string() && !o.is_list())
        throw TypeError("'" + o.type_name() + "' object is not subscriptable");
    const bool is_text = o.is_string();
    const std::int64_t n = length_of(o);
    // A negative bound counts from the end. A forward step clamps it to 0..n. A backward step
    // clamps it to -1..n-1, where -1 means before the first item.
    auto clamp = [&](std::optional<std::int64_t> x, std::int64_t dflt) {
        if (!x) return dflt;
        std::int64_t v = *x < 0 ? *x + n : *x;
        if (st > 0) return std::clamp<std::int64_t>(v, 0, n);
        return std::clamp<std::int64_t>(v, -1, n - 1);
    };
    const std::int64_t lo = clamp(b, st > 0 ? 0 : n - 1), hi = clamp(e, st > 0 ? n : -1);
    // Positions lo, lo + st, ... before hi; counted first so that a huge step cannot overflow.
    const std::int64_t span = st > 0 ? hi - lo : lo - hi;
    // For "hello"[::-1]: st = -1, lo = 4, hi = -1, span = 5, count = 5, positions 4 down to 0. For
    // [1:4:2] on five items: span 3, count 2, positions 1 and 3.
    const std::int64_t count = span <= 0 ? 0 : (span - 1) / (st > 0 ? st : -st) + 1;
    auto position = [&](std::int64_t k) {
        return static_cast<std::size_t>(st > 0 ? lo + k * st : lo - k * -st);
    };
    // A text is sliced by character positions, not byte positions.
    if (is_text) return Value(slice_text(o.as_string(), count, position));
    const auto& items = o.as_list();
    Value::List out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) out.push_back(items[position(k)]);
    return Value(std::move(out), o.is_tuple());
}

CallArgs CallArgExprs::eval(RenderCtx& ctx) const {
    // Positional arguments are evaluated first, then keyword arguments, each in source order.
    CallArgs out;
    for (auto& a : args) out.args.push_back(a->eval(ctx));
    for (auto& [k, v] : kwargs) out.kwargs.emplace_back(k, v->eval(ctx));
    return out;
}

namespace {

// The methods templates may call on strings, mappings and lists, one table per type. A name missing
// from the table is no method: the caller then looks the attribute up as usual.
using Method = Value (*)(RenderCtx& ctx, const Value& obj, const std::string& name, const CallArgs& a);
struct MethodEntry {
    std::string_view name;
    Method call;
};

Value str_upper(RenderCtx&, const Value& obj, const std::string&, const CallArgs&) {
    return Value(upper_text(obj.as_string()));
}
Value str_lower(RenderCtx&, const Value& obj, const std::string&, const CallArgs&) {
    return Value(lower_text(obj.as_string()));
}
Value str_strip(RenderCtx&, const Value& obj, const std::string&, const CallArgs& a) {
    return Value(strip_text(obj.as_string(), a.get(0, "chars"), true, true));
}
Value str_lstrip(RenderCtx&, const Value& obj, const std::string&, const CallArgs& a) {
    return Value(strip_text(obj.as_string(), a.get(0, "chars"), true, false));
}
Value str_rstrip(RenderCtx&, const Value& obj, const std::string&, const CallArgs& a) {
    return Value(strip_text(obj.as_string(), a.get(0, "chars"), false, true));
}
Value str_startswith(RenderCtx&, const Value& obj, const std::string&, const CallArgs& a) {
    // rfind from position 0 can only match at the start, so this tests the prefix without
    // searching further; an empty prefix matches.
    return Value(obj.as_string().rfind(a.get(0, "prefix").as_string(), 0) == 0);
}
Value str_endswith(RenderCtx&, const Value& obj, const std::string&, const CallArgs& a) {
    const std::string& s = obj.as_string();
    const auto& suf = a.get(0, "suffix").as_string();
    return Value(s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0);
}
// replace, capitalize and title behave as the filters of the same names.
Value str_as_filter(RenderCtx& ctx, const Value& obj, const std::string& name, const CallArgs& a) {
    // The method name doubles as the filter name, so 'x'.replace(a, b) behaves like 'x'|replace(a,
    // b).
    return apply_filter(ctx, name, obj, a);
}
Value str_format(RenderCtx&, const Value& obj, const std::string&, const CallArgs& a) {
    // Only positional "{}" fields.
    const std::string& s = obj.as_string();
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only an adjacent "{}" is replaced. "{0}" or "{name}" are copied unchanged, and arguments
        // left over are ignored: "{}-{}".format(1, 2) gives "1-2".
        if (s[i] == '{' && i + 1 < s.size() && s[i + 1] == '}') {
            if (next >= a.args.size()) throw TypeError("Replacement index out of range");
            out += a.args[next++].str();
            ++i;
        } else
            out += s[i];
    }
    return Value(out);
}
Value str_split(RenderCtx&, const Value& obj, const std::string&, const CallArgs& a) {
    const std::string& s = obj.as_string();
    Value sep = a.get(0, "sep");
    Value::List parts;
    if (sep.is_none()) {
        // Runs of blanks, as strip() knows them, separate the words.
        std::size_t word = std::string::npos;
        // The loop runs one step past the end, where it counts as a blank, so the last word is
        // flushed. Blank runs never give empty words: " a  b " gives ["a", "b"].
        for (std::size_t p = 0; p <= s.size();) {
            std::size_t next = p;
            bool blank = p == s.size() || is_blank(rt::decode_utf8(s, next));
            if (blank && word != std::string::npos) {
                parts.emplace_back(s.substr(word, p - word));
                word = std::string::npos;
            } else if (!blank && word == std::string::npos) {
                word = p;
            }
            if (p == s.size()) break;
            p = next;
        }
    } else {
        const auto& d = sep.as_string();
        if (d.empty()) throw TypeError("empty separator");
        std::size_t i = 0, j;
        // With an explicit separator, empty pieces are kept: "a,,b" split on "," gives ["a", "",
        // "b"], and "" gives [""].
        while ((j = s.find(d, i)) != std::string::npos) {
            parts.emplace_back(s.substr(i, j - i));
            i = j + d.size();
        }
        parts.emplace_back(s.substr(i));
    }
    return Value(std::move(parts));
}
Value str_join(RenderCtx&, const Value& obj, const std::string&, const CallArgs& a) {
    const std::string& s = obj.as_string();
    std::string out;
    bool first = true;
    // Any iterable works: a text joins its characters, a mapping its keys. Each item must itself
    // be a text.
    for (auto& item : iterate(a.get(0, "iterable"))) {
        if (!first) out += s;
        first = false;
        out += item.as_string();
    }
    return Value(out);
}

Value map_items(RenderCtx&, const Value& obj, const std::string&, const CallArgs&) {
    Value::List out;
    // Each entry becomes a (key, value) tuple, so `for k, v in m.items()` unpacks it.
    for (auto& [k, v] : obj.as_map()) out.push_back(Value::tuple({Value(k), v}));
    return Value(std::move(out));
}
Value map_keys(RenderCtx&, const Value& obj, const std::string&, const CallArgs&) {
    return Value(iterate(obj));
}
Value map_values(RenderCtx&, const Value& obj, const std::string&, const CallArgs&) {
    Value::List out;
    for (auto& kv : obj.as_map()) out.push_back(kv.second);
    return Value(std::move(out));
}
Value map_get(RenderCtx&, const Value& obj, const std::string&, const CallArgs& a) {
    Value key = a.get(0, "key");
    // A key that is not a text is never present, so it gives the default.
    if (key.is_string())
        if (auto* v = obj.as_map().find(key.as_string())) return *v;
    return a.get(1, "default");
}

Value list_index(RenderCtx&, const Value& obj, const std::string&, const CallArgs& a) {
    const auto& items = obj.as_list();
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i] == a.get(0, "value")) return Value(static_cast<long long>(i));
    throw TypeError("value is not in list");
}
Value list_count(RenderCtx&, const Value& obj, const std::string&, const CallArgs& a) {
    long long n = 0;
    // The bool from the comparison adds 0 or 1.
    for (auto& item : obj.as_list()) n += item == a.get(0, "value");
    return Value(n);
}

constexpr MethodEntry string_methods[] = {
    {"upper", str_upper},       {"lower", str_lower},       {"strip", str_strip},
    {"lstrip", str_lstrip},     {"rstrip", str_rstrip},     {"startswith", str_startswith},
    {"endswith", str_endswith}, {"replace", str_as_filter}, {"capitalize", str_as_filter},
    {"title", str_as_filter},   {"format", str_format},     {"split", str_split},
    {"join", str_join},
};
constexpr MethodEntry map_methods[] = {
    {"items", map_items},
    {"keys", map_keys},
    {"values", map_values},
    {"get", map_get},
};
constexpr MethodEntry list_methods[] = {
    {"index", list_index},
    {"count", list_count},
};

std::optional<Value> call_method(RenderCtx& ctx, const Value& obj, const std::string& name,
                                 const CallArgs& a) {
    // The table is chosen by the object's kind; any other kind gets an empty table. A name found
    // here wins over an attribute of the same name.
    std::span<const MethodEntry> table = obj.is_string() ? std::span<const MethodEntry>(string_methods)
                                         : obj.is_map()  ? std::span<const MethodEntry>(map_methods)
                                         : obj.is_list() ? std::span<const MethodEntry>(list_methods)
                                                         : std::span<const MethodEntry>();
    for (const auto& method : table)
        if (method.name == name) return method.call(ctx, obj, name, a);
    return std::nullopt;
}

// Python's integer operators on 64 bits: a result that does not fit is an error, never a trap.
Value int_op(BinaryOp op, std::int64_t a, std::int64_t b) {
    std::int64_t res = 0;
    bool overflow = false;
    switch (op) {
        case BinaryOp::Add:
            overflow = __builtin_add_overflow(a, b, &res);
            break;
        case BinaryOp::Sub:
            overflow = __builtin_sub_overflow(a, b, &res);
            break;
        case BinaryOp::Mul:
            overflow = __builtin_mul_overflow(a, b, &res);
            break;
        case BinaryOp::FloorDiv: {
            if (b == 0) throw TypeError("integer division or modulo by zero");
            // INT64_MIN // -1 would trap in C++, so division by -1 is done as a checked negation
            // instead.
            if (b == -1) {
                overflow = __builtin_sub_overflow(std::int64_t{0}, a, &res);
                break;
            }
            auto q = a / b;
            // C++ truncates toward zero, Python floors: -7 // 2 gives q = -3 with remainder -1 and
            // opposite signs, so q becomes -4.
            if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
            return Value(static_cast<long long>(q));
        }
        case BinaryOp::Mod: {
            if (b == 0) throw TypeError("integer division or modulo by zero");
            // A divisor of -1 always gives 0, which also avoids the INT64_MIN % -1 trap. For -7 %
            // 3: m = -1, the signs differ, and m becomes 2.
            if (b == -1) return Value(0);
            auto m = a % b;
            if (m != 0 && ((m < 0) != (b < 0))) m += b;
            return Value(static_cast<long long>(m));
        }
        case BinaryOp::Pow: {
            // Square and multiply: at most 63 rounds whatever the exponent.
            std::int64_t acc = 1, base = a;
            // Negative exponents never get here (binary_op sends them to float pow). For 3**5: acc
            // becomes 3, then base 9, then 81, then acc 243. The base is squared only while
            // exponent bits remain, so a final squaring cannot overflow.
            for (std::int64_t e = b; e > 0;) {
                if ((e & 1) && __builtin_mul_overflow(acc, base, &acc)) throw TypeError("integer overflow");
                e >>= 1;
                if (e > 0 && __builtin_mul_overflow(base, base, &base)) throw TypeError("integer overflow");
            }
            return Value(static_cast<long long>(acc));
        }
        default:
            break;
    }
    if (overflow) throw TypeError("integer overflow");
    return Value(static_cast<long long>(res));
}

Value repeat(const Value& seq, std::int64_t times) {
    // A negative count repeats zero times. The limit is checked by division so that n * unit
    // cannot overflow; for texts the unit is bytes.
    const std::int64_t n = std::max<std::int64_t>(0, times);
    const std::int64_t unit = seq.is_string() ? static_cast<std::int64_t>(seq.as_string().size())
                                              : static_cast<std::int64_t>(seq.as_list().size());
    if (n > 0 && unit > 0 && n > kMaxRepetition / unit) throw TypeError("repeated sequence too large");
    if (seq.is_string()) {
        std::string out;
        out.reserve(static_cast<std::size_t>(n * unit));
        for (std::int64_t i = 0; i < n; ++i) out += seq.as_string();
        return Value(std::move(out));
    }
    Value::List out;
    out.reserve(static_cast<std::size_t>(n * unit));
    for (std::int64_t i = 0; i < n; ++i) out.insert(out.end(), seq.as_list().begin(), seq.as_list().end());
    return Value(std::move(out), seq.is_tuple());
}

Value binary_op(BinaryOp op, const Value& l, const Value& r) {
    // Concatenation converts both sides with str() before the undefined checks, so an undefined
    // operand is not rejected here.
    if (op == BinaryOp::Concat) return Value(l.str() + r.str());
    require_defined(l);
    require_defined(r);
    auto unsupported = [&]() -> Value {
        throw TypeError(std::string("unsupported operand type(s) for ") + op_text(op) + ": '" +
                        l.type_name() + "' and '" + r.type_name() + "'");
    };
    const bool nums = l.is_number() && r.is_number();
    const bool ints = nums && !l.is_float() && !r.is_float();
    // Two integers use checked integer arithmetic, except for true division and a negative power,
    // which fall through to floats.
    if (ints && !(op == BinaryOp::Div || (op == BinaryOp::Pow && r.as_int() < 0)))
        return int_op(op, l.as_int(), r.as_int());
    switch (op) {
        case BinaryOp::Add:
            // A mixed pair of numbers is added as floats.
            if (nums) return Value(l.as_float() + r.as_float());
            if (l.is_string() && r.is_string()) return Value(l.as_string() + r.as_string());
            if (l.is_string() || r.is_string())
                throw TypeError("can only concatenate str (not \"" + (l.is_string() ? r : l).type_name() +
                                "\") to str");
            // Lists join only with lists of the same tuple-ness.
            if (l.is_list() && r.is_list() && l.is_tuple() == r.is_tuple()) {
                Value::List out = l.as_list();
                out.insert(out.end(), r.as_list().begin(), r.as_list().end());
                return Value(std::move(out), l.is_tuple());
            }
            return unsupported();
        case BinaryOp::Sub:
            if (nums) return Value(l.as_float() - r.as_float());
            return unsupported();
        case BinaryOp::Mul: {
            if (nums) return Value(l.as_float() * r.as_float());
            // The sequence may be on either side ('ab' * 2 or 2 * 'ab'). The other operand must be
            // an int or a bool, so list * list is unsupported.
            const Value* seq = (l.is_string() || l.is_list())   ? &l
                               : (r.is_string() || r.is_list()) ? &r
                                                                : nullptr;
            const Value* count = seq == &l ? &r : &l;
            if (seq && (count->is_int() || count->is_bool())) return repeat(*seq, count->as_int());
            return unsupported();
        }
        case BinaryOp::Div:
            if (!nums) return unsupported();
            // True division always yields a float: 7 / 2 gives 3.5.
            if (r.as_float() == 0) throw TypeError("division by zero");
            return Value(l.as_float() / r.as_float());
        case BinaryOp::FloorDiv:
            if (!nums) return unsupported();
            if (r.as_float() == 0) throw TypeError("float floor division by zero");
            return Value(std::floor(l.as_float() / r.as_float()));
        case BinaryOp::Mod:
            // A text on the left formats instead of taking a remainder, and this is checked before
            // any number check.
            if (l.is_string()) return python_format(l.as_string(), r);
            if (!nums) return unsupported();
            if (r.as_float() == 0) throw TypeError("float modulo");
            return Value(py_fmod(l.as_float(), r.as_float()));
        case BinaryOp::Pow:
            if (!nums) return unsupported();
            // Also reached for an integer base with a negative exponent: 2 ** -1 gives 0.5.
            return Value(std::pow(l.as_float(), r.as_float()));
        case BinaryOp::Concat:
            break;
    }
    return unsupported();
}

class NamespaceObject : public Object {
  public:
    explicit NamespaceObject(Map attrs) : attrs_(std::move(attrs)) {}
    Value attribute(std::string_view name) const override {
        if (auto* v = attrs_.find(name)) return *v;
        return Value::undefined(std::string(name));
    }
    std::string str() const override { return "<Namespace " + Value(attrs_).repr() + ">"; }
    // A const method can still write because attrs_ is mutable, so every holder of the shared
    // object sees the change.
    void set(const std::string& name, Value v) const { attrs_.set(name, std::move(v)); }

  private:
    mutable Map attrs_;  // a namespace is the one mutable value, by design of the language
};

void assign(RenderCtx& ctx, const Target& target, const Value& value) {
    // `set ns.attr = v` writes into the namespace that names[0] resolves to in any scope. A plain
    // name is written into the current frame only, so a set inside a loop iteration is gone after
    // it.
    if (!target.ns_attr.empty()) {
        Value ns = ctx.lookup(target.names[0]);
        auto* obj = ns.is_object() ? dynamic_cast<const NamespaceObject*>(ns.object_ptr().get()) : nullptr;
        if (!obj) throw TypeError("cannot assign attribute on non-namespace object");
        obj->set(target.ns_attr, value);
        return;
    }
    if (!target.unpack) {
        ctx.frame->vars[target.names[0]] = value;
        return;
    }
    // Unpacking takes the value's items, so a text or a mapping unpacks too. The count must match
    // exactly: `a, b` from ("x", "y") binds a = "x" and b = "y".
    auto items = iterate(value);
    if (items.size() != target.names.size())
        throw TypeError(items.size() < target.names.size()
                            ? "not enough values to unpack (expected " + std::to_string(target.names.size()) +
                                  ", got " + std::to_string(items.size()) + ")"
                            : "too many values to unpack (expected " + std::to_string(target.names.size()) +
                                  ")");
    for (std::size_t i = 0; i < items.size(); ++i) ctx.frame->vars[target.names[i]] = items[i];
}

class LoopObject : public Object {
  public:
    // Shares the items: a loop object may outlive its loop (kept in a namespace, say).
    LoopObject(std::shared_ptr<const std::vector<Value>> items, std::size_t index)
        : items_(std::move(items)), index_(index) {}
    Value attribute(std::string_view name) const override {
        // For three items at index_ 1: index 2, index0 1, revindex 2, revindex0 1, first false,
        // last false. depth is always 1.
        auto n = static_cast<long long>(items_->size());
        auto i = static_cast<long long>(index_);
        if (name == "index") return Value(i + 1);
        if (name == "index0") return Value(i);
        if (name == "revindex") return Value(n - i);
        if (name == "revindex0") return Value(n - i - 1);
        if (name == "first") return Value(i == 0);
        if (name == "last") return Value(i == n - 1);
        if (name == "length") return Value(n);
        if (name == "depth") return Value(1);
        if (name == "depth0") return Value(0);
        if (name == "previtem")
            return i > 0 ? (*items_)[index_ - 1] : Value::undefined("there is no previous item");
        if (name == "nextitem")
            return i + 1 < n ? (*items_)[index_ + 1] : Value::undefined("there is no next item");
        // cycle picks by the iteration index modulo the number of arguments: loop.cycle('odd',
        // 'even') gives 'odd' at index_ 2.
        if (name == "cycle") {
            auto idx = index_;
            return Value::callable(
                [idx](const CallArgs& a) -> Value {
                    if (a.args.empty()) throw TypeError("no items for cycling given");
                    return a.args[idx % a.args.size()];
                },
                "cycle");
        }
        return Value::undefined(std::string(name));
    }
    std::string str() const override {
        return "<LoopContext " + std::to_string(index_ + 1) + "/" + std::to_string(items_->size()) + ">";
    }

  private:
    std::shared_ptr<const std::vector<Value>> items_;
    std::size_t index_;
};

}  // namespace

Value Call::eval(RenderCtx& ctx) const {
    // A call on an attribute evaluates the object and the arguments once. For texts, mappings and
    // lists it tries the built-in methods before reading the attribute and calling it.
    if (auto* ga = dynamic_cast<const Getattr*>(callee.get())) {
        Value obj = ga->obj->eval(ctx);
        require_defined(obj);
        CallArgs a = args.eval(ctx);
        if (obj.is_string() || obj.is_map() || obj.is_list()) {
            if (auto r = call_method(ctx, obj, ga->attr, a)) return *r;
        }
        Value fn = obj.attribute(ga->attr);
        require_defined(fn);
        if (!fn.is_callable()) throw TypeError("'" + fn.type_name() + "' object is not callable");
        return fn.as_callable()(a);
    }
    Value fn = callee->eval(ctx);
    require_defined(fn);
    if (!fn.is_callable()) throw TypeError("'" + fn.type_name() + "' object is not callable");
    return fn.as_callable()(args.eval(ctx));
}

Value FilterExpr::eval(RenderCtx& ctx) const {
    // The value is evaluated before the filter's arguments.
    Value v = value->eval(ctx);
    return apply_filter(ctx, name, v, args.eval(ctx));
}

Value TestExpr::eval(RenderCtx& ctx) const {
    bool r = apply_test(ctx, name, value->eval(ctx), args.eval(ctx));
    return Value(negated ? !r : r);
}

Value Unary::eval(RenderCtx& ctx) const {
    Value v = operand->eval(ctx);
    // `not` only asks for truthiness, so it accepts an undefined operand; the numeric operators
    // require a defined one.
    if (op == UnaryOp::Not) return Value(!v.truthy());
    require_defined(v);
    if (!v.is_number())
        throw TypeError(std::string("bad operand type for unary ") + (op == UnaryOp::Neg ? "-" : "+") +
                        ": '" + v.type_name() + "'");
    if (op == UnaryOp::Pos) return v.is_float() ? v : Value(static_cast<long long>(v.as_int()));
    if (v.is_float()) return Value(-v.as_float());
    // Negating the smallest 64-bit integer has no result, so it is an error.
    if (v.as_int() == INT64_MIN) throw TypeError("integer overflow");
    return Value(static_cast<long long>(-v.as_int()));
}

Value Binary::eval(RenderCtx& ctx) const {
    return binary_op(op, left->eval(ctx), right->eval(ctx));
}

Value Logic::eval(RenderCtx& ctx) const {
    Value l = left->eval(ctx);
    // The deciding operand itself is returned, not a bool: `a or 'x'` gives a when a is truthy,
    // and the right side is then never evaluated.
    if (is_and ? !l.truthy() : l.truthy()) return l;
    return right->eval(ctx);
}

Value Compare::eval(RenderCtx& ctx) const {
    Value left = first->eval(ctx);
    // A chain such as a < b < c evaluates each operand once, left to right. It stops at the first
    // false link without evaluating the operands after it.
    for (auto& [op, e] : ops) {
        Value right = e->eval(ctx);
        bool ok;
        switch (op) {
            case CompareOp::Eq:
                ok = left == right;
                break;
            case CompareOp::Ne:
                ok = !(left == right);
                break;
            case CompareOp::In:
                ok = contains(right, left);
                break;
            case CompareOp::NotIn:
                ok = !contains(right, left);
                break;
            default: {
                int c = compare_values(left, right, op_text(op));
                ok = op == CompareOp::Lt   ? c < 0
                     : op == CompareOp::Le ? c <= 0
                     : op == CompareOp::Gt ? c > 0
                                           : c >= 0;
            }
        }
        if (!ok) return Value(false);
        left = std::move(right);
    }
    return Value(true);
}

Value CondExpr::eval(RenderCtx& ctx) const {
    if (test->eval(ctx).truthy()) return then->eval(ctx);
    if (otherwise) return otherwise->eval(ctx);
    // Without an else, a false test yields undefined. This message surfaces only if the value is
    // later used in a way that raises.
    return Value::undefined("the inline if-expression on line " + std::to_string(lineno) +
                            " evaluated to false and no else section was defined.");
}

// ---- statements ---------------------------------------------------------------------------------

void PrintStmt::render(RenderCtx& ctx, std::string& out) const {
    out += expr->eval(ctx).str();
}

void IfStmt::render(RenderCtx& ctx, std::string& out) const {
    for (auto& [test, body] : branches) {
        // Each branch's test line is recorded, so an error reports the elif being tested, not the
        // if.
        ctx.lineno = test->lineno;
        if (test->eval(ctx).truthy()) {
            render_body(body, ctx, out);
            return;
        }
    }
    render_body(otherwise, ctx, out);
}

void SetStmt::render(RenderCtx& ctx, std::string&) const {
    if (expr) {
        assign(ctx, target, expr->eval(ctx));
        return;
    }
    // The block's body is a scope of its own.
    std::string captured;
    {
        // The block's body renders into its own text inside the inner scope. The assignment
        // happens after that scope ends, so it lands in the enclosing frame.
        Scope scope(ctx, body_undefined);
        render_body(body, ctx, captured);
    }
    assign(ctx, target, Value(std::move(captured)));
}

void ForStmt::render(RenderCtx& ctx, std::string& out) const {
    std::vector<Value> items = iterate(iter->eval(ctx));
    if (filter) {
        std::vector<Value> kept;
        // The loop's if-filter sees the target bound in a throwaway scope per item, but not the
        // loop object.
        for (auto& item : items) {
            Scope scope(ctx, {});
            assign(ctx, target, item);
            if (filter->eval(ctx).truthy()) kept.push_back(item);
        }
        items = std::move(kept);
    }
    // The item list is shared with every LoopObject, so loop.length and loop.nextitem count only
    // items that passed the filter.
    auto shared_items = std::make_shared<const std::vector<Value>>(std::move(items));
    const std::vector<Value>& all = *shared_items;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Each iteration sees the enclosing scope; what it sets stays inside the iteration.
        Scope scope(ctx, body_undefined);
        ctx.frame->vars["loop"] = Value::object(std::make_shared<LoopObject>(shared_items, i));
        // The body changes lineno, so it is reset to the loop's own line at each iteration.
        ctx.lineno = lineno;
        assign(ctx, target, all[i]);
        render_body(body, ctx, out);
    }
    // The else branch runs only when nothing was iterated, after filtering.
    if (all.empty() && !otherwise.empty()) {
        Scope scope(ctx, else_undefined);
        render_body(otherwise, ctx, out);
    }
}

Value make_namespace(const CallArgs& a) {
    Map attrs;
    // Mappings among the positional arguments are merged in order, and any other positional value
    // is ignored. Keyword arguments are applied after all of them.
    for (auto& arg : a.args)
        if (arg.is_map())
            for (auto& [k, v] : arg.as_map()) attrs.set(k, v);
    for (auto& [k, v] : a.kwargs) attrs.set(k, v);
    return Value::object(std::make_shared<NamespaceObject>(std::move(attrs)));
}

}  // namespace taloran::jinja::detail
