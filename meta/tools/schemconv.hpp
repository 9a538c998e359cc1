// Conversion of catalogue rows into the pieces of generated source.
//
// `MetaConverter` is stateless: every operation is a static function of its arguments. It names
// generated modules and classes (`get_file_name`, `get_camel_name`), offers the naming and type
// utilities callers outside the generator use (plurals, toolkit type names, model types, JSON text),
// and builds, from one table or view row, the field lists (`TemplateColumn`s), the table arguments and
// the import lines of the generated entity module. The fragments are source text of the generated
// module and come out character for character as the entity templates expect them.
//
// Catalogue texts that end up inside string literals of the generated module (comments, option
// values, relationship names, order-by texts, quoted names) are escaped as Python string contents, so
// a quote or a line break in the catalogue can neither break the module nor add code to it; ordinary
// texts come out unchanged. Values the catalogue holds as source text (`default`, `sa_type`) are
// inserted as they are, by design.
//
// Errors: `TypeError` for a value of the wrong kind (a name that is not text), `JSONDecodeError` for
// catalogue JSON that does not parse; nothing is caught or logged.
#pragma once

#include "meta/tools/catalog_row.hpp"
#include "meta/tools/template_clazz.hpp"
#include "platform/jinja/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taloran_meta {

// A record that `set_update_property` reads: its declared field names in order, and their values.
class ModelRecord {
  public:
    virtual ~ModelRecord() = default;
    virtual std::vector<std::string> model_fields() const = 0;
    // The attribute's value; std::nullopt when the record has no such attribute.
    virtual std::optional<Value> attribute(std::string_view name) const = 0;
};

// An update payload with attributes (the other form is a mapping, `jinja::Map`).
class UpdatePayload {
  public:
    virtual ~UpdatePayload() = default;
    virtual std::optional<Value> get(std::string_view name) const = 0;  // nullopt: no such attribute
    virtual void set(std::string_view name, Value value) = 0;
};

class MetaConverter {
  public:
    MetaConverter() = delete;

    using Table = std::vector<std::pair<std::string, std::string>>;
    static const Table irregular_plurals;   // 20 singular -> plural entries
    static const Table special_endings;     // "s", "x", "z", "sh", "ch" -> + "es"
    static const Table case_mapping;        // "sqlmodel" -> "SQLModel"
    static const Table model_type_mapping;  // column name -> "System" / "ReadOnly"

    // ---- naming and type utilities ----

    // Readies an update payload: removes (mapping) or clears to none when set (attributes) its
    // `sort_order` and `is_active`; returns the value of `meta_model`'s first declared field, read
    // before the payload is touched.
    static Value set_update_property(taloran::jinja::Map& data_model, const ModelRecord& meta_model);
    static Value set_update_property(UpdatePayload& data_model, const ModelRecord& meta_model);

    // The module (file) name of a generated table or view: the name itself. Text only.
    static std::string get_file_name(const Value& table_or_view_name);
    // The class name: pieces between "_" (empty ones dropped), a leading "t"/"v"/"sys" piece dropped,
    // case_mapping applied, each piece's first character upper-cased, joined. Text only.
    static std::string get_camel_name(const Value& table_or_view_name);
    // JSON text in the plain one-line layout (", " and ": "), characters outside ASCII as they are.
    static std::string dump_json(const Value& data);
    static std::string set_column_type(std::string_view column_name);
    static bool is_primary(std::string_view column_name, const Value& constrained_columns);
    // Whether a unique one-column index record is on the column. Every record's column_names is
    // parsed; with several counting records, any one on the column answers true.
    static bool is_unique(std::string_view column_name, const std::vector<IndexRecord>& meta_indexes);
    static std::string get_plural_name(const Value& column_name);
    static std::string get_sqlalchemy_type(const Value& db_type);

    // ---- import lines and table arguments ----

    static std::vector<std::string> get_from_import(const CatalogRow& meta_model, bool is_view = false);
    static std::string get_table_args(const CatalogRow& meta_model, bool is_view = false);

    // ---- field builders ----

    static std::vector<TemplateColumn> get_database_columns(const CatalogRow& meta_model,
                                                            const std::vector<Value>& foreign_fields);
    static void _get_database_columns(const std::vector<Value>& foreign_fields, const CatalogRow& meta_model,
                                      const std::vector<ColumnRow>& primary_columns,
                                      std::vector<TemplateColumn>& tmpl_columns);
    static std::vector<std::string> _get_params_from_column(
        const ColumnRow& column, const std::vector<ConstraintRow>* constraints = nullptr);
    static std::vector<TemplateColumn> get_response_columns(const CatalogRow& meta_model,
                                                            const std::vector<Value>& foreign_fields);
    static std::vector<std::string> _get_params_from_response_column(const ColumnRow& column);
    static std::vector<TemplateColumn> get_create_columns(const CatalogRow& meta_model,
                                                          const std::vector<Value>& foreign_fields);
    static std::vector<std::string> _get_params_from_create_column(const ColumnRow& column);
    static std::vector<TemplateColumn> get_update_columns(const CatalogRow& meta_model,
                                                          const std::vector<Value>& foreign_fields);
    static std::vector<std::string> _get_params_from_update_column(const ColumnRow& column);
    static std::vector<TemplateColumn> get_relation_columns(const CatalogRow& meta_model);
    static std::string _get_relation_columns_type(const ConstraintRow& constr);
    static std::vector<std::string> _get_params_from_relation_column(const ConstraintRow& constr);
};

// Helpers shared with the rendering pipeline.

// The catalogue's notion of "set": neither none, false, zero, nor an empty text, list or mapping.
inline bool is_set(const Value& v) {
    return v.truthy();
}
// Parses catalogue JSON text; `what` names the value in the error.
Value parse_catalog_json(const Value& text, std::string_view what);
// The names of the table's columns that take part in a foreign key: the elements of constr_columns of
// every "foreign_key" row, in row order (duplicates kept). Empty for a view.
std::vector<Value> foreign_key_columns(const CatalogRow& meta_model, bool is_view);
// Escapes text for the inside of a double-quoted Python string literal (identity on ordinary text).
std::string py_string_body(std::string_view text);

}  // namespace taloran_meta
