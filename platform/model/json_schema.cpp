// The JSON Schema of types and schemas, as the OpenAPI document shows request and response bodies.
#include "platform/model/schema.hpp"

namespace taloran::model {

// Builds the schema for one type by kind; named enums and named object schemas are written into
// the shared defs and referenced as prefix plus name, while everything else is inlined.
// Nullability is applied last, over whatever the kind produced.
json::object type_json_schema(const Type& t, json::object& defs, std::string_view prefix) {
    json::object s;
    const auto& c = t.constraints;
    // Only Integer and Number call this; an unset bound writes no key.
    auto bounds = [&] {
        if (c.gt) s["exclusiveMinimum"] = *c.gt;
        if (c.ge) s["minimum"] = *c.ge;
        if (c.lt) s["exclusiveMaximum"] = *c.lt;
        if (c.le) s["maximum"] = *c.le;
    };
    // Gives a JSON type only when every choice has the same JSON kind: ["a", "b"] yields "string",
    // while [1, "a"] or no choices yield null, and then no "type" key is written.
    auto type_of_choices = [&](const std::vector<json::value>& choices) -> const char* {
        if (choices.empty()) return nullptr;
        json::kind k = choices.front().kind();
        for (const auto& v : choices)
            if (v.kind() != k) return nullptr;
        switch (k) {
            case json::kind::string:
                return "string";
            case json::kind::int64:
            case json::kind::uint64:
                return "integer";
            case json::kind::double_:
                return "number";
            case json::kind::bool_:
                return "boolean";
            default:
                return nullptr;
        }
    };
    switch (t.kind) {
        case Kind::Any:
            break;
        case Kind::String:
            s["type"] = "string";
            if (c.max_length) s["maxLength"] = *c.max_length;
            if (c.min_length) s["minLength"] = *c.min_length;
            if (c.pattern) s["pattern"] = *c.pattern;
            break;
        case Kind::Integer:
            s["type"] = "integer";
            bounds();
            break;
        case Kind::Number:
            s["type"] = "number";
            bounds();
            break;
        case Kind::Boolean:
            s["type"] = "boolean";
            break;
        // Url ignores the type's constraints; its length limits and format are fixed.
        case Kind::Url:
            s["type"] = "string";
            s["maxLength"] = 2083;
            s["minLength"] = 1;
            s["format"] = "uri";
            break;
        case Kind::Email:
            s["type"] = "string";
            s["format"] = "email";
            break;
        case Kind::Array:
            s["type"] = "array";
            // Without an item type the items schema is an empty object, which places no limit on
            // elements.
            s["items"] = t.items ? type_json_schema(*t.items, defs, prefix) : json::object();
            if (c.max_length) s["maxItems"] = *c.max_length;
            if (c.min_length) s["minItems"] = *c.min_length;
            break;
        case Kind::Object:
            // Named object schemas go through the reference path and anonymous ones are inlined;
            // an object type with no schema only says "object".
            if (t.object)
                s = t.object->name().empty() ? t.object->json_schema(defs, prefix)
                                             : t.object->json_schema_ref(defs, prefix);
            else
                s["type"] = "object";
            break;
        case Kind::Enum: {
            json::object e;
            e["enum"] = json::array(t.choices.begin(), t.choices.end());
            if (auto ty = type_of_choices(t.choices)) e["type"] = ty;
            if (t.name.empty()) {
                s = std::move(e);
            } else {
                // A named enum is stored in defs, replacing any earlier entry of that name, and
                // the caller only sees the $ref.
                e["title"] = t.name;
                defs[t.name] = std::move(e);
                s["$ref"] = std::string(prefix) + t.name;
            }
            break;
        }
        case Kind::Literal:
            // A single choice becomes const, e.g. [5] gives {"const": 5, "type": "integer"};
            // several choices become enum.
            if (t.choices.size() == 1)
                s["const"] = t.choices.front();
            else
                s["enum"] = json::array(t.choices.begin(), t.choices.end());
            if (auto ty = type_of_choices(t.choices)) s["type"] = ty;
            break;
    }
    // The whole schema, $ref included, becomes the first branch of anyOf, with null as the second.
    if (t.nullable) {
        json::object any;
        any["anyOf"] = json::array{std::move(s), json::object{{"type", "null"}}};
        return any;
    }
    return s;
}

json::object Schema::json_schema(json::object& defs, std::string_view prefix) const {
    json::object props;
    json::array required;
    for (const auto& f : fields_) {
        json::object p = type_json_schema(*f.type, defs, prefix);
        p["title"] = f.title;
        if (!f.description.empty()) p["description"] = f.description;
        // An explicit default wins; otherwise only a field that is both optional and nullable gets
        // null as its default.
        if (f.default_)
            p["default"] = *f.default_;
        else if (!f.required && f.type->nullable)
            p["default"] = nullptr;
        if (f.examples) p["examples"] = *f.examples;
        props[f.name] = std::move(p);
        // Names are listed in field order, and the required key is left out when no field is
        // required.
        if (f.required) required.emplace_back(json::string_view(f.name));
    }
    json::object s;
    s["properties"] = std::move(props);
    s["type"] = "object";
    if (!required.empty()) s["required"] = std::move(required);
    if (!name_.empty()) s["title"] = name_;
    if (!description_.empty()) s["description"] = description_;
    if (extra_ == Extra::Forbid) s["additionalProperties"] = false;
    return s;
}

json::object Schema::json_schema_ref(json::object& defs, std::string_view prefix) const {
    if (name_.empty()) return json_schema(defs, prefix);
    // Each name is generated at most once per defs; later calls, including recursive ones from its
    // own fields, only return the reference.
    if (!defs.contains(name_)) {
        defs[name_] = json::object();  // placed first so that self-references terminate
        defs[name_] = json_schema(defs, prefix);
    }
    return json::object{{"$ref", std::string(prefix) + name_}};
}

}  // namespace taloran::model
