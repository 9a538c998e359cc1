// Built-in filters and tests, with the reference language's semantics.
#include "platform/jinja/ast.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace taloran::jinja::detail {

namespace {

std::string text_of(const Value& v) {
    return v.str();
}

// Joins the items of v into one string. The separator comes from argument 0 or keyword "d" and
// defaults to empty. When "attribute" is given, each item is replaced by the value at that
// attribute path before it is turned into text. For example, [1,2,3] with "," gives "1,2,3".
Value filter_join(RenderCtx& ctx, const Value& v, const CallArgs& a) {
    std::string sep = a.get(0, "d", Value("")).str();
    Value attribute = a.get(1, "attribute");
    std::string out;
    // The flag puts the separator only between items, so empty input gives "" and one item gives
    // that item alone.
    bool first = true;
    for (auto& item : iterate(v)) {
        if (!first) out += sep;
        first = false;
        out += attribute.is_none() ? item.str() : attribute_path(item, attribute.str()).str();
    }
    (void)ctx;
    return Value(out);
}

Value filter_lower(RenderCtx&, const Value& v, const CallArgs&) {
    return Value(lower_text(text_of(v)));
}
Value filter_upper(RenderCtx&, const Value& v, const CallArgs&) {
    return Value(upper_text(text_of(v)));
}

// Splits off the first character (a whole UTF-8 sequence).
std::pair<std::string, std::string> split_first(const std::string& s) {
    if (s.empty()) return {"", ""};
    auto c = static_cast<unsigned char>(s[0]);
    // The lead byte gives the sequence length: 0xc3 gives 2 and 0xe2 gives 3. Any byte below 0xc0,
    // including a stray continuation byte, counts as one byte.
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // A sequence cut short at the end of the string is clipped to what is there, so substr never
    // reads past the end.
    len = std::min(len, s.size());
    return {s.substr(0, len), s.substr(len)};
}

// Upper-cases the first character and lower-cases all the rest, so "hELLO" becomes "Hello".
Value filter_capitalize(RenderCtx&, const Value& v, const CallArgs&) {
    auto [head, tail] = split_first(text_of(v));
    return Value(upper_text(head) + lower_text(tail));
}

// Cuts the text into alternating runs of separator and non-separator characters, then capitalizes
// each run. So "hello-WORLD x" splits into "hello", "-", "WORLD", " ", "x" and becomes
// "Hello-World X".
Value filter_title(RenderCtx&, const Value& v, const CallArgs&) {
    // Words begin after white space, '-', '(', '{', '[' or '<'.
    std::string s = text_of(v), out;
    auto is_sep = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '-' ||
               c == '(' || c == '{' || c == '[' || c == '<' || (c >= '\x1c' && c <= '\x1f');
    };
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        bool sep = is_sep(s[i]);
        while (j < s.size() && is_sep(s[j]) == sep) ++j;
        std::string piece = s.substr(i, j - i);
        auto [head, tail] = split_first(piece);
        out += upper_text(head) + lower_text(tail);
        i = j;
    }
    return Value(out);
}

// Replaces occurrences of "old" with "new". A missing count becomes -1, and any negative count
// means no limit; a count of 0 leaves the text unchanged.
Value filter_replace(RenderCtx&, const Value& v, const CallArgs& a) {
    std::string s = text_of(v);
    std::string old = a.get(0, "old").str(), repl = a.get(1, "new").str();
    Value count_v = a.get(2, "count");
    std::int64_t count = count_v.is_none() ? -1 : count_v.as_int();
    std::string out;
    if (old.empty()) {
        // Python inserts the replacement before every character and at the end.
        std::int64_t done = 0;
        // Example: "ab" with "" replaced by "-" gives "-a-b-". With count 2 the loop stops after
        // the second insertion and appends the rest, giving "-a-b". The step moves by whole UTF-8
        // characters.
        for (std::size_t p = 0; p <= s.size();) {
            if (count >= 0 && done >= count) {
                out += s.substr(p);
                break;
            }
            out += repl;
            ++done;
            if (p == s.size()) break;
            auto [head, tail] = split_first(s.substr(p));
            out += head;
            p += head.size();
        }
        return Value(out);
    }
    std::size_t p = 0;
    std::int64_t done = 0;
    while (true) {
        // Once the count is used up, q is forced to npos so the remaining text is copied as is.
        // The search restarts after each match, so matches never overlap: "aaa" with "aa" replaced
        // by "b" gives "ba".
        std::size_t q = (count >= 0 && done >= count) ? std::string::npos : s.find(old, p);
        if (q == std::string::npos) {
            out += s.substr(p);
            break;
        }
        out += s.substr(p, q - p) + repl;
        p = q + old.size();
        ++done;
    }
    return Value(out);
}

