// The rows of the metadata catalogue as the code generator's converters read them.
//
// A catalogue row arrives from the database with its relations loaded: a table (or view) row with its
// schema row, its column rows and, for a table, its constraint rows. The converters read these rows
// by attribute and test many of their values the way the catalogue stores them ("set" when neither
// none, false, zero, nor an empty text or list; a flag equal to true also when it holds 1; a default
// value that may be a number or source text), so the attributes are dynamic `Value`s and keep exactly
// what the catalogue holds. Whoever reads the catalogue fills these structs; tests build them with
// designated initializers.
#pragma once

#include "platform/jinja/value.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace taloran_meta {

using Value = taloran::jinja::Value;

// An argument of the wrong kind (a name that is not text, a flag where a list was expected).
class TypeError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// A catalogue value that should hold JSON text and does not.
class JSONDecodeError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// One row of a table's or view's columns.
struct ColumnRow {
    Value name;      // text
    Value py_type;   // annotation type name: "int", "str", "datetime", "Decimal", "EnumInt", ...
    Value sa_type;   // column type name of the SQL toolkit, or empty
    Value nullable;  // flags
    Value is_primary;
    Value is_increment;
    Value is_unique;
    Value is_index;
    Value default_;    // source text of the default value (inserted unchanged), a number, or empty
    Value max_length;  // numbers or empty
    Value precision;
    Value scale;
    Value comment;     // text or empty
    Value model_type;  // "System", "ReadOnly" or "Edit"
    Value is_active = true;
};

// One row of a table's constraints.
struct ConstraintRow {
    Value constr_type;           // "primary_key", "index_key", "foreign_key" or "referred_foreign_key"
    Value constr_name;           // text, may be empty
    Value constr_columns;        // JSON text of an array of column names
    Value referred_table;        // text: the related table's name
    Value referred_columns;      // JSON text of an array of column names
    Value constr_options;        // JSON text of an object with "onupdate"/"ondelete", or empty
    Value constr_field;          // name of the relationship field
    Value constr_class;          // class name of the related generated model
    Value constr_unique;         // flag
    Value relationship_field;    // back_populates target
    Value relationship_orderby;  // text or empty
    Value sort_order;            // number
    Value is_active = true;
};

// One schema of the catalogue.
struct SchemaRow {
    Value meta_schema_id;
    Value schema_name;
    Value router_name;
    Value router_tags;
    Value engine_name;
    Value output_frontend;
    Value output_backend;
};

// A table row or a view row with its relations loaded. A view has `view_name` and no
// `MetaConstraints` (std::nullopt): callers test for the absence.
struct CatalogRow {
    Value meta_schema_id;
    Value table_name;
    Value view_name;
    Value router_name;
    Value comment;
    Value is_active = true;
    std::optional<SchemaRow> MetaSchema;
    std::vector<ColumnRow> MetaColumns;
    std::optional<std::vector<ConstraintRow>> MetaConstraints;
};

// An index record as `MetaConverter::is_unique` examines it.
struct IndexRecord {
    Value column_names;  // JSON text of an array of column names
    Value unique;        // tested for truth
};

}  // namespace taloran_meta
