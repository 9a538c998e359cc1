/*
 * Implements Value and its helpers: text conversion, attribute and item access, equality, call
 * arguments and JSON. Containers, strings, objects, callables and undefined names are held through
 * shared pointers to const data, and scalars are held directly. Every recursive walk over
 * containers (repr, equality, JSON output, object text) opens a NestedValue guard, a per-thread
 * depth counter that turns nesting beyond kMaxValueDepth into a TypeError before the stack
 * overflows; the destructor likewise frees deeply nested containers through a per-thread queue
 * instead of recursion. Text forms follow Python conventions: True, False and None, quoted
 * strings, tuples with a trailing comma for one item, and the shortest float digits.
 */
#include "platform/jinja/value.hpp"

#include "platform/runtime/text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace taloran::jinja {

// ---- nesting ------------------------------------------------------------------------------------

namespace {
// The number of NestedValue guards alive on this thread, that is, the current depth of recursive
// walks.
thread_local int nested_values = 0;
// Containers whose last owner went away while another one was being freed on this thread.
thread_local std::vector<std::shared_ptr<const void>>* pending_release = nullptr;
}  // namespace

NestedValue::NestedValue() {
    // The counter is restored before throwing because a constructor that throws never runs its
    // destructor, and the count must stay balanced.
    if (++nested_values > kMaxValueDepth) {
        --nested_values;
        throw TypeError("value nested too deeply (more than " + std::to_string(kMaxValueDepth) + " levels)");
    }
}

NestedValue::~NestedValue() {
    --nested_values;
}

Value::~Value() {
    // A deeply nested value freed one level per call would exhaust the stack: the last owner of a
    // container queues it instead, and the outermost destructor on this thread frees the queue.
    std::shared_ptr<const void> last;
    auto take = [&last](auto& ptr) {
        // A use count of 1 means this Value is the only owner; moving the pointer out lets this
        // destructor decide when the container is freed, while shared containers just drop one
        // count.
        if (ptr && ptr.use_count() == 1) last = std::move(ptr);
    };
    switch (kind_) {
        case Kind::List:
            take(std::get<std::shared_ptr<const List>>(data_));
            break;
        case Kind::Map:
            take(std::get<std::shared_ptr<const jinja::Map>>(data_));
            break;
        case Kind::Object:
            take(std::get<std::shared_ptr<const Object>>(data_));
            break;
        default:
            // Other kinds are released by normal member destruction.
            return;
    }
    if (!last) return;
    // A drain is already running further up this thread's stack, so the container is queued and
    // the stack grows by only one level per nested container.
    if (pending_release) {
        pending_release->push_back(std::move(last));
        return;
    }
    std::vector<std::shared_ptr<const void>> queue;
    pending_release = &queue;
    // Freeing the container destroys its element Values, and each of them queues its own
    // last-owned container here; a list holding a list holding a list is freed one level per loop
    // turn.
    last.reset();
    while (!queue.empty()) {
        auto next = std::move(queue.back());
        queue.pop_back();
        next.reset();
    }
    // Cleared so that the next last owner on this thread starts a fresh drain.
    pending_release = nullptr;
}

// ---- Map ----------------------------------------------------------------------------------------

Map::Map(std::initializer_list<std::pair<std::string, Value>> items) {
    // A key repeated in the list keeps its first position and its last value.
    for (auto& [k, v] : items) set(k, v);
}

// A linear search keeps keys unique and in insertion order, and replacing a value leaves its
// position unchanged; each call costs time proportional to the map's size.
void Map::set(std::string key, Value value) {
    for (auto& item : items_) {
        if (item.first == key) {
            item.second = std::move(value);
            return;
        }
    }
    items_.emplace_back(std::move(key), std::move(value));
}

const Value* Map::find(std::string_view key) const {
    for (auto& item : items_)
        if (item.first == key) return &item.second;
    return nullptr;
}

// set keeps keys unique, so removing the first match removes the key entirely.
bool Map::erase(std::string_view key) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](auto& item) { return item.first == key; });
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
}

// ---- Object -------------------------------------------------------------------------------------

Value Object::attribute(std::string_view name) const {
    // The default object has no attributes, so every lookup gives an undefined value named after
    // the attribute.
    return Value::undefined(std::string(name));
}

std::string Object::str() const {
    return "<object>";
}

// ---- Value --------------------------------------------------------------------------------------