// Returns the fallback, which is "" unless given, only for an undefined value. A defined None or
// empty value passes through unless "boolean" is true, in which case any falsy value is replaced.
Value filter_default(RenderCtx&, const Value& v, const CallArgs& a) {
    Value fallback = a.get(0, "default_value", Value(""));
    bool boolean = a.get(1, "boolean", Value(false)).truthy();
    if (v.is_undefined() || (boolean && !v.truthy())) return fallback;
    return v;
}

// Also registered as "count" in the filter table below.
Value filter_length(RenderCtx&, const Value& v, const CallArgs&) {
    return Value(static_cast<long long>(length_of(v)));
}

// Strips both ends. The "chars" argument is passed on unchanged, None when it is absent.
Value filter_trim(RenderCtx&, const Value& v, const CallArgs& a) {
    return Value(strip_text(text_of(v), a.get(0, "chars"), true, true));
}

// An empty sequence yields an undefined value that carries a message, not an exception, so
// "default" can still catch it.
Value filter_first(RenderCtx&, const Value& v, const CallArgs&) {
    auto items = iterate(v);
    if (items.empty()) return Value::undefined("No first item, sequence was empty.");
    return items.front();
}

Value filter_last(RenderCtx&, const Value& v, const CallArgs&) {
    auto items = iterate(v);
    if (items.empty()) return Value::undefined("No last item, sequence was empty.");
    return items.back();
}

Value filter_list(RenderCtx&, const Value& v, const CallArgs&) {
    return Value(iterate(v));
}

// Has two forms. With no positional arguments it maps each item to an attribute path. Otherwise
// the first positional argument names a filter, which is applied to every item with the remaining
// positional arguments and all keyword arguments.
Value filter_map(RenderCtx& ctx, const Value& v, const CallArgs& a) {
    Value::List out;
    if (a.args.empty()) {
        // Positional args are empty in this branch, so index 99 matches nothing and only the
        // keyword is read.
        Value attribute = a.get(99, "attribute");
        if (attribute.is_none()) throw TypeError("map requires a filter name or an attribute");
        Value fallback = a.get(99, "default");
        // A fallback is used for missing attributes only when "default" was passed and is not
        // None.
        const bool with_fallback = a.has(99, "default") && !fallback.is_none();
        for (auto& item : iterate(v))
            out.push_back(attribute_path(item, attribute.str(), with_fallback ? &fallback : nullptr));
        return Value(std::move(out));
    }
    std::string name = a.args[0].str();
    CallArgs rest;
    rest.args.assign(a.args.begin() + 1, a.args.end());
    rest.kwargs = a.kwargs;
    // Goes through apply_filter, so a custom filter from the environment is found before a
    // built-in one of the same name.
    for (auto& item : iterate(v)) out.push_back(apply_filter(ctx, name, item, rest));
    return Value(std::move(out));
}

// select/reject and their attribute forms.
Value select_impl(RenderCtx& ctx, const Value& v, const CallArgs& a, bool by_attr, bool keep_true) {
    std::size_t k = 0;
    std::string attr;
    if (by_attr) {
        if (a.args.empty()) throw TypeError("Missing parameter for attribute name");
        attr = a.args[0].str();
        k = 1;
    }
    std::string test;
    CallArgs test_args;
    if (a.args.size() > k) {
        test = a.args[k].str();
        test_args.args.assign(a.args.begin() + static_cast<std::ptrdiff_t>(k + 1), a.args.end());
        test_args.kwargs = a.kwargs;
    }
    Value::List out;
    for (auto& item : iterate(v)) {
        Value subject = by_attr ? attribute_path(item, attr) : item;
        // Without a test name an item is judged by its truthiness.
        bool r = test.empty() ? subject.truthy() : apply_test(ctx, test, subject, test_args);
        // keep_true picks select (keep passes) or reject (keep fails). The original item is kept,
        // never the attribute value that was tested.
        if (r == keep_true) out.push_back(item);
    }
    return Value(std::move(out));
}

