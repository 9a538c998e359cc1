// Schemas for plain structs described with Boost.Describe, and the conversions between such structs and JSON.
//
//     struct User {
//         std::string username;
//         std::optional<int> age;
//         static model::FieldRules model_fields() {
//             return {{"username", {.min_length = 3, .max_length = 20}}, {"age", {.ge = 0}}};
//         }
//     };
//     BOOST_DESCRIBE_STRUCT(User, (), (username, age))
//
//     User u = model::model_validate<User>(json::parse(text));   // or ValidationError
//     json::value back = model::to_json(u);
//
// Field types: std::string, bool, integers, floating point, `Email`, `Url`, described enums (by enumerator
// name), described structs (nested), std::optional<T> (not required, null accepted), std::vector<T>, and
// json::value (anything). A struct may name its schema with `static constexpr std::string_view model_name`;
// otherwise the unqualified C++ name is used. Integers get their type's range as limits (64-bit signed ones
// by default), so a value that does not fit is refused as out of range rather than truncated or wrapped.
#pragma once

#include "platform/model/schema.hpp"

#include <boost/describe/enum.hpp>
#include <boost/describe/enum_to_string.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/json/parse.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace taloran::model {

// A text that must be an e-mail address / an absolute http(s)-style URL.
struct Email : std::string {
    using std::string::string;
    Email(std::string s) : std::string(std::move(s)) {}
};
struct Url : std::string {
    using std::string::string;
    Url(std::string s) : std::string(std::move(s)) {}
};

// Per-field options of a described struct, by field name.
using FieldRules = std::vector<std::pair<std::string, FieldOptions>>;

namespace detail {
std::string demangled_name(const std::type_info& ti);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
constexpr bool is_described_struct =
    boost::describe::has_describe_members<T>::value && !std::is_enum_v<T> && !std::is_union_v<T>;

constexpr unsigned member_mods = boost::describe::mod_public | boost::describe::mod_inherited;
}  // namespace detail

template <class T>
std::string model_name() {
    if constexpr (requires { T::model_name; })
        return std::string(T::model_name);
    else
        return detail::demangled_name(typeid(T));
}

template <class T>
const std::shared_ptr<const Schema>& schema_of();

// The validation type of a C++ type.
template <class T>
TypePtr type_of() {
    using U = std::remove_cvref_t<T>;
    if constexpr (detail::is_optional<U>::value) {
        return Type::optional(type_of<typename U::value_type>());
    } else if constexpr (std::is_same_v<U, Email>) {
        return Type::email();
    } else if constexpr (std::is_same_v<U, Url>) {
        return Type::url();
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
        return Type::string();
    } else if constexpr (std::is_same_v<U, bool>) {
        return Type::boolean();
    } else if constexpr (std::is_integral_v<U>) {
        auto t = std::make_shared<Type>(*Type::integer());
        if constexpr (sizeof(U) < 8 || std::is_unsigned_v<U>) {
            t->constraints.ge = static_cast<std::int64_t>(std::numeric_limits<U>::min());
            if constexpr (sizeof(U) < 8)
                t->constraints.le = static_cast<std::int64_t>(std::numeric_limits<U>::max());
            else
                t->constraints.le = std::numeric_limits<std::uint64_t>::max();
        }
        return t;
    } else if constexpr (std::is_floating_point_v<U>) {
        return Type::number();
    } else if constexpr (std::is_same_v<U, json::value>) {
        return Type::any();
    } else if constexpr (detail::is_vector<U>::value) {
        return Type::array(type_of<typename U::value_type>());
    } else if constexpr (std::is_enum_v<U>) {
        std::vector<json::value> names;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<U>>(
            [&](auto e) { names.emplace_back(e.name); });
        return Type::enumeration(model_name<U>(), std::move(names));
    } else if constexpr (detail::is_described_struct<U>) {
        return Type::object_of(schema_of<U>());
    } else {
        static_assert(sizeof(U) == 0,
                      "no validation type for this C++ type: describe it with Boost.Describe");
    }
}

// The schema of a described struct, built once per type.
template <class T>
const std::shared_ptr<const Schema>& schema_of() {
    static_assert(detail::is_described_struct<T>,
                  "schema_of<T> needs a struct described with BOOST_DESCRIBE_STRUCT");
    static const std::shared_ptr<const Schema> schema = [] {
        auto s = std::make_shared<Schema>(model_name<T>());
        FieldRules rules;
        if constexpr (requires { T::model_fields(); }) rules = T::model_fields();
        boost::mp11::mp_for_each<boost::describe::describe_members<T, detail::member_mods>>([&](auto m) {
            using M = std::remove_cvref_t<decltype(std::declval<T&>().*m.pointer)>;
            FieldOptions o;
            for (auto& [name, opt] : rules)
                if (name == m.name) o = opt;
            if constexpr (detail::is_optional<M>::value) o.required = false;
            s->field(m.name, type_of<M>(), std::move(o));
        });
        for (auto& [name, opt] : rules)
            if (!s->find(name))
                throw std::logic_error("model_fields of " + s->name() + " names no field '" + name + "'");
        return std::shared_ptr<const Schema>(std::move(s));
    }();
    return schema;
}