Value::Value(std::vector<std::string> texts) : Value() {
    // The items are built as string Values and then assigned through the list constructor.
    List items;
    items.reserve(texts.size());
    for (auto& t : texts) items.emplace_back(std::move(t));
    *this = Value(std::move(items));
}

Value Value::undefined(std::string name) {
    Value v;
    // The name is kept so that messages and item lookups can report which variable was missing.
    v.data_ = std::make_shared<const Undef>(Undef{std::move(name)});
    v.kind_ = Kind::Undefined;
    return v;
}

Value Value::object(std::shared_ptr<const Object> obj) {
    // A null pointer gives a default Value instead of an Object value with nothing behind it.
    if (!obj) return Value();
    Value v;
    v.data_ = std::move(obj);
    v.kind_ = Kind::Object;
    return v;
}

Value Value::callable(Function fn, std::string name) {
    Value v;
    v.data_ = std::make_shared<const Callable>(Callable{std::move(fn), std::move(name)});
    v.kind_ = Kind::Callable;
    return v;
}

namespace {
[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
    throw TypeError("expected " + std::string(wanted) + ", got " + v.type_name());
}
}  // namespace

bool Value::as_bool() const {
    if (kind_ != Kind::Bool) wrong_kind(*this, "bool");
    return std::get<bool>(data_);
}

std::int64_t Value::as_int() const {
    // A bool is accepted as an int: True gives 1 and False gives 0.
    if (kind_ == Kind::Bool) return std::get<bool>(data_) ? 1 : 0;
    if (kind_ != Kind::Int) wrong_kind(*this, "int");
    return std::get<std::int64_t>(data_);
}

double Value::as_float() const {
    if (kind_ == Kind::Float) return std::get<double>(data_);
    // Ints and bools widen to double; wrong_kind never returns, so the other kinds end here.
    if (kind_ == Kind::Int || kind_ == Kind::Bool) return static_cast<double>(as_int());
    wrong_kind(*this, "float");
}

const std::string& Value::as_string() const {
    if (kind_ != Kind::String) wrong_kind(*this, "str");
    return *std::get<std::shared_ptr<const std::string>>(data_);
}

const Value::List& Value::as_list() const {
    if (kind_ != Kind::List) wrong_kind(*this, "list");
    return *std::get<std::shared_ptr<const List>>(data_);
}

const Map& Value::as_map() const {
    if (kind_ != Kind::Map) wrong_kind(*this, "dict");
    return *std::get<std::shared_ptr<const jinja::Map>>(data_);
}

const Object& Value::as_object() const {
    // Goes through object_ptr so that the kind is checked before dereferencing.
    return *object_ptr();
}

std::shared_ptr<const Object> Value::object_ptr() const {
    if (kind_ != Kind::Object) wrong_kind(*this, "object");
    return std::get<std::shared_ptr<const Object>>(data_);
}

const Function& Value::as_callable() const {
    if (kind_ != Kind::Callable) wrong_kind(*this, "callable");
    return std::get<std::shared_ptr<const Callable>>(data_)->fn;
}

const std::string& Value::undefined_name() const {
    // A static empty string lets a reference be returned for every other kind.
    static const std::string empty;
    if (kind_ != Kind::Undefined) return empty;
    return std::get<std::shared_ptr<const Undef>>(data_)->name;
}

bool Value::truthy() const {
    switch (kind_) {
        case Kind::Undefined:
        case Kind::None:
            return false;
        case Kind::Bool:
            return std::get<bool>(data_);
        case Kind::Int:
            return std::get<std::int64_t>(data_) != 0;
        case Kind::Float:
            return std::get<double>(data_) != 0.0;
        case Kind::String:
            return !as_string().empty();
        case Kind::List:
            return !as_list().empty();
        case Kind::Map:
            return !as_map().empty();
        case Kind::Object:
            // The object decides its own truth value.
            return as_object().truthy();
        case Kind::Callable:
            return true;
    }
    return false;
}

std::string Value::type_name() const {
    switch (kind_) {
        case Kind::Undefined:
            return "Undefined";
        case Kind::None:
            return "NoneType";
        case Kind::Bool:
            return "bool";
        case Kind::Int:
            return "int";
        case Kind::Float:
            return "float";
        case Kind::String:
            return "str";
        case Kind::List:
            // Lists flagged as tuples report themselves as tuples in messages.
            return tuple_ ? "tuple" : "list";
        case Kind::Map:
            return "dict";
        case Kind::Object:
            return "object";
        case Kind::Callable:
            return "function";
    }
    return "?";
}