Value filter_select(RenderCtx& c, const Value& v, const CallArgs& a) {
    return select_impl(c, v, a, false, true);
}
Value filter_reject(RenderCtx& c, const Value& v, const CallArgs& a) {
    return select_impl(c, v, a, false, false);
}
Value filter_selectattr(RenderCtx& c, const Value& v, const CallArgs& a) {
    return select_impl(c, v, a, true, true);
}
Value filter_rejectattr(RenderCtx& c, const Value& v, const CallArgs& a) {
    return select_impl(c, v, a, true, false);
}

// Line breaks as Python's str.splitlines() knows them.
std::vector<std::string> splitlines(const std::string& s) {
    std::vector<std::string> lines;
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        std::size_t brk = 0;
        unsigned char c = static_cast<unsigned char>(s[i]);
        // "\r\n" counts as one two-byte break; a lone "\r" is a break of its own.
        if (c == '\r')
            brk = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        else if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e))
            brk = 1;
        else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85)
            brk = 2;
        else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xa9))
            brk = 3;
        if (brk) {
            lines.push_back(s.substr(start, i - start));
            i += brk;
            start = i;
        } else
            ++i;
    }
    // Text after the last break becomes the final line.
    if (start < s.size()) lines.push_back(s.substr(start));
    return lines;
}

// Indents every line after the first by "width" spaces, or by the width string itself. Empty lines
// are left bare unless "blank" is true, and "first" also indents the first line.
Value filter_indent(RenderCtx&, const Value& v, const CallArgs& a) {
    Value width = a.get(0, "width", Value(4));
    bool first = a.get(1, "first", Value(false)).truthy();
    bool blank = a.get(2, "blank", Value(false)).truthy();
    // The added newline keeps a trailing newline in the input: "a\n" becomes "a\n\n", which splits
    // to ["a",""] and rebuilds as "a\n".
    std::string s = text_of(v) + "\n";
    auto lines = splitlines(s);
    // Every line may get the indention: bound the whole result before making any of it.
    const std::int64_t unit = width.is_string() ? static_cast<std::int64_t>(width.as_string().size())
                                                : std::max<std::int64_t>(0, width.as_int());
    const auto count = static_cast<std::int64_t>(lines.size()) + 1;
    // The division test rejects a unit whose product with count would overflow, before the product
    // is computed. Example: width 4 with 3 lines needs 4*4 plus the text size to be at most
    // kMaxRepetition.
    if (unit > 0 && (unit > kMaxRepetition / count ||
                     unit * count + static_cast<std::int64_t>(s.size()) > kMaxRepetition))
        throw TypeError("indent width too large");
    std::string indention =
        width.is_string() ? width.as_string() : std::string(static_cast<std::size_t>(unit), ' ');
    std::string rv;
    if (blank) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) rv += "\n" + indention;
            rv += lines[i];
        }
    } else {
        rv = lines.empty() ? "" : lines[0];
        if (lines.size() > 1) {
            rv += "\n";
            for (std::size_t i = 1; i < lines.size(); ++i) {
                if (i > 1) rv += "\n";
                // For "a\n\nb" the lines are ["a","","b"] and the result is "a\n\n    b": the
                // empty middle line gets no trailing spaces.
                rv += lines[i].empty() ? lines[i] : indention + lines[i];
            }
        }
    }
    if (first) rv = indention + rv;
    return Value(rv);
}

