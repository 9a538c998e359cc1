/*
 * Exposes the code generator's column and class view-models to templates as attribute-readable
 * objects, and builds a column's declaration text. ColumnObject and ClazzObject each hold their
 * own copy of a view-model and answer an attribute read by matching the name against the fields;
 * any other name gives an undefined value carrying that name. to_value wraps a view-model, or a
 * list of columns, in these objects. The two format_column overloads build the same "name: type =
 * clazz(params)" text, one from the struct and one from any template value whose attributes it
 * checks. The module registered at the end has an empty initialiser.
 */
#include "meta/tools/template_clazz.hpp"

#include "platform/runtime/modules.hpp"

#include <memory>

namespace taloran_meta {

namespace jinja = taloran::jinja;

namespace {

class ColumnObject : public jinja::Object {
  public:
    explicit ColumnObject(TemplateColumn c) : c_(std::move(c)) {}
    // Names are compared one by one in this order; the first match wins. An unknown name becomes
    // an undefined value named after it, so the error is raised only when a template uses it.
    Value attribute(std::string_view n) const override {
        if (n == "name") return c_.name;
        if (n == "type") return c_.type;
        if (n == "clazz") return c_.clazz;
        // params is a list of C++ strings, so it is converted to a template list here; the other
        // fields already are template values.
        if (n == "params") return Value(c_.params);
        if (n == "model_type") return c_.model_type;
        if (n == "comment") return c_.comment;
        if (n == "is_primary_key") return c_.is_primary_key;
        if (n == "is_foreign_key") return c_.is_foreign_key;
        return Value::undefined(std::string(n));
    }
    // The text form wraps the declaration, e.g. "TemplateColumn(a: b = C(x=1))".
    std::string str() const override { return "TemplateColumn(" + format_column(c_) + ")"; }

  private:
    TemplateColumn c_;
};

class ClazzObject : public jinja::Object {
  public:
    // Copies the clazz, so the object stays valid after the caller's struct is gone.
    explicit ClazzObject(const TemplateClazz& c) : c_(c) {}
    Value attribute(std::string_view n) const override {
        if (n == "schema_name") return c_.schema_name;
        if (n == "table_name") return c_.table_name;
        if (n == "view_name") return c_.view_name;
        if (n == "comment") return c_.comment;
        if (n == "file_name") return c_.file_name;
        if (n == "class_name") return c_.class_name;
        if (n == "table_args") return c_.table_args;
        if (n == "from_imports") return Value(c_.from_imports);
        // Every read of a column list builds a new template list of new column objects, copying
        // each column again.
        if (n == "database_columns") return to_value(c_.database_columns);
        if (n == "response_columns") return to_value(c_.response_columns);
        if (n == "create_columns") return to_value(c_.create_columns);
        if (n == "update_columns") return to_value(c_.update_columns);
        if (n == "relation_columns") return to_value(c_.relation_columns);
        return Value::undefined(std::string(n));
    }
    std::string str() const override { return "TemplateClazz(" + c_.class_name.str() + ")"; }

  private:
    TemplateClazz c_;
};

}  // namespace

Value to_value(const TemplateColumn& column) {
    return Value::object(std::make_shared<ColumnObject>(column));
}

Value to_value(const std::vector<TemplateColumn>& columns) {
    Value::List out;
    out.reserve(columns.size());
    for (auto& c : columns) out.push_back(to_value(c));
    return Value(std::move(out));
}

Value to_value(const TemplateClazz& clazz) {
    return Value::object(std::make_shared<ClazzObject>(clazz));
}

std::string format_column(const TemplateColumn& column) {
    // ", " goes only between parameters, so an empty list gives "C()".
    std::string params;
    for (std::size_t i = 0; i < column.params.size(); ++i) {
        if (i) params += ", ";
        params += column.params[i];
    }
    return column.name.str() + ": " + column.type.str() + " = " + column.clazz.str() + "(" + params + ")";
}

std::string format_column(const Value& column) {
    // Reads an attribute and rejects a missing one with TypeError. This works on anything with
    // attributes, a column object or a mapping alike.
    auto attr = [&](const char* name) {
        Value v = column.attribute(name);
        if (v.is_undefined())
            throw TypeError(std::string("format_column: the column has no attribute '") + name + "'");
        return v;
    };
    Value params = attr("params");
    // params must be a list, and each item in it must be a text. name, type and clazz are only
    // converted with str(), whatever their kind.
    if (!params.is_list()) throw TypeError("format_column: params must be a list, not " + params.type_name());
    std::string joined;
    bool first = true;
    for (auto& p : params.as_list()) {
        if (!p.is_string()) throw TypeError("format_column: params must hold texts, not " + p.type_name());
        if (!first) joined += ", ";
        first = false;
        joined += p.as_string();
    }
    return attr("name").str() + ": " + attr("type").str() + " = " + attr("clazz").str() + "(" + joined + ")";
}

// Registers the module under its dotted name; the initialiser adds nothing to it.
TALORAN_MODULE("taloran_meta.tools.template_clazz", [](taloran::rt::Module&) {});

}  // namespace taloran_meta
