// Dynamic values for the template engine.
//
// A `Value` is what templates compute with: undefined, none, bool, integer, float, text, list (or
// tuple), mapping (insertion-ordered), object (attributes read through `Object`), or callable.
// Lists and mappings are immutable and shared, so copying a `Value` is cheap; a template never
// changes the data it was given. The text forms follow the reference language: `str()` of none is
// "None", of true "True", of a float the shortest form that reads back ("1.0", "1e+16"), of a list
// its repr ("[1, 'a']").
//
// C++ view-models become readable by attribute through `Object`: implement `attribute(name)` and
// wrap the instance with `Value::object(...)`.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace taloran::jinja {

class Value;

// Error while evaluating: a wrong type, a failed operation. The renderer adds template name and line.
class TypeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An ordered mapping from text keys to values (keys keep their insertion order).
class Map {
  public:
    Map() = default;
    Map(std::initializer_list<std::pair<std::string, Value>> items);

    // Replaces the value of an existing key in place, or appends a new key.
    void set(std::string key, Value value);
    const Value* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    bool erase(std::string_view key);
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

  private:
    std::vector<std::pair<std::string, Value>> items_;
};

// Something with attributes, such as a C++ view-model. `attribute` returns an undefined value
// (Value::undefined) when the object has no attribute of that name.
class Object {
  public:
    virtual ~Object() = default;
    virtual Value attribute(std::string_view name) const;
    // The text `{{ obj }}` prints.
    virtual std::string str() const;
    // Truth value in conditions; objects are true unless they say otherwise.
    virtual bool truthy() const { return true; }
};

struct CallArgs;
using Function = std::function<Value(const CallArgs&)>;

class Value {
  public:
    enum class Kind { Undefined, None, Bool, Int, Float, String, List, Map, Object, Callable };
    using List = std::vector<Value>;

    Value() noexcept : data_(std::monostate{}), kind_(Kind::None) {}
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept : data_(b), kind_(Kind::Bool) {}
    Value(int i) noexcept : data_(std::int64_t{i}), kind_(Kind::Int) {}
    Value(long i) noexcept : data_(std::int64_t{i}), kind_(Kind::Int) {}
    Value(long long i) noexcept : data_(std::int64_t{i}), kind_(Kind::Int) {}
    Value(unsigned i) noexcept : data_(std::int64_t{i}), kind_(Kind::Int) {}
    Value(double d) noexcept : data_(d), kind_(Kind::Float) {}
    Value(const char* s) : data_(std::make_shared<const std::string>(s)), kind_(Kind::String) {}
    Value(std::string s) : data_(std::make_shared<const std::string>(std::move(s))), kind_(Kind::String) {}
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(List items, bool tuple = false)
        : data_(std::make_shared<const List>(std::move(items))), kind_(Kind::List), tuple_(tuple) {}
    Value(std::initializer_list<Value> items) : Value(List(items)) {}
    Value(jinja::Map map) : data_(std::make_shared<const jinja::Map>(std::move(map))), kind_(Kind::Map) {}
    Value(std::vector<std::string> texts);
    template <class T>
    Value(std::optional<T> v) : Value() {
        if (v) *this = Value(std::move(*v));
    }

    // Freeing never recurses once per level of nesting, however deep the value.
    ~Value();
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;

    static Value undefined(std::string name = {});
    static Value object(std::shared_ptr<const Object> obj);
    static Value callable(Function fn, std::string name = {});
    static Value tuple(List items) { return Value(std::move(items), true); }