// Strips only the six ASCII whitespace characters from both ends.
std::string strip_py(const std::string& s) {
    std::size_t b = 0, e = s.size();
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (b < e && ws(s[b])) ++b;
    while (e > b && ws(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Python's int(text, base).
std::optional<std::int64_t> parse_py_int(const std::string& text, int base) {
    std::string s = strip_py(text);
    bool neg = false;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    auto prefix_base = [&](std::size_t p) -> int {
        if (p + 1 >= s.size() || s[p] != '0') return 0;
        // OR with 0x20 lower-cases an ASCII letter, so "0X" and "0x" are treated alike.
        char c = static_cast<char>(s[p + 1] | 0x20);
        return c == 'x' ? 16 : c == 'o' ? 8 : c == 'b' ? 2 : 0;
    };
    // Base 0 detects the base from the prefix and falls back to 10. An explicit base skips only a
    // matching prefix, so "0x1f" with base 16 gives 31, while with base 10 the 'x' is rejected as
    // a digit.
    if (base == 0) {
        base = prefix_base(i);
        if (base)
            i += 2;
        else
            base = 10;
    } else if (int pb = prefix_base(i); pb && pb == base) {
        i += 2;
    }
    if (base < 2 || base > 36) return std::nullopt;
    std::int64_t value = 0;
    // last_us starts true, so a leading underscore, a doubled underscore or a trailing one all
    // fail.
    bool any = false, last_us = true;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            if (last_us) return std::nullopt;
            last_us = true;
            continue;
        }
        // Letters map to 10 through 35 in either case. Any other character maps to 99, which
        // exceeds every allowed base.
        int d = (c >= '0' && c <= '9')                   ? c - '0'
                : (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? (c | 0x20) - 'a' + 10
                                                         : 99;
        if (d >= base) return std::nullopt;
        if (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, d, &value))
            return std::nullopt;
        any = true;
        last_us = false;
    }
    if (!any || last_us) return std::nullopt;
    // The magnitude is built as a positive value, so "-9223372036854775808" overflows during
    // accumulation and returns nullopt. That also means the negation here cannot overflow.
    return neg ? -value : value;
}

// An underscore is allowed only between two digits and is removed. Signed "inf", "infinity" and
// "nan" in any case are taken as words before strtod sees the text.
std::optional<double> parse_py_float(const std::string& text) {
    std::string s = strip_py(text), clean;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (i == 0 || i + 1 == s.size() || !std::isdigit(static_cast<unsigned char>(s[i - 1])) ||
                !std::isdigit(static_cast<unsigned char>(s[i + 1])))
                return std::nullopt;
            continue;
        }
        clean += s[i];
    }
    if (clean.empty()) return std::nullopt;
    std::string low = lower_text(clean);
    std::string body = (low[0] == '+' || low[0] == '-') ? low.substr(1) : low;
    if (body == "inf" || body == "infinity" || body == "nan") {
        double d = body == "nan" ? NAN : INFINITY;
        return low[0] == '-' ? -d : d;
    }
    // Only digits, signs, '.' and 'e' may reach strtod, and "0x" is refused, so hex floats and
    // other forms strtod accepts but Python does not are rejected.
    if (low.find_first_not_of("0123456789+-.e") != std::string::npos || low.find("0x") != std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(clean.c_str(), &end);
    // The whole cleaned text must be consumed, so "1.5x" or "" fails.
    if (end != clean.c_str() + clean.size()) return std::nullopt;
    return d;
}

// Strings are tried as integers first, then as floats truncated toward zero: "12" gives 12, "3.9"
// gives 3 and "-2.7" gives -2. Anything unparsable, or of another type, returns the fallback,
// which is 0 unless given.
Value filter_int(RenderCtx&, const Value& v, const CallArgs& a) {
    Value fallback = a.get(0, "default", Value(0));
    int base = static_cast<int>(a.get(1, "base", Value(10)).as_int());
    if (v.is_string()) {
        if (auto i = parse_py_int(v.as_string(), base)) return Value(static_cast<long long>(*i));
        // The 9.2e18 bound keeps the float inside int64 range, so the cast is defined; infinities
        // and NaN fall through to the fallback.
        if (auto d = parse_py_float(v.as_string()); d && std::isfinite(*d) && std::fabs(*d) < 9.2e18)
            return Value(static_cast<long long>(*d));
        return fallback;
    }
    if (v.is_int() || v.is_bool()) return Value(static_cast<long long>(v.as_int()));
    if (v.is_float() && std::isfinite(v.as_float()) && std::fabs(v.as_float()) < 9.2e18)
        return Value(static_cast<long long>(v.as_float()));
    return fallback;
}