std::string float_repr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci looks like "-1.2345e+02": split sign, digits and exponent.
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    auto epos = sci.find('e');
    int exp = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (std::size_t i = 0; i < epos; ++i)
        if (sci[i] != '.') digits += sci[i];
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = negative ? "-" : "";
    // Equivalent to -4 <= exp < 16: 0.0001 prints fixed, while 0.00001 and 1e16 switch to exponent
    // form.
    if (exp >= -5 && exp < 16 && !(exp == -5)) {
        // Fixed notation, always with a fractional part.
        if (exp >= 0) {
            std::string ip = digits.substr(0, std::min<std::size_t>(digits.size(), exp + 1));
            while (static_cast<int>(ip.size()) < exp + 1) ip += '0';
            std::string fp = digits.size() > static_cast<std::size_t>(exp + 1) ? digits.substr(exp + 1) : "0";
            out += ip + "." + fp;
        } else {
            // Zeros are placed before the digits: 0.00012 gives digits "12" and exponent -4, so
            // the result is "0." + "000" + "12".
            out += "0." + std::string(-exp - 1, '0') + digits;
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char e[16];
        // The exponent has a sign and at least two digits, as in "1e-05" or "1.5e+20".
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += e;
    }
    return out;
}

std::string string_repr(std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Single quotes are used unless only single quotes occur, so it's becomes "it's"; when both
    // kinds occur, the single quotes are escaped.
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (unsigned char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += quote;
        } else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    out += quote;
    return out;
}

std::string Value::str() const {
    switch (kind_) {
        case Kind::Undefined:
            // An undefined value prints as the empty text, while repr shows "Undefined".
            return "";
        case Kind::None:
            return "None";
        case Kind::Bool:
            return std::get<bool>(data_) ? "True" : "False";
        case Kind::Int:
            return std::to_string(std::get<std::int64_t>(data_));
        case Kind::Float:
            return float_repr(std::get<double>(data_));
        case Kind::String:
            return as_string();
        case Kind::Object: {
            NestedValue nested;  // an object's text may show the values it holds
            return as_object().str();
        }
        default:
            // Lists, maps and callables print their repr; because repr sends the scalar kinds and
            // objects back to str, the two never call each other in a loop.
            return repr();
    }
}

std::string Value::repr() const {
    switch (kind_) {
        case Kind::String:
            return string_repr(as_string());
        case Kind::List: {
            NestedValue nested;
            const auto& items = as_list();
            std::string out = tuple_ ? "(" : "[";
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) out += ", ";
                out += items[i].repr();
            }
            // A one-item tuple prints as "(1,)".
            if (tuple_ && items.size() == 1) out += ",";
            out += tuple_ ? ")" : "]";
            return out;
        }
        case Kind::Map: {
            NestedValue nested;
            std::string out = "{";
            bool first = true;
            for (auto& [k, v] : as_map()) {
                if (!first) out += ", ";
                first = false;
                // Keys are always shown quoted, because they are strings.
                out += string_repr(k) + ": " + v.repr();
            }
            return out + "}";
        }
        case Kind::Undefined:
            return "Undefined";
        case Kind::Callable:
            return "<function " + std::get<std::shared_ptr<const Callable>>(data_)->name + ">";
        default:
            return str();
    }
}

// On a map an attribute is a key lookup, so x.a and x["a"] find the same entry; every other miss
// gives an undefined value named after the attribute.
Value Value::attribute(std::string_view name) const {
    if (kind_ == Kind::Object) return as_object().attribute(name);
    if (kind_ == Kind::Map) {
        if (auto* v = as_map().find(name)) return *v;
    }
    return Value::undefined(std::string(name));
}

