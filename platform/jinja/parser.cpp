// Parser and evaluator of the template language.
#include "platform/jinja/ast.hpp"
#include "platform/jinja/lexer.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cctype>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <map>
#include <set>

namespace taloran::jinja::detail {

// ---- evaluation helpers --------------------------------------------------------------------------

Value RenderCtx::lookup(const std::string& key) const {
    for (const Frame* f = frame; f; f = f->parent) {
        auto it = f->vars.find(key);
        if (it != f->vars.end()) return it->second;
    }
    if (auto* v = context.find(key)) return *v;
    if (auto* v = env.globals.find(key)) return *v;
    return Value::undefined(key);
}

void render_body(const Body& body, RenderCtx& ctx, std::string& out) {
    for (auto& stmt : body) {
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

std::vector<std::string_view> utf8_chars(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::size_t p = 0; p < s.size();) {
        auto c = static_cast<unsigned char>(s[p]);
        std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        len = std::min(len, s.size() - p);
        out.push_back(s.substr(p, len));
        p += len;
    }
    return out;
}

std::int64_t checked(bool overflow, std::int64_t r) {
    if (overflow) throw TypeError("integer overflow");
    return r;
}

double py_fmod(double a, double b) {
    double m = std::fmod(a, b);
    if (m != 0 && ((m < 0) != (b < 0))) m += b;
    return m;
}

}  // namespace

std::vector<Value> iterate(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Undefined: return {};
        case Value::Kind::List: return v.as_list();
        case Value::Kind::String: {
            std::vector<Value> out;
            for (auto ch : utf8_chars(v.as_string())) out.emplace_back(std::string(ch));
            return out;
        }
        case Value::Kind::Map: {
            std::vector<Value> out;
            for (auto& [k, _] : v.as_map()) out.emplace_back(k);
            return out;
        }
        default: throw TypeError("'" + v.type_name() + "' object is not iterable");
    }
}

std::int64_t length_of(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Undefined: return 0;
        case Value::Kind::String: return static_cast<std::int64_t>(utf8_chars(v.as_string()).size());
        case Value::Kind::List: return static_cast<std::int64_t>(v.as_list().size());
        case Value::Kind::Map: return static_cast<std::int64_t>(v.as_map().size());
        default: throw TypeError("object of type '" + v.type_name() + "' has no len()");
    }
}

int compare_values(const Value& a, const Value& b, const char* op) {
    if (a.is_number() && b.is_number()) {
        if (a.is_float() || b.is_float()) {
            double x = a.as_float(), y = b.as_float();
            return x < y ? -1 : x > y ? 1 : 0;
        }
        auto x = a.as_int(), y = b.as_int();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.is_string() && b.is_string()) {
        int c = a.as_string().compare(b.as_string());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
        const auto& x = a.as_list();
        const auto& y = b.as_list();
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            if (x[i] == y[i]) continue;
            return compare_values(x[i], y[i], op);
        }
        return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    if (a.is_undefined()) undefined_error(a);
    if (b.is_undefined()) undefined_error(b);
    throw TypeError(std::string("'") + op + "' not supported between instances of '" + a.type_name() + "' and '" +
                    b.type_name() + "'");
}

bool contains(const Value& container, const Value& item) {
    switch (container.kind()) {
        case Value::Kind::String:
            if (!item.is_string())
                throw TypeError("'in <string>' requires string as left operand, not " + item.type_name());
            return container.as_string().find(item.as_string()) != std::string::npos;
        case Value::Kind::List:
            return std::any_of(container.as_list().begin(), container.as_list().end(),
                               [&](const Value& e) { return e == item; });
        case Value::Kind::Map: return item.is_string() && container.as_map().contains(item.as_string());
        case Value::Kind::Undefined: return false;
        default: throw TypeError("argument of type '" + container.type_name() + "' is not iterable");
    }
}

namespace {

// Case mapping of whole code points through the C.UTF-8 locale (ASCII only when it is missing).
locale_t utf8_locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

std::uint32_t decode_utf8(const std::string& s, std::size_t& p) {
    auto c = static_cast<unsigned char>(s[p]);
    int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    if (len == 1 || p + static_cast<std::size_t>(len) > s.size()) {
        ++p;
        return c;
    }
    std::uint32_t cp = c & (0xff >> (len + 1));
    for (int i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[p + i]) & 0x3f);
    p += static_cast<std::size_t>(len);
    return cp;
}


std::string map_case(const std::string& s, bool upper) {
    locale_t loc = utf8_locale();
    std::string out;
    out.reserve(s.size());
    for (std::size_t p = 0; p < s.size();) {
        std::size_t start = p;
        auto cp = decode_utf8(s, p);
        if (cp < 0x80 || !loc) {
            if (cp < 0x80) out += static_cast<char>(upper ? std::toupper(static_cast<int>(cp)) : std::tolower(static_cast<int>(cp)));
            else out.append(s, start, p - start);
            continue;
        }
        auto mapped = upper ? towupper_l(static_cast<wint_t>(cp), loc) : towlower_l(static_cast<wint_t>(cp), loc);
        append_utf8(out, static_cast<std::uint32_t>(mapped));
    }
    return out;
}

}  // namespace

std::string lower_text(std::string s) { return map_case(s, false); }

std::string upper_text(std::string s) { return map_case(s, true); }

Value getattr_or_item(const Value& obj, const std::string& name) {
    require_defined(obj);
    return obj.attribute(name);
}

Value python_format(const std::string& fmt, const Value& args) {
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
        switch (spec) {
            case 's': out += v.str(); break;
            case 'r': out += v.repr(); break;
            case 'd':
            case 'i':
                if (!v.is_number()) throw TypeError("%d format: a number is required, not " + v.type_name());
                out += std::to_string(v.is_float() ? static_cast<std::int64_t>(v.as_float()) : v.as_int());
                break;
            case 'f': {
                if (!v.is_number()) throw TypeError("must be real number, not " + v.type_name());
                char buf[64];
                std::snprintf(buf, sizeof buf, "%f", v.as_float());
                out += buf;
                break;
            }
            default: throw TypeError(std::string("unsupported format character '") + spec + "'");
        }
    }
    if (next < items.size()) throw TypeError("not all arguments converted during string formatting");
    return Value(out);
}

