// View-models that the code generator hands to its templates.
//
// `TemplateColumn` is one generated field; `TemplateClazz` is one table or view. Both are built with
// designated initializers (the keywords, in their order) and keep every value as given. Templates read
// them by attribute: `to_value(clazz)` gives a template value whose attributes are the fields
// (`{{ clazz.class_name }}`, `{% for c in clazz.database_columns %}{{ c.name }}`).
#pragma once

#include "meta/tools/catalog_row.hpp"
#include "platform/jinja/value.hpp"

#include <string>
#include <vector>

namespace taloran_meta {

struct TemplateColumn {
    Value name;
    Value type;
    Value clazz;
    std::vector<std::string> params;
    Value model_type;
    Value comment;
    Value is_primary_key;
    Value is_foreign_key;
};

struct TemplateClazz {
    Value schema_name;
    Value table_name;
    Value view_name;
    Value comment;
    Value file_name;
    Value class_name;
    Value table_args;
    // Assigned after construction; a view leaves the create, update and relation lists empty.
    std::vector<std::string> from_imports = {};
    std::vector<TemplateColumn> database_columns = {};
    std::vector<TemplateColumn> response_columns = {};
    std::vector<TemplateColumn> create_columns = {};
    std::vector<TemplateColumn> update_columns = {};
    std::vector<TemplateColumn> relation_columns = {};
};

// Template values whose attributes are the view-model's fields (copies: the value lives on its own).
Value to_value(const TemplateColumn& column);
Value to_value(const std::vector<TemplateColumn>& columns);
Value to_value(const TemplateClazz& clazz);

// The declaration text of a generated field: name, ": ", type, " = ", declarator, "(", the
// parameters joined by ", ", ")". For name a, type b, declarator C and parameters x=1, y=2:
// "a: b = C(x=1, y=2)"; without parameters "a: b = C()".
std::string format_column(const TemplateColumn& column);
// The same for any template value with the attributes name, type, clazz and params (a column
// object or a mapping). Throws TypeError when params is not a list.
std::string format_column(const Value& column);

}  // namespace taloran_meta