Value filter_float(RenderCtx&, const Value& v, const CallArgs& a) {
    Value fallback = a.get(0, "default", Value(0.0));
    if (v.is_string()) {
        if (auto d = parse_py_float(v.as_string())) return Value(*d);
        return fallback;
    }
    if (v.is_number()) return Value(v.as_float());
    return fallback;
}

Value filter_string(RenderCtx&, const Value& v, const CallArgs&) {
    return Value(v.str());
}

// An indent above 1000 is rejected before to_json runs.
Value filter_tojson(RenderCtx&, const Value& v, const CallArgs& a) {
    Value indent = a.get(0, "indent");
    // Every nesting level repeats the indention: a width beyond a screen's is refused, not allocated.
    if (!indent.is_none() && indent.as_int() > 1000) throw TypeError("tojson indent too large");
    std::string json = to_json(v, true, true, indent.is_none() ? -1 : static_cast<int>(indent.as_int()));
    std::string out;
    for (char c : json) {
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else if (c == '\'')
            out += "\\u0027";
        else
            out += c;
    }
    return Value(out);
}

Value filter_abs(RenderCtx&, const Value& v, const CallArgs&) {
    if (v.is_float()) return Value(std::fabs(v.as_float()));
    if (v.is_int() || v.is_bool()) {
        // The most negative int64 has no positive counterpart, so llabs on it would overflow.
        if (v.as_int() == INT64_MIN) throw TypeError("integer overflow");
        return Value(static_cast<long long>(std::llabs(v.as_int())));
    }
    throw TypeError("bad operand type for abs(): '" + v.type_name() + "'");
}

Value filter_safe(RenderCtx&, const Value& v, const CallArgs&) {
    return v;
}

Value filter_reverse(RenderCtx&, const Value& v, const CallArgs&) {
    // Iterating a string yields string pieces, which are joined in reverse order. Every other
    // value is reversed as a list.
    if (v.is_string()) {
        auto items = iterate(v);
        std::string out;
        for (auto it = items.rbegin(); it != items.rend(); ++it) out += it->as_string();
        return Value(out);
    }
    auto items = iterate(v);
    std::reverse(items.begin(), items.end());
    return Value(std::move(items));
}

// Sorts case-insensitively by default. "reverse" swaps the comparison arguments rather than
// reversing afterwards, so equal keys keep their original order either way: ["b","A","a"] sorts to
// ["A","a","b"].
Value filter_sort(RenderCtx&, const Value& v, const CallArgs& a) {
    bool reverse = a.get(0, "reverse", Value(false)).truthy();
    bool case_sensitive = a.get(1, "case_sensitive", Value(false)).truthy();
    Value attribute = a.get(2, "attribute");
    auto items = iterate(v);
    // The key is recomputed on every comparison, so attribute lookups and lower-casing repeat once
    // per compare.
    auto key = [&](const Value& item) {
        Value k = attribute.is_none() ? item : attribute_path(item, attribute.str());
        if (!case_sensitive && k.is_string()) return Value(lower_text(k.as_string()));
        return k;
    };
    std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
        return reverse ? compare_values(key(y), key(x), "<") < 0 : compare_values(key(x), key(y), "<") < 0;
    });
    return Value(std::move(items));
}

// Keeps the first of each group of items that compare equal, ignoring case for strings:
// ["A","a","b"] gives ["A","b"]. Each item is checked against all kept ones.
Value filter_unique(RenderCtx&, const Value& v, const CallArgs&) {
    Value::List out;
    for (auto& item : iterate(v)) {
        Value k = item.is_string() ? Value(lower_text(item.as_string())) : item;
        bool seen = std::any_of(out.begin(), out.end(), [&](const Value& o) {
            return (o.is_string() ? Value(lower_text(o.as_string())) : o) == k;
        });
        if (!seen) out.push_back(item);
    }
    return Value(std::move(out));
}

Value filter_sum(RenderCtx&, const Value& v, const CallArgs& a) {
    Value attribute = a.get(0, "attribute");
    // The total starts at "start", 0 by default. It becomes a float once either side is a float,
    // and integer sums that overflow int64 raise an error.
    Value total = a.get(1, "start", Value(0));
    for (auto& item : iterate(v)) {
        Value x = attribute.is_none() ? item : attribute_path(item, attribute.str());
        if (!x.is_number() || !total.is_number()) throw TypeError("unsupported operand type(s) for +");
        std::int64_t sum = 0;
        if (x.is_float() || total.is_float())
            total = Value(total.as_float() + x.as_float());
        else if (__builtin_add_overflow(total.as_int(), x.as_int(), &sum))
            throw TypeError("integer overflow");
        else
            total = Value(static_cast<long long>(sum));
    }
    return total;
}

