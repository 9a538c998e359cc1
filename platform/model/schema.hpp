// Runtime schemas: the description of a JSON shape, with field constraints, that validates input.
//
// A `Schema` is an ordered list of fields, each with a type and constraints. Schemas are built in code,
// from data (`Schema::from_json`, for models known only at run time), or derived from a plain struct
// described with Boost.Describe (see reflect.hpp). `validate` returns the normalised object (declared
// fields in declaration order, defaults filled in, unknown fields dropped) or throws `ValidationError`
// listing every failure. `json_schema` gives the JSON Schema used by the OpenAPI document.
//
//     auto user = Schema("User")
//                     .field("username", Type::string(), {.min_length = 3, .max_length = 20})
//                     .field("age", Type::integer(), {.required = false, .ge = 0});
//     json::value ok = user.validate(json::parse(R"({"username": "ann"})"));
//
// Schemas are immutable once shared and can be used from any thread.
#pragma once

#include "platform/model/errors.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace taloran::model {

class Schema;

// A compiled `pattern` constraint. Matching never recurses on the input, so a long text cannot exhaust the
// stack; a match too complex to decide within fixed bounds counts as a mismatch.
class Pattern {
  public:
    explicit Pattern(const std::string& source);  // throws std::invalid_argument for a bad pattern
    ~Pattern();
    bool search(std::string_view text) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

enum class Kind { Any, String, Integer, Number, Boolean, Object, Array, Enum, Literal, Url, Email };

// Limits checked after the type conversion. Lengths count characters for strings, items for lists.
struct Constraints {
    std::optional<std::size_t> min_length;
    std::optional<std::size_t> max_length;
    std::optional<std::string> pattern;  // searched, not anchored: write ^...$ to match the whole text
    std::optional<json::value> gt, ge, lt, le;
};

// Lays the bounds given (a field's or a parameter's) over `c`, a type's own: on each side the stricter of
// the two is kept, so limits narrow a type's range (an int16's, say) but never widen it past what the
// type can hold. A side with no bound given keeps the type's own.
void narrow_bounds(Constraints& c, const std::optional<json::value>& gt, const std::optional<json::value>& ge,
                   const std::optional<json::value>& lt, const std::optional<json::value>& le);

struct Type;
using TypePtr = std::shared_ptr<const Type>;

// The type of a value. Build with the factories below.
struct Type {
    Kind kind = Kind::Any;
    bool nullable = false;
    Constraints constraints;
    std::vector<json::value> choices;      // Enum and Literal
    std::string name;                      // Enum: the name of its JSON Schema definition
    TypePtr items;                         // Array
    std::shared_ptr<const Schema> object;  // Object

    static TypePtr any();
    static TypePtr string();
    static TypePtr integer();
    static TypePtr number();
    static TypePtr boolean();
    static TypePtr url();
    static TypePtr email();
    static TypePtr array(TypePtr items);
    static TypePtr object_of(std::shared_ptr<const Schema> schema);
    static TypePtr enumeration(std::string name, std::vector<json::value> choices);
    static TypePtr literal(std::vector<json::value> choices);
    static TypePtr optional(TypePtr inner);  // same type, null accepted
};

// Per-field settings, written with designated initializers.
struct FieldOptions {
    bool required = true;
    std::optional<json::value> default_;  // a field with a default is never required
    std::optional<std::size_t> min_length;
    std::optional<std::size_t> max_length;
    std::optional<std::string> pattern;
    std::optional<json::value> gt, ge, lt, le;
    std::string title;  // default: the name in title case ("full_name" -> "Full Name")
    std::string description;
    std::optional<json::value> examples;
    // Runs on the converted value when every other check passed; throws ValueError to refuse it and may
    // return a replacement value.
    std::function<json::value(json::value)> validator;
};

struct Field {
    std::string name;
    TypePtr type;
    bool required = true;
    std::optional<json::value> default_;
    std::string title;
    std::string description;
    std::optional<json::value> examples;
    std::function<json::value(json::value)> validator;
    std::shared_ptr<const Pattern> regex;  // compiled type->constraints.pattern
};

enum class Extra { Ignore, Forbid };

class Schema {
  public:
    explicit Schema(std::string name = {}) : name_(std::move(name)) {}

    // Adds a field; the options' limits are attached to the field's type.
    Schema& field(std::string name, TypePtr type, FieldOptions options = {});
    Schema& extra(Extra e) {
        extra_ = e;
        return *this;
    }
    Schema& description(std::string d) {
        description_ = std::move(d);
        return *this;
    }

    // Builds a schema from data:
    //   {"name": "User", "extra": "forbid", "fields": [
    //      {"name": "username", "type": "string", "min_length": 3, "required": true},
    //      {"name": "role", "type": "enum", "choices": ["a", "b"]},
    //      {"name": "tags", "type": "array", "items": {"type": "string"}},
    //      {"name": "owner", "type": "object", "schema": {...}}]}
    // Types: any, string, integer, number, boolean, url, email, enum, literal, array, object; "nullable":
    // true. Throws std::invalid_argument naming the offending entry.
    static Schema from_json(const json::value& description);

    const std::string& name() const noexcept { return name_; }
    const std::vector<Field>& fields() const noexcept { return fields_; }
    const Field* find(std::string_view name) const;

    // The normalised object, or ValidationError with every failure.
    json::value validate(const json::value& input) const;

    // Appends the failures to `errors` (locations below `loc`) and returns the normalised value, which is
    // meaningful only when nothing was appended.
    json::value validate_at(const json::value& input, Loc& loc, std::vector<ErrorRecord>& errors) const;

    // JSON Schema of the object. Named nested objects and enums go into `defs` (name -> schema) and are
    // referenced as `ref_prefix + name`.
    json::object json_schema(json::object& defs, std::string_view ref_prefix = "#/components/schemas/") const;
    // A reference to this schema, registering it (and what it uses) in `defs`.
    json::object json_schema_ref(json::object& defs,
                                 std::string_view ref_prefix = "#/components/schemas/") const;

  private:
    std::string name_;
    std::string description_;
    std::vector<Field> fields_;
    Extra extra_ = Extra::Ignore;
};

// Validates one value against a type (locations below `loc`); used for query and path parameters too.
json::value validate_value(const Type& type, const json::value& input, Loc& loc,
                           std::vector<ErrorRecord>& errors, const Pattern* regex = nullptr);

// JSON Schema of a type, as used for properties and parameters.
json::object type_json_schema(const Type& type, json::object& defs,
                              std::string_view ref_prefix = "#/components/schemas/");

// "full_name" -> "Full Name", as JSON Schema titles are derived from field names.
std::string title_case(std::string_view name);

// The display form of a value in messages: numbers as written, texts in single quotes.
std::string repr(const json::value& v);

}  // namespace taloran::model