// Converts validated JSON into a C++ value (no checks beyond the shape; validate first).
template <class T>
T from_json(const json::value& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (detail::is_optional<U>::value) {
        if (v.is_null()) return std::nullopt;
        return from_json<typename U::value_type>(v);
    } else if constexpr (std::is_same_v<U, Email> || std::is_same_v<U, Url> ||
                         std::is_same_v<U, std::string>) {
        return U(std::string(v.as_string()));
    } else if constexpr (std::is_same_v<U, bool>) {
        return v.as_bool();
    } else if constexpr (std::is_integral_v<U>) {
        return v.is_uint64() ? static_cast<U>(v.get_uint64()) : static_cast<U>(v.as_int64());
    } else if constexpr (std::is_floating_point_v<U>) {
        return static_cast<U>(v.to_number<double>());
    } else if constexpr (std::is_same_v<U, json::value>) {
        return v;
    } else if constexpr (detail::is_vector<U>::value) {
        U out;
        for (const auto& item : v.as_array()) out.push_back(from_json<typename U::value_type>(item));
        return out;
    } else if constexpr (std::is_enum_v<U>) {
        U out{};
        std::string_view name = v.as_string();
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<U>>([&](auto e) {
            if (name == e.name) out = e.value;
        });
        return out;
    } else if constexpr (detail::is_described_struct<U>) {
        U out{};
        const auto& o = v.as_object();
        boost::mp11::mp_for_each<boost::describe::describe_members<U, detail::member_mods>>([&](auto m) {
            using M = std::remove_cvref_t<decltype(out.*m.pointer)>;
            if (auto it = o.find(m.name); it != o.end()) out.*m.pointer = from_json<M>(it->value());
        });
        return out;
    } else {
        static_assert(sizeof(U) == 0, "no JSON conversion for this C++ type");
    }
}

template <class T>
json::value to_json(const T& x) {
    using U = std::remove_cvref_t<T>;
    if constexpr (detail::is_optional<U>::value) {
        if (!x) return nullptr;
        return to_json(*x);
    } else if constexpr (std::is_same_v<U, Email> || std::is_same_v<U, Url> ||
                         std::is_same_v<U, std::string>) {
        return json::string(static_cast<const std::string&>(x));
    } else if constexpr (std::is_same_v<U, std::string_view>) {
        return json::string(x);
    } else if constexpr (std::is_same_v<U, bool>) {
        return x;
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (std::is_unsigned_v<U> && sizeof(U) == 8)
            return static_cast<std::uint64_t>(x);
        else
            return static_cast<std::int64_t>(x);
    } else if constexpr (std::is_floating_point_v<U>) {
        return static_cast<double>(x);
    } else if constexpr (std::is_same_v<U, json::value>) {
        return x;
    } else if constexpr (std::is_same_v<U, json::object> || std::is_same_v<U, json::array> ||
                         std::is_same_v<U, json::string>) {
        return json::value(x);
    } else if constexpr (detail::is_vector<U>::value) {
        json::array a;
        a.reserve(x.size());
        for (const auto& item : x) a.push_back(to_json(item));
        return a;
    } else if constexpr (std::is_enum_v<U>) {
        const char* name = boost::describe::enum_to_string(x, nullptr);
        if (name) return json::string(name);
        return static_cast<std::int64_t>(x);
    } else if constexpr (detail::is_described_struct<U>) {
        json::object o;
        boost::mp11::mp_for_each<boost::describe::describe_members<U, detail::member_mods>>(
            [&](auto m) { o[m.name] = to_json(x.*m.pointer); });
        return o;
    } else {
        static_assert(sizeof(U) == 0, "no JSON conversion for this C++ type");
    }
}

// Validates `input` against T's schema and converts it; throws ValidationError.
template <class T>
T model_validate(const json::value& input) {
    return from_json<T>(schema_of<T>()->validate(input));
}

// Parses and validates a JSON text; a text that is not JSON is a "json_invalid" failure.
template <class T>
T model_validate_json(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec)
        throw ValidationError(model_name<T>(), {ErrorRecord{"json_invalid",
                                                            {},
                                                            "Invalid JSON: " + ec.message(),
                                                            json::string(text),
                                                            {{"error", ec.message()}}}});
    return model_validate<T>(v);
}

}  // namespace taloran::model