Value filter_items(RenderCtx&, const Value& v, const CallArgs&) {
    // An undefined value yields an empty list. Anything else must be a map, and each entry becomes
    // a (key, value) tuple.
    if (v.is_undefined()) return Value(Value::List{});
    Value::List out;
    for (auto& [k, val] : v.as_map()) out.push_back(Value::tuple({Value(k), val}));
    return Value(std::move(out));
}

Value filter_format(RenderCtx&, const Value& v, const CallArgs& a) {
    // Only positional arguments reach the format; keyword arguments are not passed.
    return python_format(text_of(v), Value::tuple(a.args));
}

// Width is measured with length_of, not in bytes. A width no larger than the text returns it
// unchanged.
Value filter_center(RenderCtx&, const Value& v, const CallArgs& a) {
    std::string s = text_of(v);
    const std::int64_t requested = a.get(0, "width", Value(80)).as_int();
    const auto n = static_cast<std::size_t>(length_of(Value(s)));
    if (requested <= 0 || static_cast<std::size_t>(requested) <= n) return Value(s);
    if (requested > kMaxRepetition) throw TypeError("center width too large");
    const auto width = static_cast<std::size_t>(requested);
    // The odd leftover space goes left only when both total and width are odd. Example: "abc" at
    // width 8 has total 5 and width even, so left 2, right 3; "ab" at width 9 has total 7, so left
    // 4, right 3.
    std::size_t total = width - n, left = total / 2 + (total & width & 1);
    return Value(std::string(left, ' ') + s + std::string(total - left, ' '));
}

const std::unordered_map<std::string_view, BuiltinFilter>& filters() {
    // The table is built once, on first use. "d" and "count" are aliases of "default" and
    // "length".
    static const std::unordered_map<std::string_view, BuiltinFilter> table = {
        {"join", filter_join},
        {"lower", filter_lower},
        {"upper", filter_upper},
        {"capitalize", filter_capitalize},
        {"title", filter_title},
        {"replace", filter_replace},
        {"default", filter_default},
        {"d", filter_default},
        {"length", filter_length},
        {"count", filter_length},
        {"trim", filter_trim},
        {"first", filter_first},
        {"last", filter_last},
        {"list", filter_list},
        {"map", filter_map},
        {"select", filter_select},
        {"reject", filter_reject},
        {"selectattr", filter_selectattr},
        {"rejectattr", filter_rejectattr},
        {"indent", filter_indent},
        {"int", filter_int},
        {"float", filter_float},
        {"string", filter_string},
        {"tojson", filter_tojson},
        {"abs", filter_abs},
        {"safe", filter_safe},
        {"reverse", filter_reverse},
        {"sort", filter_sort},
        {"unique", filter_unique},
        {"sum", filter_sum},
        {"items", filter_items},
        {"format", filter_format},
        {"center", filter_center},
    };
    return table;
}

// ---- tests ----