Value Value::item(const Value& key) const {
    switch (kind_) {
        case Kind::List: {
            // Lists accept int or bool keys, and a negative index counts from the end: [a, b,
            // c][-1] gives i = -1 + 3 = 2, so c is returned.
            if (!key.is_int() && !key.is_bool()) break;
            const auto& items = as_list();
            auto i = key.as_int();
            auto n = static_cast<std::int64_t>(items.size());
            if (i < 0) i += n;
            if (i < 0 || i >= n) break;
            return items[static_cast<std::size_t>(i)];
        }
        case Kind::String: {
            // Unlike lists, strings accept only int keys.
            if (!key.is_int()) break;
            // Index by character, not by byte.
            const auto& s = as_string();
            std::vector<std::string_view> chars;
            for (std::size_t p = 0; p < s.size();) {
                std::size_t len = 1;
                auto c = static_cast<unsigned char>(s[p]);
                // The length comes from the lead byte; continuation bytes and ASCII count as one
                // character. For example "añb" splits into "a", "ñ" and "b", so index 1 gives "ñ".
                if (c >= 0xf0)
                    len = 4;
                else if (c >= 0xe0)
                    len = 3;
                else if (c >= 0xc0)
                    len = 2;
                // A multi-byte sequence cut off at the end of the string is clamped to the bytes
                // that remain.
                len = std::min(len, s.size() - p);
                chars.push_back(std::string_view(s).substr(p, len));
                p += len;
            }
            auto i = key.as_int();
            auto n = static_cast<std::int64_t>(chars.size());
            if (i < 0) i += n;
            if (i < 0 || i >= n) break;
            return Value(std::string(chars[static_cast<std::size_t>(i)]));
        }
        case Kind::Map:
            if (key.is_string()) {
                if (auto* v = as_map().find(key.as_string())) return *v;
            }
            break;
        case Kind::Object:
            if (key.is_string()) return as_object().attribute(key.as_string());
            break;
        default:
            break;
    }
    // A failed lookup is named after the key's text, so a missing index 5 reports "5".
    return Value::undefined(key.is_string() ? key.as_string() : key.str());
}

bool operator==(const Value& a, const Value& b) {
    using K = Value::Kind;
    if (a.is_number() && b.is_number()) {
        // Ints, bools and floats compare by value across kinds, so 1 equals 1.0.
        if (a.kind_ == K::Float || b.kind_ == K::Float) return a.as_float() == b.as_float();
        return a.as_int() == b.as_int();
    }
    // Other kinds of different types are never equal, so "1" does not equal 1.
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case K::Undefined:
        case K::None:
            // All undefined values are equal whatever their names, and all None values are equal.
            return true;
        case K::String:
            return a.as_string() == b.as_string();
        case K::List: {
            NestedValue nested;
            // A list never equals a tuple with the same items; the items are compared through this
            // operator.
            return a.tuple_ == b.tuple_ && a.as_list() == b.as_list();
        }
        case K::Map: {
            NestedValue nested;
            const auto& ma = a.as_map();
            const auto& mb = b.as_map();
            // Keys are unique, so an equal size plus every key found with an equal value means
            // equal maps whatever the order of keys.
            if (ma.size() != mb.size()) return false;
            for (auto& [k, v] : ma) {
                auto* other = mb.find(k);
                if (!other || !(*other == v)) return false;
            }
            return true;
        }
        case K::Object:
            // Objects and callables are equal only when they are the same instance.
            return a.object_ptr() == b.object_ptr();
        case K::Callable:
            return std::get<std::shared_ptr<const Value::Callable>>(a.data_) ==
                   std::get<std::shared_ptr<const Value::Callable>>(b.data_);
        default:
            return false;
    }
}

// ---- CallArgs -----------------------------------------------------------------------------------

Value CallArgs::get(std::size_t index, std::string_view name, Value fallback) const {
    // A positional argument at that index wins over a keyword of that name; the fallback is used
    // only when neither is present.
    if (index < args.size()) return args[index];
    for (auto& [k, v] : kwargs)
        if (k == name) return v;
    return fallback;
}

bool CallArgs::has(std::size_t index, std::string_view name) const {
    if (index < args.size()) return true;
    for (auto& kv : kwargs)
        if (kv.first == name) return true;
    return false;
}

// ---- JSON ---------------------------------------------------------------------------------------

namespace {

void json_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out += '"';
    for (std::size_t p = 0; p < s.size();) {
        auto c = static_cast<unsigned char>(s[p]);
        if (c < 0x80) {
            ++p;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    if (c < 0x20) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        out += buf;
                    } else
                        out += static_cast<char>(c);
            }
            continue;
        }
        std::size_t start = p;
        auto cp = rt::decode_utf8(s, p);
        if (!ensure_ascii) {
            // Without ensure_ascii the bytes the decoder advanced over are copied unchanged.
            out.append(s.substr(start, p - start));
            continue;
        }
        char buf[16];
        if (cp >= 0x10000) {
            cp -= 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xd800 + (cp >> 10), 0xdc00 + (cp & 0x3ff));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        }
        out += buf;
    }
    out += '"';
}