    Kind kind() const noexcept { return kind_; }
    bool is_undefined() const noexcept { return kind_ == Kind::Undefined; }
    bool is_none() const noexcept { return kind_ == Kind::None; }
    bool is_bool() const noexcept { return kind_ == Kind::Bool; }
    bool is_int() const noexcept { return kind_ == Kind::Int; }
    bool is_float() const noexcept { return kind_ == Kind::Float; }
    bool is_number() const noexcept {
        return kind_ == Kind::Int || kind_ == Kind::Float || kind_ == Kind::Bool;
    }
    bool is_string() const noexcept { return kind_ == Kind::String; }
    bool is_list() const noexcept { return kind_ == Kind::List; }
    bool is_tuple() const noexcept { return kind_ == Kind::List && tuple_; }
    bool is_map() const noexcept { return kind_ == Kind::Map; }
    bool is_object() const noexcept { return kind_ == Kind::Object; }
    bool is_callable() const noexcept { return kind_ == Kind::Callable; }

    // Accessors; each throws TypeError when the value is of another kind.
    bool as_bool() const;
    std::int64_t as_int() const;  // bool and int
    double as_float() const;      // bool, int and float
    const std::string& as_string() const;
    const List& as_list() const;
    const jinja::Map& as_map() const;
    const Object& as_object() const;
    std::shared_ptr<const Object> object_ptr() const;
    const Function& as_callable() const;
    // The variable name an undefined value stands for (for error messages).
    const std::string& undefined_name() const;

    // Truth value as the reference language defines it: undefined, none, false, zero, empty text,
    // empty list and empty mapping are false.
    bool truthy() const;
    // str(): the text `{{ value }}` prints (undefined prints as the empty text).
    std::string str() const;
    // repr(): the text of the value inside a list or mapping.
    std::string repr() const;
    // Name of the kind, for messages ("int", "str", "list", ...).
    std::string type_name() const;

    // Attribute access as in templates: attributes of objects, then keys of mappings. Undefined
    // when absent.
    Value attribute(std::string_view name) const;
    // Item access: list index (negative counts from the end), mapping key, object attribute.
    // Undefined when absent.
    Value item(const Value& key) const;

    friend bool operator==(const Value& a, const Value& b);

  private:
    struct Undef {
        std::string name;
    };
    struct Callable {
        Function fn;
        std::string name;
    };
    using Data = std::variant<std::monostate, bool, std::int64_t, double, std::shared_ptr<const std::string>,
                              std::shared_ptr<const List>, std::shared_ptr<const jinja::Map>,
                              std::shared_ptr<const Object>, std::shared_ptr<const Callable>,
                              std::shared_ptr<const Undef>>;
    Data data_;
    Kind kind_;
    bool tuple_ = false;
};

// How deep printing, comparing and JSON encoding follow lists, mappings and objects inside each other.
// Deeper (or a namespace that holds itself) is a TypeError, never an exhausted stack.
inline constexpr int kMaxValueDepth = 500;

// One level of such a walk, on this thread; throws TypeError past kMaxValueDepth.
class NestedValue {
  public:
    NestedValue();
    ~NestedValue();
    NestedValue(const NestedValue&) = delete;
    NestedValue& operator=(const NestedValue&) = delete;
};

// Arguments of a call from a template: positional, then keyword in the order written.
struct CallArgs {
    std::vector<Value> args;
    std::vector<std::pair<std::string, Value>> kwargs;

    // The argument at `index` or of `name`, or `fallback` when neither was given.
    Value get(std::size_t index, std::string_view name, Value fallback = Value()) const;
    bool has(std::size_t index, std::string_view name) const;
};

// Python's repr() of a float: the shortest text that reads back, "1.0", "1e+16", "1e-05", "inf", "nan".
std::string float_repr(double d);
// Python's repr() of a text, quotes included.
std::string string_repr(std::string_view s);

// JSON text of a value. `ensure_ascii` writes every character outside ASCII as \uXXXX; `sort_keys`
// orders mapping keys; `indent` < 0 gives the one-line layout with ", " and ": " separators.
// Throws TypeError for objects, callables and undefined values.
std::string to_json(const Value& v, bool ensure_ascii, bool sort_keys, int indent = -1);
// Parses JSON text into a value (objects become mappings in document order). Throws TypeError.
Value parse_json(std::string_view text);

}  // namespace taloran::jinja
