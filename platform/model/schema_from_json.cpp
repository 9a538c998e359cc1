// Schemas described as data (`Schema::from_json`), for models known only at run time.
#include "platform/model/schema.hpp"

#include <stdexcept>
#include <string>

namespace taloran::model {

namespace {

TypePtr type_from_json(const json::object& d, const std::string& where) {
    auto text = [&](const char* key) -> std::string {
        auto it = d.find(key);
        if (it == d.end() || !it->value().is_string()) return {};
        return std::string(it->value().get_string());
    };
    std::string kind = text("type");
    TypePtr t;
    if (kind == "any" || kind.empty())
        t = Type::any();
    else if (kind == "string")
        t = Type::string();
    else if (kind == "integer")
        t = Type::integer();
    else if (kind == "number")
        t = Type::number();
    else if (kind == "boolean")
        t = Type::boolean();
    else if (kind == "url")
        t = Type::url();
    else if (kind == "email")
        t = Type::email();
    else if (kind == "enum" || kind == "literal") {
        auto it = d.find("choices");
        if (it == d.end() || !it->value().is_array())
            throw std::invalid_argument(where + ": '" + kind + "' needs a list 'choices'");
        const auto& a = it->value().get_array();
        std::vector<json::value> choices(a.begin(), a.end());
        t = kind == "enum" ? Type::enumeration(text("name"), std::move(choices))
                           : Type::literal(std::move(choices));
    } else if (kind == "array") {
        auto it = d.find("items");
        TypePtr items = Type::any();
        if (it != d.end()) {
            if (!it->value().is_object()) throw std::invalid_argument(where + ": 'items' must be an object");
            items = type_from_json(it->value().get_object(), where + ".items");
        }
        t = Type::array(std::move(items));
    } else if (kind == "object") {
        auto it = d.find("schema");
        if (it == d.end()) throw std::invalid_argument(where + ": 'object' needs a 'schema'");
        t = Type::object_of(std::make_shared<const Schema>(Schema::from_json(it->value())));
    } else {
        throw std::invalid_argument(where + ": unknown type '" + kind + "'");
    }
    if (auto it = d.find("nullable"); it != d.end() && it->value().is_bool() && it->value().get_bool())
        t = Type::optional(t);
    return t;
}

}  // namespace

Schema Schema::from_json(const json::value& description) {
    if (!description.is_object()) throw std::invalid_argument("a schema description must be an object");
    const auto& d = description.get_object();
    std::string name;
    if (auto it = d.find("name"); it != d.end() && it->value().is_string()) name = it->value().get_string();
    Schema s(name);
    if (auto it = d.find("extra"); it != d.end() && it->value() == "forbid") s.extra(Extra::Forbid);
    if (auto it = d.find("description"); it != d.end() && it->value().is_string())
        s.description(std::string(it->value().get_string()));
    auto it = d.find("fields");
    if (it == d.end() || !it->value().is_array())
        throw std::invalid_argument("schema '" + name + "': 'fields' must be a list");
    for (const auto& fv : it->value().get_array()) {
        if (!fv.is_object())
            throw std::invalid_argument("schema '" + name + "': each field must be an object");
        const auto& fo = fv.get_object();
        auto nit = fo.find("name");
        if (nit == fo.end() || !nit->value().is_string())
            throw std::invalid_argument("schema '" + name + "': a field has no 'name'");
        std::string fname(nit->value().get_string());
        std::string where = "schema '" + name + "' field '" + fname + "'";
        FieldOptions o;
        auto size = [&](const char* key) -> std::optional<std::size_t> {
            auto i = fo.find(key);
            if (i == fo.end()) return std::nullopt;
            if (!i->value().is_int64() || i->value().get_int64() < 0)
                throw std::invalid_argument(where + ": '" + key + "' must be a non-negative integer");
            return static_cast<std::size_t>(i->value().get_int64());
        };
        auto number = [&](const char* key) -> std::optional<json::value> {
            auto i = fo.find(key);
            if (i == fo.end()) return std::nullopt;
            if (!i->value().is_number())
                throw std::invalid_argument(where + ": '" + key + "' must be a number");
            return i->value();
        };
        o.min_length = size("min_length");
        o.max_length = size("max_length");
        if (auto i = fo.find("pattern"); i != fo.end()) {
            if (!i->value().is_string()) throw std::invalid_argument(where + ": 'pattern' must be a text");
            o.pattern = std::string(i->value().get_string());
        }
        o.gt = number("gt");
        o.ge = number("ge");
        o.lt = number("lt");
        o.le = number("le");
        if (auto i = fo.find("required"); i != fo.end())
            o.required = i->value().is_bool() && i->value().get_bool();
        if (auto i = fo.find("default"); i != fo.end()) o.default_ = i->value();
        if (auto i = fo.find("title"); i != fo.end() && i->value().is_string())
            o.title = i->value().get_string();
        if (auto i = fo.find("description"); i != fo.end() && i->value().is_string())
            o.description = i->value().get_string();
        s.field(fname, type_from_json(fo, where), std::move(o));
    }
    return s;
}

}  // namespace taloran::model