bool test_defined(RenderCtx&, const Value& v, const CallArgs&) {
    return !v.is_undefined();
}
bool test_undefined(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_undefined();
}
bool test_none(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_none();
}
bool test_string(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_string();
}
bool test_number(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_number();
}
bool test_integer(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_int();
}
bool test_float(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_float();
}
bool test_boolean(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_bool();
}
bool test_true(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_bool() && v.as_bool();
}
bool test_false(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_bool() && !v.as_bool();
}
bool test_mapping(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_map();
}
bool test_sequence(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_list() || v.is_string() || v.is_map();
}
bool test_iterable(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_list() || v.is_string() || v.is_map() || v.is_undefined();
}
bool test_callable(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_callable();
}
bool test_odd(RenderCtx&, const Value& v, const CallArgs&) {
    // Uses as_int, so the value is read as an integer whatever its type.
    return v.as_int() % 2 != 0;
}
bool test_even(RenderCtx&, const Value& v, const CallArgs&) {
    return v.as_int() % 2 == 0;
}
bool test_divisibleby(RenderCtx&, const Value& v, const CallArgs& a) {
    auto d = a.get(0, "num").as_int();
    if (d == 0) throw TypeError("integer division or modulo by zero");
    // Every integer is divisible by -1, so that case returns true without computing the remainder.
    return d == -1 || v.as_int() % d == 0;  // INT64_MIN % -1 traps
}
bool test_eq(RenderCtx&, const Value& v, const CallArgs& a) {
    return v == a.get(0, "other");
}
bool test_ne(RenderCtx&, const Value& v, const CallArgs& a) {
    return !(v == a.get(0, "other"));
}
bool test_lt(RenderCtx&, const Value& v, const CallArgs& a) {
    return compare_values(v, a.get(0, "other"), "<") < 0;
}
bool test_le(RenderCtx&, const Value& v, const CallArgs& a) {
    return compare_values(v, a.get(0, "other"), "<=") <= 0;
}
bool test_gt(RenderCtx&, const Value& v, const CallArgs& a) {
    return compare_values(v, a.get(0, "other"), ">") > 0;
}
bool test_ge(RenderCtx&, const Value& v, const CallArgs& a) {
    return compare_values(v, a.get(0, "other"), ">=") >= 0;
}
bool test_in(RenderCtx&, const Value& v, const CallArgs& a) {
    // Checks v for membership in the "seq" argument, the opposite order from the filter's subject.
    return contains(a.get(0, "seq"), v);
}
bool test_lower(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_string() && lower_text(v.as_string()) == v.as_string();
}
bool test_upper(RenderCtx&, const Value& v, const CallArgs&) {
    return v.is_string() && upper_text(v.as_string()) == v.as_string();
}

const std::unordered_map<std::string_view, BuiltinTest>& tests() {
    // "equalto", "==", "!=", "lessthan" and "greaterthan" are aliases, so names from both
    // spellings resolve.
    static const std::unordered_map<std::string_view, BuiltinTest> table = {
        {"defined", test_defined},
        {"undefined", test_undefined},
        {"none", test_none},
        {"string", test_string},
        {"number", test_number},
        {"integer", test_integer},
        {"float", test_float},
        {"boolean", test_boolean},
        {"true", test_true},
        {"false", test_false},
        {"mapping", test_mapping},
        {"sequence", test_sequence},
        {"iterable", test_iterable},
        {"callable", test_callable},
        {"odd", test_odd},
        {"even", test_even},
        {"divisibleby", test_divisibleby},
        {"eq", test_eq},
        {"equalto", test_eq},
        {"==", test_eq},
        {"ne", test_ne},
        {"!=", test_ne},
        {"lt", test_lt},
        {"lessthan", test_lt},
        {"le", test_le},
        {"gt", test_gt},
        {"greaterthan", test_gt},
        {"ge", test_ge},
        {"in", test_in},
        {"lower", test_lower},
        {"upper", test_upper},
    };
    return table;
}

}  // namespace

// Returns nullptr when no built-in filter has this name.
BuiltinFilter find_builtin_filter(std::string_view name) {
    auto it = filters().find(name);
    return it == filters().end() ? nullptr : it->second;
}

BuiltinTest find_builtin_test(std::string_view name) {
    auto it = tests().find(name);
    return it == tests().end() ? nullptr : it->second;
}

// Environment filters are looked up first, so a custom filter shadows a built-in of the same name.
// Custom filters receive only the value and arguments, not ctx.
Value apply_filter(RenderCtx& ctx, std::string_view name, const Value& value, const CallArgs& args) {
    if (auto* custom = ctx.env.find_filter(name)) return (*custom)(value, args);
    if (auto builtin = find_builtin_filter(name)) return builtin(ctx, value, args);
    throw TypeError("No filter named '" + std::string(name) + "'.");
}

// Only built-in tests are consulted; an unknown name raises TypeError.
bool apply_test(RenderCtx& ctx, std::string_view name, const Value& value, const CallArgs& args) {
    if (auto builtin = find_builtin_test(name)) return builtin(ctx, value, args);
    throw TypeError("No test named '" + std::string(name) + "'.");
}

}  // namespace taloran::jinja::detail