// A negative indent writes everything on one line with ", " between items; an indent of zero or
// more puts each item on its own line, indented indent * level spaces, with "," after it. For
// example, [1, 2] with indent 2 gives "[\n  1,\n  2\n]", and with indent -1 gives "[1, 2]".
void json_value(std::string& out, const Value& v, bool ensure_ascii, bool sort_keys, int indent, int level) {
    auto newline = [&](int lvl) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * lvl), ' ');
    };
    const char* item_sep = indent < 0 ? ", " : ",";
    switch (v.kind()) {
        case Value::Kind::None:
            out += "null";
            return;
        case Value::Kind::Bool:
            out += v.as_bool() ? "true" : "false";
            return;
        case Value::Kind::Int:
            out += std::to_string(v.as_int());
            return;
        case Value::Kind::Float: {
            double d = v.as_float();
            // Non-finite numbers are written as the words NaN, Infinity and -Infinity; finite
            // numbers use float_repr, so 2.0 stays "2.0".
            if (std::isnan(d))
                out += "NaN";
            else if (std::isinf(d))
                out += d > 0 ? "Infinity" : "-Infinity";
            else
                out += float_repr(d);
            return;
        }
        case Value::Kind::String:
            json_string(out, v.as_string(), ensure_ascii);
            return;
        case Value::Kind::List: {
            NestedValue nested;
            const auto& items = v.as_list();
            // Empty containers stay compact even when an indent is given.
            if (items.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) out += item_sep;
                if (indent >= 0) newline(level + 1);
                json_value(out, items[i], ensure_ascii, sort_keys, indent, level + 1);
            }
            if (indent >= 0) newline(level);
            out += ']';
            return;
        }
        case Value::Kind::Map: {
            NestedValue nested;
            const auto& map = v.as_map();
            if (map.empty()) {
                out += "{}";
                return;
            }
            std::vector<const std::pair<std::string, Value>*> items;
            for (auto& kv : map) items.push_back(&kv);
            // Sorting compares key bytes and is stable; without sorting, keys keep the map's
            // insertion order.
            if (sort_keys)
                std::stable_sort(items.begin(), items.end(),
                                 [](auto* a, auto* b) { return a->first < b->first; });
            out += '{';
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) out += item_sep;
                if (indent >= 0) newline(level + 1);
                json_string(out, items[i]->first, ensure_ascii);
                out += ": ";
                json_value(out, items[i]->second, ensure_ascii, sort_keys, indent, level + 1);
            }
            if (indent >= 0) newline(level);
            out += '}';
            return;
        }
        default:
            // Undefined values, objects and callables have no JSON form.
            throw TypeError("Object of type " + v.type_name() + " is not JSON serializable");
    }
}

Value from_json(const boost::json::value& j) {
    switch (j.kind()) {
        case boost::json::kind::null:
            return Value();
        case boost::json::kind::bool_:
            return Value(j.get_bool());
        case boost::json::kind::int64:
            return Value(static_cast<long long>(j.get_int64()));
        case boost::json::kind::uint64: {
            auto u = j.get_uint64();
            // Values above INT64_MAX become doubles, which cannot hold every such integer exactly.
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
            return Value(static_cast<long long>(u));
        }
        case boost::json::kind::double_:
            return Value(j.get_double());
        case boost::json::kind::string:
            return Value(std::string(j.get_string()));
        case boost::json::kind::array: {
            Value::List items;
            for (auto& e : j.get_array()) items.push_back(from_json(e));
            return Value(std::move(items));
        }
        case boost::json::kind::object: {
            Map map;
            // With a repeated key, Map::set keeps the first position and the last value.
            for (auto& kv : j.get_object()) map.set(std::string(kv.key()), from_json(kv.value()));
            return Value(std::move(map));
        }
    }
    // Reached only if boost::json reports a kind not listed above.
    return Value();
}

}  // namespace

std::string to_json(const Value& v, bool ensure_ascii, bool sort_keys, int indent) {
    std::string out;
    // Output starts at nesting level 0, so the closing bracket of the outermost container is not
    // indented.
    json_value(out, v, ensure_ascii, sort_keys, indent, 0);
    return out;
}

Value parse_json(std::string_view text) {
    boost::system::error_code ec;
    auto j = boost::json::parse(text, ec);
    // Parse failures surface as TypeError carrying boost::json's message.
    if (ec) throw TypeError("invalid JSON: " + ec.message());
    return from_json(j);
}

}  // namespace taloran::jinja