namespace {

// ---- expressions --------------------------------------------------------------------------------

struct Const : Expr {
    Value value;
    Value eval(RenderCtx&) const override { return value; }
};

struct Name : Expr {
    std::string name;
    Value eval(RenderCtx& ctx) const override { return ctx.lookup(name); }
    void names(std::vector<std::string>& out) const override { out.push_back(name); }
};

struct ListLit : Expr {
    std::vector<ExprPtr> items;
    bool tuple = false;
    Value eval(RenderCtx& ctx) const override {
        Value::List out;
        for (auto& e : items) out.push_back(e->eval(ctx));
        return Value(std::move(out), tuple);
    }
    void names(std::vector<std::string>& out) const override {
        for (auto& e : items) e->names(out);
    }
};

struct DictLit : Expr {
    std::vector<std::pair<ExprPtr, ExprPtr>> items;
    Value eval(RenderCtx& ctx) const override {
        Map out;
        for (auto& [k, v] : items) {
            Value key = k->eval(ctx);
            if (!key.is_string()) throw TypeError("mapping keys must be text, not " + key.type_name());
            out.set(key.as_string(), v->eval(ctx));
        }
        return Value(std::move(out));
    }
    void names(std::vector<std::string>& out) const override {
        for (auto& [k, v] : items) {
            k->names(out);
            v->names(out);
        }
    }
};

struct Getattr : Expr {
    ExprPtr obj;
    std::string attr;
    Value eval(RenderCtx& ctx) const override { return getattr_or_item(obj->eval(ctx), attr); }
    void names(std::vector<std::string>& out) const override { obj->names(out); }
};

struct Getitem : Expr {
    ExprPtr obj;
    ExprPtr key;                            // plain subscript
    ExprPtr start, stop, step;              // slice when is_slice
    bool is_slice = false;
    Value eval(RenderCtx& ctx) const override {
        Value o = obj->eval(ctx);
        require_defined(o);
        if (!is_slice) return o.item(key->eval(ctx));
        auto bound = [&](const ExprPtr& e) -> std::optional<std::int64_t> {
            if (!e) return std::nullopt;
            Value v = e->eval(ctx);
            if (v.is_none()) return std::nullopt;
            if (!v.is_int() && !v.is_bool()) throw TypeError("slice indices must be integers or None");
            return v.as_int();
        };
        auto b = bound(start), e = bound(stop), s = bound(step);
        std::int64_t st = s.value_or(1);
        if (st == 0) throw TypeError("slice step cannot be zero");
        std::vector<Value> items;
        bool is_text = o.is_string();
        if (is_text) items = iterate(o);
        else if (o.is_list()) items = o.as_list();
        else throw TypeError("'" + o.type_name() + "' object is not subscriptable");
        auto n = static_cast<std::int64_t>(items.size());
        auto clamp = [&](std::optional<std::int64_t> x, std::int64_t dflt) {
            if (!x) return dflt;
            std::int64_t v = *x < 0 ? *x + n : *x;
            if (st > 0) return std::clamp<std::int64_t>(v, 0, n);
            return std::clamp<std::int64_t>(v, -1, n - 1);
        };
        std::int64_t lo = clamp(b, st > 0 ? 0 : n - 1), hi = clamp(e, st > 0 ? n : -1);
        Value::List out;
        for (std::int64_t i = lo; st > 0 ? i < hi : i > hi; i += st) out.push_back(items[static_cast<std::size_t>(i)]);
        if (is_text) {
            std::string text;
            for (auto& v : out) text += v.as_string();
            return Value(text);
        }
        return Value(std::move(out), o.is_tuple());
    }
    void names(std::vector<std::string>& out) const override {
        obj->names(out);
        for (auto* e : {&key, &start, &stop, &step})
            if (*e) (*e)->names(out);
    }
};

struct CallArgExprs {
    std::vector<ExprPtr> args;
    std::vector<std::pair<std::string, ExprPtr>> kwargs;
    CallArgs eval(RenderCtx& ctx) const {
        CallArgs out;
        for (auto& a : args) out.args.push_back(a->eval(ctx));
        for (auto& [k, v] : kwargs) out.kwargs.emplace_back(k, v->eval(ctx));
        return out;
    }
    void names(std::vector<std::string>& out) const {
        for (auto& a : args) a->names(out);
        for (auto& kv : kwargs) kv.second->names(out);
    }
};

std::string strip_chars(const std::string& s, const Value& chars, bool left, bool right) {
    auto is_strip = [&](char c) {
        if (chars.is_none() || chars.is_undefined())
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
                   (c >= '\x1c' && c <= '\x1f');
        return chars.as_string().find(c) != std::string::npos;
    };
    std::size_t b = 0, e = s.size();
    if (left)
        while (b < e && is_strip(s[b])) ++b;
    if (right)
        while (e > b && is_strip(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Methods of texts, mappings and lists that templates commonly call.
std::optional<Value> call_method(RenderCtx& ctx, const Value& obj, const std::string& name, const CallArgs& a) {
    if (obj.is_string()) {
        const std::string& s = obj.as_string();
        if (name == "upper") return Value(upper_text(s));
        if (name == "lower") return Value(lower_text(s));
        if (name == "strip") return Value(strip_chars(s, a.get(0, "chars"), true, true));
        if (name == "lstrip") return Value(strip_chars(s, a.get(0, "chars"), true, false));
        if (name == "rstrip") return Value(strip_chars(s, a.get(0, "chars"), false, true));
        if (name == "startswith") return Value(s.rfind(a.get(0, "prefix").as_string(), 0) == 0);
        if (name == "endswith") {
            const auto& suf = a.get(0, "suffix").as_string();
            return Value(s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0);
        }
        if (name == "replace" || name == "capitalize" || name == "title")
            return apply_filter(ctx, name, obj, a);
        if (name == "format") {
            // Only positional "{}" fields.
            std::string out;
            std::size_t next = 0;
            for (std::size_t i = 0; i < s.size(); ++i) {
                if (s[i] == '{' && i + 1 < s.size() && s[i + 1] == '}') {
                    if (next >= a.args.size()) throw TypeError("Replacement index out of range");
                    out += a.args[next++].str();
                    ++i;
                } else out += s[i];
            }
            return Value(out);
        }
        if (name == "split") {
            Value sep = a.get(0, "sep");
            Value::List parts;
            if (sep.is_none()) {
                std::size_t i = 0;
                while (i < s.size()) {
                    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
                    std::size_t j = i;
                    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
                    if (j > i) parts.emplace_back(s.substr(i, j - i));
                    i = j;
                }
            } else {
                const auto& d = sep.as_string();
                if (d.empty()) throw TypeError("empty separator");
                std::size_t i = 0, j;
                while ((j = s.find(d, i)) != std::string::npos) {
                    parts.emplace_back(s.substr(i, j - i));
                    i = j + d.size();
                }
                parts.emplace_back(s.substr(i));
            }
            return Value(std::move(parts));
        }
        if (name == "join") {
            std::string out;
            bool first = true;
            for (auto& item : iterate(a.get(0, "iterable"))) {
                if (!first) out += s;
                first = false;
                out += item.as_string();
            }
            return Value(out);
        }
    } else if (obj.is_map()) {
        const Map& m = obj.as_map();
        if (name == "items") {
            Value::List out;
            for (auto& [k, v] : m) out.push_back(Value::tuple({Value(k), v}));
            return Value(std::move(out));
        }
        if (name == "keys") return Value(iterate(obj));
        if (name == "values") {
            Value::List out;
            for (auto& kv : m) out.push_back(kv.second);
            return Value(std::move(out));
        }
        if (name == "get") {
            Value key = a.get(0, "key");
            if (key.is_string())
                if (auto* v = m.find(key.as_string())) return *v;
            return a.get(1, "default");
        }
    } else if (obj.is_list()) {
        if (name == "index") {
            const auto& items = obj.as_list();
            for (std::size_t i = 0; i < items.size(); ++i)
                if (items[i] == a.get(0, "value")) return Value(static_cast<long long>(i));
            throw TypeError("value is not in list");
        }
        if (name == "count") {
            long long n = 0;
            for (auto& item : obj.as_list()) n += item == a.get(0, "value");
            return Value(n);
        }
    }
    return std::nullopt;
}

struct Call : Expr {
    ExprPtr callee;
    CallArgExprs args;
    Value eval(RenderCtx& ctx) const override {
        Value fn;
        if (auto* ga = dynamic_cast<const Getattr*>(callee.get())) {
            Value obj = ga->obj->eval(ctx);
            require_defined(obj);
            CallArgs a = args.eval(ctx);
            if (obj.is_string() || obj.is_map() || obj.is_list()) {
                if (auto r = call_method(ctx, obj, ga->attr, a)) return *r;
            }
            fn = obj.attribute(ga->attr);
            require_defined(fn);
            if (!fn.is_callable()) throw TypeError("'" + fn.type_name() + "' object is not callable");
            return fn.as_callable()(a);
        }
        fn = callee->eval(ctx);
        require_defined(fn);
        if (!fn.is_callable()) throw TypeError("'" + fn.type_name() + "' object is not callable");
        return fn.as_callable()(args.eval(ctx));
    }
    void names(std::vector<std::string>& out) const override {
        callee->names(out);
        args.names(out);
    }
};

struct FilterExpr : Expr {
    ExprPtr value;
    std::string name;
    CallArgExprs args;
    Value eval(RenderCtx& ctx) const override {
        Value v = value->eval(ctx);
        return apply_filter(ctx, name, v, args.eval(ctx));
    }
    void names(std::vector<std::string>& out) const override {
        value->names(out);
        args.names(out);
    }
};

struct TestExpr : Expr {
    ExprPtr value;
    std::string name;
    CallArgExprs args;
    bool negated = false;
    Value eval(RenderCtx& ctx) const override {
        bool r = apply_test(ctx, name, value->eval(ctx), args.eval(ctx));
        return Value(negated ? !r : r);
    }
    void names(std::vector<std::string>& out) const override {
        value->names(out);
        args.names(out);
    }
};

struct Unary : Expr {
    char op;  // '-', '+', '!'
    ExprPtr operand;
    Value eval(RenderCtx& ctx) const override {
        Value v = operand->eval(ctx);
        if (op == '!') return Value(!v.truthy());
        require_defined(v);
        if (!v.is_number()) throw TypeError(std::string("bad operand type for unary ") + op + ": '" + v.type_name() + "'");
        if (op == '+') return v.is_float() ? v : Value(static_cast<long long>(v.as_int()));
        if (v.is_float()) return Value(-v.as_float());
        if (v.as_int() == INT64_MIN) throw TypeError("integer overflow");
        return Value(static_cast<long long>(-v.as_int()));
    }
    void names(std::vector<std::string>& out) const override { operand->names(out); }
};

Value binary_op(const std::string& op, const Value& l, const Value& r) {
    if (op == "~") return Value(l.str() + r.str());
    require_defined(l);
    require_defined(r);
    auto unsupported = [&]() -> Value {
        throw TypeError("unsupported operand type(s) for " + op + ": '" + l.type_name() + "' and '" + r.type_name() + "'");
    };
    bool nums = l.is_number() && r.is_number();
    bool ints = nums && !l.is_float() && !r.is_float();
    std::int64_t res = 0;
    if (op == "+") {
        if (ints) {
            bool overflow = __builtin_add_overflow(l.as_int(), r.as_int(), &res);
            return Value(static_cast<long long>(checked(overflow, res)));
        }
        if (nums) return Value(l.as_float() + r.as_float());
        if (l.is_string() && r.is_string()) return Value(l.as_string() + r.as_string());
        if (l.is_string() || r.is_string())
            throw TypeError("can only concatenate str (not \"" + (l.is_string() ? r : l).type_name() + "\") to str");
        if (l.is_list() && r.is_list() && l.is_tuple() == r.is_tuple()) {
            Value::List out = l.as_list();
            out.insert(out.end(), r.as_list().begin(), r.as_list().end());
            return Value(std::move(out), l.is_tuple());
        }
        return unsupported();
    }
    if (op == "-") {
        if (ints) {
            bool overflow = __builtin_sub_overflow(l.as_int(), r.as_int(), &res);
            return Value(static_cast<long long>(checked(overflow, res)));
        }
        if (nums) return Value(l.as_float() - r.as_float());
        return unsupported();
    }
    if (op == "*") {
        if (ints) {
            bool overflow = __builtin_mul_overflow(l.as_int(), r.as_int(), &res);
            return Value(static_cast<long long>(checked(overflow, res)));
        }
        if (nums) return Value(l.as_float() * r.as_float());
        const Value* seq = (l.is_string() || l.is_list()) ? &l : (r.is_string() || r.is_list()) ? &r : nullptr;
        const Value* count = seq == &l ? &r : &l;
        if (seq && (count->is_int() || count->is_bool())) {
            auto n = std::max<std::int64_t>(0, count->as_int());
            if (n * std::max<std::int64_t>(1, length_of(*seq)) > 100'000'000) throw TypeError("repeated sequence too large");
            if (seq->is_string()) {
                std::string out;
                for (std::int64_t i = 0; i < n; ++i) out += seq->as_string();
                return Value(out);
            }
            Value::List out;
            for (std::int64_t i = 0; i < n; ++i) out.insert(out.end(), seq->as_list().begin(), seq->as_list().end());
            return Value(std::move(out), seq->is_tuple());
        }
        return unsupported();
    }
    if (op == "/") {
        if (!nums) return unsupported();
        if (r.as_float() == 0) throw TypeError("division by zero");
        return Value(l.as_float() / r.as_float());
    }
    if (op == "//") {
        if (!nums) return unsupported();
        if (ints) {
            auto a = l.as_int(), b = r.as_int();
            if (b == 0) throw TypeError("integer division or modulo by zero");
            auto q = a / b;
            if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
            return Value(static_cast<long long>(q));
        }
        if (r.as_float() == 0) throw TypeError("float floor division by zero");
        return Value(std::floor(l.as_float() / r.as_float()));
    }
    if (op == "%") {
        if (l.is_string()) return python_format(l.as_string(), r);
        if (!nums) return unsupported();
        if (ints) {
            auto a = l.as_int(), b = r.as_int();
            if (b == 0) throw TypeError("integer division or modulo by zero");
            auto m = a % b;
            if (m != 0 && ((m < 0) != (b < 0))) m += b;
            return Value(static_cast<long long>(m));
        }
        if (r.as_float() == 0) throw TypeError("float modulo");
        return Value(py_fmod(l.as_float(), r.as_float()));
    }
    if (op == "**") {
        if (!nums) return unsupported();
        if (ints && r.as_int() >= 0) {
            std::int64_t acc = 1, base = l.as_int();
            for (std::int64_t i = 0; i < r.as_int(); ++i) {
                if (__builtin_mul_overflow(acc, base, &acc)) throw TypeError("integer overflow");
                if (acc == 0 || acc == 1) break;
            }
            return Value(static_cast<long long>(acc));
        }
        return Value(std::pow(l.as_float(), r.as_float()));
    }
    return unsupported();
}

struct Binary : Expr {
    std::string op;
    ExprPtr left, right;
    Value eval(RenderCtx& ctx) const override { return binary_op(op, left->eval(ctx), right->eval(ctx)); }
    void names(std::vector<std::string>& out) const override {
        left->names(out);
        right->names(out);
    }
};

struct Logic : Expr {
    bool is_and;
    ExprPtr left, right;
    Value eval(RenderCtx& ctx) const override {
        Value l = left->eval(ctx);
        if (is_and ? !l.truthy() : l.truthy()) return l;
        return right->eval(ctx);
    }
    void names(std::vector<std::string>& out) const override {
        left->names(out);
        right->names(out);
    }
};

struct Compare : Expr {
    ExprPtr first;
    std::vector<std::pair<std::string, ExprPtr>> ops;
    Value eval(RenderCtx& ctx) const override {
        Value left = first->eval(ctx);
        for (auto& [op, e] : ops) {
            Value right = e->eval(ctx);
            bool ok;
            if (op == "==") ok = left == right;
            else if (op == "!=") ok = !(left == right);
            else if (op == "in") ok = contains(right, left);
            else if (op == "notin") ok = !contains(right, left);
            else {
                int c = compare_values(left, right, op.c_str());
                ok = op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
            }
            if (!ok) return Value(false);
            left = std::move(right);
        }
        return Value(true);
    }
    void names(std::vector<std::string>& out) const override {
        first->names(out);
        for (auto& op : ops) op.second->names(out);
    }
};

struct CondExpr : Expr {
    ExprPtr test, then, otherwise;
    Value eval(RenderCtx& ctx) const override {
        if (test->eval(ctx).truthy()) return then->eval(ctx);
        if (otherwise) return otherwise->eval(ctx);
        return Value::undefined("the inline if-expression on line " + std::to_string(lineno) +
                                " evaluated to false and no else section was defined.");
    }
    void names(std::vector<std::string>& out) const override {
        test->names(out);
        then->names(out);
        if (otherwise) otherwise->names(out);
    }
};

// ---- statements ---------------------------------------------------------------------------------

struct DataStmt : Stmt {
    std::string text;
    void render(RenderCtx&, std::string& out) const override { out += text; }
};

struct PrintStmt : Stmt {
    ExprPtr expr;
    void render(RenderCtx& ctx, std::string& out) const override { out += expr->eval(ctx).str(); }
};

struct IfStmt : Stmt {
    std::vector<std::pair<ExprPtr, Body>> branches;
    Body otherwise;
    void render(RenderCtx& ctx, std::string& out) const override {
        for (auto& [test, body] : branches) {
            ctx.lineno = test->lineno;
            if (test->eval(ctx).truthy()) {
                render_body(body, ctx, out);
                return;
            }
        }
        render_body(otherwise, ctx, out);
    }
};

// An assignment target: a name, a tuple of names, or an attribute of a namespace.
struct Target {
    std::vector<std::string> names;  // one name, or several for unpacking
    bool unpack = false;
    std::string ns_attr;             // set when the target is names[0].ns_attr
};

class NamespaceObject : public Object {
public:
    explicit NamespaceObject(Map attrs) : attrs_(std::move(attrs)) {}
    Value attribute(std::string_view name) const override {
        if (auto* v = attrs_.find(name)) return *v;
        return Value::undefined(std::string(name));
    }
    std::string str() const override { return "<Namespace " + Value(attrs_).repr() + ">"; }
    void set(const std::string& name, Value v) const { attrs_.set(name, std::move(v)); }

private:
    mutable Map attrs_;  // a namespace is the one mutable value, by design of the language
};

void assign(RenderCtx& ctx, const Target& target, const Value& value) {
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
    auto items = iterate(value);
    if (items.size() != target.names.size())
        throw TypeError(items.size() < target.names.size()
                            ? "not enough values to unpack (expected " + std::to_string(target.names.size()) + ", got " +
                                  std::to_string(items.size()) + ")"
                            : "too many values to unpack (expected " + std::to_string(target.names.size()) + ")");
    for (std::size_t i = 0; i < items.size(); ++i) ctx.frame->vars[target.names[i]] = items[i];
}

struct SetStmt : Stmt {
    Target target;
    ExprPtr expr;  // or the block body
    Body body;
    std::vector<std::string> body_undefined;
    void render(RenderCtx& ctx, std::string&) const override {
        if (expr) {
            assign(ctx, target, expr->eval(ctx));
        } else {
            // The block's body is a scope of its own.
            std::string captured;
            Frame* outer = ctx.frame;
            Frame f{{}, outer};
            for (auto& n : body_undefined) f.vars[n] = Value::undefined(n);
            ctx.frame = &f;
            try {
                render_body(body, ctx, captured);
            } catch (...) {
                ctx.frame = outer;
                throw;
            }
            ctx.frame = outer;
            assign(ctx, target, Value(captured));
        }
    }
};

class LoopObject : public Object {
public:
    // Shares the items: a loop object may outlive its loop (kept in a namespace, say).
    LoopObject(std::shared_ptr<const std::vector<Value>> items, std::size_t index)
        : items_(std::move(items)), index_(index) {}
    Value attribute(std::string_view name) const override {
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
        if (name == "previtem") return i > 0 ? (*items_)[index_ - 1] : Value::undefined("there is no previous item");
        if (name == "nextitem") return i + 1 < n ? (*items_)[index_ + 1] : Value::undefined("there is no next item");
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

struct ForStmt : Stmt {
    Target target;
    ExprPtr iter;
    ExprPtr filter;
    Body body, otherwise;
    // Names a scope sets before reading them: undefined there until set (see analyze_scopes).
    std::vector<std::string> body_undefined, else_undefined;
    void render(RenderCtx& ctx, std::string& out) const override {
        std::vector<Value> items = iterate(iter->eval(ctx));
        Frame* outer = ctx.frame;
        if (filter) {
            std::vector<Value> kept;
            for (auto& item : items) {
                Frame f{{}, outer};
                ctx.frame = &f;
                assign(ctx, target, item);
                bool keep = filter->eval(ctx).truthy();
                ctx.frame = outer;
                if (keep) kept.push_back(item);
            }
            items = std::move(kept);
        }
        auto shared_items = std::make_shared<const std::vector<Value>>(std::move(items));
        const std::vector<Value>& all = *shared_items;
        for (std::size_t i = 0; i < all.size(); ++i) {
            // Each iteration sees the enclosing scope; what it sets stays inside the iteration.
            Frame f{{}, outer};
            for (auto& n : body_undefined) f.vars[n] = Value::undefined(n);
            ctx.frame = &f;
            try {
                f.vars["loop"] = Value::object(std::make_shared<LoopObject>(shared_items, i));
                ctx.lineno = lineno;
                assign(ctx, target, all[i]);
                render_body(body, ctx, out);
            } catch (...) {
                ctx.frame = outer;
                throw;
            }
            ctx.frame = outer;
        }
        if (all.empty() && !otherwise.empty()) {
            Frame f{{}, outer};
            for (auto& n : else_undefined) f.vars[n] = Value::undefined(n);
            ctx.frame = &f;
            try {
                render_body(otherwise, ctx, out);
            } catch (...) {
                ctx.frame = outer;
                throw;
            }
            ctx.frame = outer;
        }
    }
};

// ---- scopes -------------------------------------------------------------------------------------
//
// The reference language decides per scope (the template's top level, a loop body, a loop's else, a
// set block) how a variable that the scope sets starts out, from the order in which the scope itself
// reads and sets it: read first, it starts as the value outside; set first, it starts as the value of
// an enclosing scope that uses the name, or else as undefined - even for a loop nested before the
// set. A name set in only some branches of an if starts as the value outside. The analysis below
// follows those rules so that the same template gives the same text.

enum class Decl { Resolve, Alias, Undefined, Param };

struct Symbols {
    const Symbols* parent = nullptr;
    std::map<std::string, Decl> refs;
    std::set<std::string> stores;

    bool find_ref(const std::string& n) const {
        for (const Symbols* s = this; s; s = s->parent)
            if (s->refs.count(n)) return true;
        return false;
    }
    void load(const std::string& n) {
        if (!find_ref(n)) refs[n] = Decl::Resolve;
    }
    void store(const std::string& n) {
        stores.insert(n);
        if (!refs.count(n)) refs[n] = (parent && parent->find_ref(n)) ? Decl::Alias : Decl::Undefined;
    }
    void param(const std::string& n) {
        stores.insert(n);
        refs[n] = Decl::Param;
    }
    void branch_update(const std::vector<Symbols>& branches) {
        std::map<std::string, std::size_t> counts;
        for (auto& b : branches)
            for (auto& t : b.stores)
                if (!stores.count(t)) ++counts[t];
        for (auto& b : branches) {
            for (auto& [k, v] : b.refs) refs[k] = v;
            stores.insert(b.stores.begin(), b.stores.end());
        }
        for (auto& [name, count] : counts) {
            if (count == branches.size()) continue;
            refs[name] = (parent && parent->find_ref(name)) ? Decl::Alias : Decl::Resolve;
        }
    }
    std::vector<std::string> undefined_names() const {
        std::vector<std::string> out;
        for (auto& n : stores)
            if (refs.at(n) == Decl::Undefined) out.push_back(n);
        return out;
    }
};

void load_names(const Expr& e, Symbols& s) {
    std::vector<std::string> names;
    e.names(names);
    for (auto& n : names) s.load(n);
}

void visit_body(const Body& body, Symbols& s, std::vector<Stmt*>& children);

void visit_if_branch(const Expr& test, const Body& body, Symbols& s, std::vector<Stmt*>& children) {
    load_names(test, s);
    Symbols b = s;
    visit_body(body, b, children);
    s.branch_update({b, s, s});
}

void visit_body(const Body& body, Symbols& s, std::vector<Stmt*>& children) {
    for (auto& stmt : body) {
        if (auto* p = dynamic_cast<const PrintStmt*>(stmt.get())) {
            load_names(*p->expr, s);
        } else if (auto* i = dynamic_cast<const IfStmt*>(stmt.get())) {
            load_names(*i->branches[0].first, s);
            Symbols first = s, elifs = s, otherwise = s;
            visit_body(i->branches[0].second, first, children);
            for (std::size_t k = 1; k < i->branches.size(); ++k)
                visit_if_branch(*i->branches[k].first, i->branches[k].second, elifs, children);
            visit_body(i->otherwise, otherwise, children);
            s.branch_update({first, elifs, otherwise});
        } else if (auto* st = dynamic_cast<SetStmt*>(stmt.get())) {
            if (st->expr) load_names(*st->expr, s);
            if (!st->target.ns_attr.empty()) s.load(st->target.names[0]);
            else
                for (auto& n : st->target.names) s.store(n);
            if (!st->expr) children.push_back(st);
        } else if (auto* f = dynamic_cast<ForStmt*>(stmt.get())) {
            load_names(*f->iter, s);
            children.push_back(f);
        }
    }
}

// Analyses one scope, then the scopes nested in it (which see the finished enclosing scope).
std::vector<std::string> analyze_scope(const Body& body, const Symbols* parent, const std::vector<std::string>& params);

void analyze_children(const std::vector<Stmt*>& children, const Symbols& s) {
    for (auto* child : children) {
        if (auto* f = dynamic_cast<ForStmt*>(child)) {
            std::vector<std::string> params = f->target.names;
            params.emplace_back("loop");
            f->body_undefined = analyze_scope(f->body, &s, params);
            f->else_undefined = analyze_scope(f->otherwise, &s, {});
        } else if (auto* st = dynamic_cast<SetStmt*>(child)) {
            st->body_undefined = analyze_scope(st->body, &s, {});
        }
    }
}

std::vector<std::string> analyze_scope(const Body& body, const Symbols* parent, const std::vector<std::string>& params) {
    Symbols s;
    s.parent = parent;
    for (auto& p : params) s.param(p);
    std::vector<Stmt*> children;
    visit_body(body, s, children);
    analyze_children(children, s);
    return s.undefined_names();
}

// ---- parser -------------------------------------------------------------------------------------

class Parser {
public:
    Parser(std::vector<Token> tokens, std::string name, const Environment& env)
        : toks_(std::move(tokens)), name_(std::move(name)), env_(env) {}

    std::shared_ptr<TemplateImpl> run() {
        auto impl = std::make_shared<TemplateImpl>();
        impl->name = name_;
        impl->body = subparse({});
        if (cur().type != Tok::Eof) fail("unexpected token");
        impl->undefined_at_entry = analyze_scope(impl->body, nullptr, {});
        return impl;
    }

private:
    const Token& cur() const { return toks_[i_]; }
    const Token& look() const { return toks_[std::min(i_ + 1, toks_.size() - 1)]; }
    Token next() { return toks_[i_ < toks_.size() - 1 ? i_++ : i_]; }

    [[noreturn]] void fail(const std::string& msg, int lineno = 0) {
        throw TemplateSyntaxError(msg, name_, lineno ? lineno : cur().lineno);
    }

    static std::string describe(const Token& t) {
        switch (t.type) {
            case Tok::Eof: return "end of template";
            case Tok::BlockEnd: return "end of statement block";
            case Tok::VariableEnd: return "end of print statement";
            case Tok::BlockBegin: return "begin of statement block";
            case Tok::VariableBegin: return "begin of print statement";
            case Tok::Data: return "template data / text";
            default: return t.value;
        }
    }

    bool is_op(const char* op) const { return cur().type == Tok::Operator && cur().value == op; }
    bool is_name(const char* n) const { return cur().type == Tok::Name && cur().value == n; }
    bool skip_op(const char* op) {
        if (!is_op(op)) return false;
        next();
        return true;
    }
    bool skip_name(const char* n) {
        if (!is_name(n)) return false;
        next();
        return true;
    }
    void expect_op(const char* op) {
        if (!skip_op(op)) fail(std::string("expected token '") + op + "', got '" + describe(cur()) + "'");
    }
    void expect_block_end() {
        if (cur().type != Tok::BlockEnd) fail("expected token 'end of statement block', got '" + describe(cur()) + "'");
        next();
    }
    std::string expect_name() {
        if (cur().type != Tok::Name) fail("expected token 'name', got '" + describe(cur()) + "'");
        return next().value;
    }

    template <class T>
    std::unique_ptr<T> node(int lineno) {
        auto n = std::make_unique<T>();
        n->lineno = lineno;
        return n;
    }

    // Statements until a block tag whose name is one of `end_tokens` (left as the current token).
    Body subparse(const std::vector<std::string>& end_tokens, const char* innermost = nullptr) {
        Body body;
        while (true) {
            const Token& t = cur();
            if (t.type == Tok::Eof) {
                if (!end_tokens.empty()) {
                    std::string looking;
                    for (std::size_t k = 0; k < end_tokens.size(); ++k)
                        looking += (k ? " or '" : "'") + end_tokens[k] + "'";
                    fail("Unexpected end of template. Jinja was looking for the following tags: " + looking +
                         ". The innermost block that needs to be closed is '" + innermost + "'.");
                }
                return body;
            }
            if (t.type == Tok::Data) {
                auto d = node<DataStmt>(t.lineno);
                d->text = t.value;
                body.push_back(std::move(d));
                next();
            } else if (t.type == Tok::VariableBegin) {
                next();
                auto p = node<PrintStmt>(cur().lineno);
                p->expr = parse_tuple(true, false);
                if (cur().type != Tok::VariableEnd) fail("expected token 'end of print statement', got '" + describe(cur()) + "'");
                next();
                body.push_back(std::move(p));
            } else if (t.type == Tok::BlockBegin) {
                next();
                if (cur().type == Tok::Name &&
                    std::find(end_tokens.begin(), end_tokens.end(), cur().value) != end_tokens.end())
                    return body;
                body.push_back(parse_statement());
            } else {
                fail("unexpected token");
            }
        }
    }

    StmtPtr parse_statement() {
        if (cur().type != Tok::Name) fail("tag name expected");
        const std::string tag = cur().value;
        if (tag == "if") return parse_if();
        if (tag == "for") return parse_for();
        if (tag == "set") return parse_set();
        fail("Encountered unknown tag '" + tag + "'.");
    }

    StmtPtr parse_if() {
        auto stmt = node<IfStmt>(cur().lineno);
        next();
        while (true) {
            ExprPtr test = parse_tuple(false, false);
            expect_block_end();
            Body body = subparse({"elif", "else", "endif"}, "if");
            stmt->branches.emplace_back(std::move(test), std::move(body));
            std::string tok = next().value;
            if (tok == "elif") continue;
            if (tok == "else") {
                expect_block_end();
                stmt->otherwise = subparse({"endif"}, "if");
                next();
            }
            expect_block_end();
            return stmt;
        }
    }

    Target parse_target(bool with_namespace) {
        Target t;
        if (with_namespace && cur().type == Tok::Name && look().type == Tok::Operator && look().value == ".") {
            t.names.push_back(next().value);
            next();
            t.ns_attr = expect_name();
            return t;
        }
        bool paren = skip_op("(");
        while (true) {
            if (cur().type != Tok::Name) fail("can't assign to '" + describe(cur()) + "'");
            t.names.push_back(next().value);
            if (!skip_op(",")) break;
            t.unpack = true;
            if (cur().type != Tok::Name) break;
        }
        if (paren) {
            expect_op(")");
            t.unpack = true;
        }
        for (auto& n : t.names)
            if (n == "true" || n == "false" || n == "none" || n == "True" || n == "False" || n == "None")
                fail("can't assign to '" + n + "'");
        return t;
    }

    StmtPtr parse_for() {
        auto stmt = node<ForStmt>(cur().lineno);
        next();
        stmt->target = parse_target(false);
        if (!skip_name("in")) fail("expected token 'in', got '" + describe(cur()) + "'");
        stmt->iter = parse_tuple(false, false, {"recursive"});
        if (skip_name("if")) stmt->filter = parse_expression(true);
        if (is_name("recursive")) fail("recursive loops are not supported");
        expect_block_end();
        stmt->body = subparse({"endfor", "else"}, "for");
        if (next().value == "else") {
            expect_block_end();
            stmt->otherwise = subparse({"endfor"}, "for");
            next();
        }
        expect_block_end();
        return stmt;
    }

    StmtPtr parse_set() {
        auto stmt = node<SetStmt>(cur().lineno);
        next();
        stmt->target = parse_target(true);
        if (skip_op("=")) {
            stmt->expr = parse_tuple(true, false);
            expect_block_end();
            return stmt;
        }
        if (stmt->target.unpack || !stmt->target.ns_attr.empty()) fail("expected token '=', got '" + describe(cur()) + "'");
        expect_block_end();
        stmt->body = subparse({"endset"}, "set");
        next();
        expect_block_end();
        return stmt;
    }

    // ---- expressions ----

    bool tuple_end(const std::vector<std::string>& extra) const {
        if (cur().type == Tok::VariableEnd || cur().type == Tok::BlockEnd || cur().type == Tok::Eof) return true;
        if (is_op(")")) return true;
        if (cur().type == Tok::Name)
            return std::find(extra.begin(), extra.end(), cur().value) != extra.end();
        return false;
    }

    ExprPtr parse_tuple(bool with_condexpr, bool explicit_parentheses, const std::vector<std::string>& extra = {}) {
        int lineno = cur().lineno;
        std::vector<ExprPtr> args;
        bool is_tuple = false;
        while (true) {
            if (!args.empty()) expect_op(",");
            if (tuple_end(extra)) break;
            args.push_back(parse_expression(with_condexpr));
            if (is_op(",")) is_tuple = true;
            else break;
        }
        if (!is_tuple) {
            if (!args.empty()) return std::move(args[0]);
            if (!explicit_parentheses) fail("Expected an expression, got '" + describe(cur()) + "'");
        }
        auto t = node<ListLit>(lineno);
        t->items = std::move(args);
        t->tuple = true;
        return t;
    }

    ExprPtr parse_expression(bool with_condexpr) { return with_condexpr ? parse_condexpr() : parse_or(); }

    ExprPtr parse_condexpr() {
        int lineno = cur().lineno;
        ExprPtr expr1 = parse_or();
        while (skip_name("if")) {
            ExprPtr expr2 = parse_or();
            ExprPtr expr3;
            if (skip_name("else")) expr3 = parse_condexpr();
            auto c = node<CondExpr>(lineno);
            c->test = std::move(expr2);
            c->then = std::move(expr1);
            c->otherwise = std::move(expr3);
            expr1 = std::move(c);
        }
        return expr1;
    }

    ExprPtr parse_or() {
        ExprPtr left = parse_and();
        while (is_name("or")) {
            int lineno = next().lineno;
            auto n = node<Logic>(lineno);
            n->is_and = false;
            n->left = std::move(left);
            n->right = parse_and();
            left = std::move(n);
        }
        return left;
    }

    ExprPtr parse_and() {
        ExprPtr left = parse_not();
        while (is_name("and")) {
            int lineno = next().lineno;
            auto n = node<Logic>(lineno);
            n->is_and = true;
            n->left = std::move(left);
            n->right = parse_not();
            left = std::move(n);
        }
        return left;
    }

    ExprPtr parse_not() {
        if (is_name("not")) {
            int lineno = next().lineno;
            auto n = node<Unary>(lineno);
            n->op = '!';
            n->operand = parse_not();
            return n;
        }
        return parse_compare();
    }

    ExprPtr parse_compare() {
        int lineno = cur().lineno;
        ExprPtr expr = parse_math1();
        std::vector<std::pair<std::string, ExprPtr>> ops;
        while (true) {
            if (cur().type == Tok::Operator &&
                (cur().value == "==" || cur().value == "!=" || cur().value == "<" || cur().value == "<=" ||
                 cur().value == ">" || cur().value == ">=")) {
                std::string op = next().value;
                ops.emplace_back(op, parse_math1());
            } else if (skip_name("in")) {
                ops.emplace_back("in", parse_math1());
            } else if (is_name("not") && look().type == Tok::Name && look().value == "in") {
                next();
                next();
                ops.emplace_back("notin", parse_math1());
            } else break;
        }
        if (ops.empty()) return expr;
        auto c = node<Compare>(lineno);
        c->first = std::move(expr);
        c->ops = std::move(ops);
        return c;
    }

    ExprPtr binary(std::string op, ExprPtr l, ExprPtr r, int lineno) {
        auto b = node<Binary>(lineno);
        b->op = std::move(op);
        b->left = std::move(l);
        b->right = std::move(r);
        return b;
    }

    ExprPtr parse_math1() {
        ExprPtr left = parse_concat();
        while (is_op("+") || is_op("-")) {
            Token t = next();
            left = binary(t.value, std::move(left), parse_concat(), t.lineno);
        }
        return left;
    }

    ExprPtr parse_concat() {
        ExprPtr left = parse_math2();
        while (is_op("~")) {
            Token t = next();
            left = binary("~", std::move(left), parse_math2(), t.lineno);
        }
        return left;
    }

    ExprPtr parse_math2() {
        ExprPtr left = parse_pow();
        while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
            Token t = next();
            left = binary(t.value, std::move(left), parse_pow(), t.lineno);
        }
        return left;
    }

    ExprPtr parse_pow() {
        ExprPtr left = parse_unary(true);
        while (is_op("**")) {
            Token t = next();
            left = binary("**", std::move(left), parse_unary(true), t.lineno);
        }
        return left;
    }

    ExprPtr parse_unary(bool with_filter) {
        int lineno = cur().lineno;
        ExprPtr n;
        if (is_op("-") || is_op("+")) {
            char op = next().value[0];
            auto u = node<Unary>(lineno);
            u->op = op;
            u->operand = parse_unary(false);
            n = std::move(u);
        } else {
            n = parse_primary();
        }
        n = parse_postfix(std::move(n));
        if (with_filter) n = parse_filter_expr(std::move(n));
        return n;
    }

    ExprPtr constant(Value v, int lineno) {
        auto c = node<Const>(lineno);
        c->value = std::move(v);
        return c;
    }

    ExprPtr parse_primary() {
        const Token t = cur();
        if (t.type == Tok::Name) {
            next();
            if (t.value == "true" || t.value == "True") return constant(Value(true), t.lineno);
            if (t.value == "false" || t.value == "False") return constant(Value(false), t.lineno);
            if (t.value == "none" || t.value == "None") return constant(Value(), t.lineno);
            auto n = node<Name>(t.lineno);
            n->name = t.value;
            return n;
        }
        if (t.type == Tok::String) {
            std::string s;
            while (cur().type == Tok::String) s += next().value;
            return constant(Value(s), t.lineno);
        }
        if (t.type == Tok::Integer) {
            next();
            try {
                return constant(Value(std::stoll(t.value)), t.lineno);
            } catch (const std::out_of_range&) {
                fail("integer literal too large");
            }
        }
        if (t.type == Tok::Float) {
            next();
            return constant(Value(std::strtod(t.value.c_str(), nullptr)), t.lineno);
        }
        if (skip_op("(")) {
            ExprPtr e = parse_tuple(true, true);
            expect_op(")");
            return e;
        }
        if (skip_op("[")) {
            auto l = node<ListLit>(t.lineno);
            while (!is_op("]")) {
                if (!l->items.empty()) expect_op(",");
                if (is_op("]")) break;
                l->items.push_back(parse_expression(true));
            }
            expect_op("]");
            return l;
        }
        if (skip_op("{")) {
            auto d = node<DictLit>(t.lineno);
            while (!is_op("}")) {
                if (!d->items.empty()) expect_op(",");
                if (is_op("}")) break;
                ExprPtr key = parse_expression(true);
                expect_op(":");
                d->items.emplace_back(std::move(key), parse_expression(true));
            }
            expect_op("}");
            return d;
        }
        fail("unexpected '" + describe(t) + "'");
    }

    ExprPtr parse_postfix(ExprPtr n) {
        while (true) {
            if (is_op(".") || is_op("[")) n = parse_subscript(std::move(n));
            else if (is_op("(")) n = parse_call(std::move(n));
            else return n;
        }
    }

    ExprPtr parse_filter_expr(ExprPtr n) {
        while (true) {
            if (is_op("|")) n = parse_filter(std::move(n));
            else if (is_name("is")) n = parse_test(std::move(n));
            else if (is_op("(")) n = parse_call(std::move(n));
            else return n;
        }
    }

    ExprPtr parse_subscript(ExprPtr n) {
        Token t = next();
        if (t.value == ".") {
            const Token a = cur();
            if (a.type == Tok::Name) {
                next();
                auto g = node<Getattr>(t.lineno);
                g->obj = std::move(n);
                g->attr = a.value;
                return g;
            }
            if (a.type == Tok::Integer) {
                next();
                auto g = node<Getitem>(t.lineno);
                g->obj = std::move(n);
                g->key = constant(Value(std::stoll(a.value)), a.lineno);
                return g;
            }
            fail("expected name or number");
        }
        auto g = node<Getitem>(t.lineno);
        g->obj = std::move(n);
        std::vector<ExprPtr> keys;
        bool slice = false;
        while (!is_op("]")) {
            if (!keys.empty() || slice) expect_op(",");
            if (is_op(":") || true) {
                // A subscript or a slice [start:stop:step].
                ExprPtr first;
                if (!is_op(":")) {
                    first = parse_expression(true);
                    if (!is_op(":")) {
                        keys.push_back(std::move(first));
                        continue;
                    }
                }
                next();  // ':'
                slice = true;
                g->start = std::move(first);
                if (!is_op("]") && !is_op(",") && !is_op(":")) g->stop = parse_expression(true);
                if (skip_op(":"))
                    if (!is_op("]") && !is_op(",")) g->step = parse_expression(true);
            }
        }
        expect_op("]");
        if (slice) {
            if (!keys.empty()) fail("multi-dimensional subscripts are not supported");
            g->is_slice = true;
            return g;
        }
        if (keys.empty()) fail("expected an expression in subscript");
        if (keys.size() == 1) g->key = std::move(keys[0]);
        else {
            auto tup = node<ListLit>(t.lineno);
            tup->items = std::move(keys);
            tup->tuple = true;
            g->key = std::move(tup);
        }
        return g;
    }

    CallArgExprs parse_call_args() {
        expect_op("(");
        CallArgExprs a;
        bool first = true;
        while (!is_op(")")) {
            if (!first) expect_op(",");
            first = false;
            if (is_op(")")) break;
            if (cur().type == Tok::Name && look().type == Tok::Operator && look().value == "=") {
                std::string key = next().value;
                next();
                a.kwargs.emplace_back(key, parse_expression(true));
            } else {
                if (!a.kwargs.empty()) fail("Invalid argument syntax");
                a.args.push_back(parse_expression(true));
            }
        }
        expect_op(")");
        return a;
    }

    ExprPtr parse_call(ExprPtr n) {
        int lineno = cur().lineno;
        auto c = node<Call>(lineno);
        c->callee = std::move(n);
        c->args = parse_call_args();
        return c;
    }

    std::string dotted_name() {
        std::string name = expect_name();
        while (is_op(".")) {
            next();
            name += "." + expect_name();
        }
        return name;
    }

    ExprPtr parse_filter(ExprPtr n) {
        int lineno = next().lineno;  // '|'
        auto f = node<FilterExpr>(lineno);
        f->name = dotted_name();
        if (!env_.find_filter(f->name) && !find_builtin_filter(f->name))
            fail("No filter named '" + f->name + "'.", lineno);
        f->value = std::move(n);
        if (is_op("(")) f->args = parse_call_args();
        return f;
    }

    ExprPtr parse_test(ExprPtr n) {
        int lineno = next().lineno;  // 'is'
        auto t = node<TestExpr>(lineno);
        t->negated = skip_name("not");
        t->name = dotted_name();
        if (!find_builtin_test(t->name)) fail("No test named '" + t->name + "'.", lineno);
        t->value = std::move(n);
        if (is_op("(")) {
            t->args = parse_call_args();
        } else if ((cur().type == Tok::Name || cur().type == Tok::String || cur().type == Tok::Integer ||
                    cur().type == Tok::Float || is_op("[") || is_op("{")) &&
                   !is_name("else") && !is_name("or") && !is_name("and")) {
            if (is_name("is")) fail("You cannot chain multiple tests with is");
            ExprPtr arg = parse_postfix(parse_primary());
            t->args.args.push_back(std::move(arg));
        }
        return t;
    }

    std::vector<Token> toks_;
    std::size_t i_ = 0;
    std::string name_;
    const Environment& env_;
};

}  // namespace

std::shared_ptr<TemplateImpl> parse(std::vector<Token> tokens, std::string name, const Environment& env) {
    return Parser(std::move(tokens), std::move(name), env).run();
}

Value make_namespace(const CallArgs& a) {
    Map attrs;
    for (auto& arg : a.args)
        if (arg.is_map())
            for (auto& [k, v] : arg.as_map()) attrs.set(k, v);
    for (auto& [k, v] : a.kwargs) attrs.set(k, v);
    return Value::object(std::make_shared<NamespaceObject>(std::move(attrs)));
}

}  // namespace taloran::jinja::detail
