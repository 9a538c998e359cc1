/*
 * Turns loaded catalogue records into the plain rows the converters read, without querying
 * anything itself. catalog_row reads the record's own columns, then each relation it finds loaded
 * (MetaSchema, MetaColumns, MetaConstraints), and converts every cell through catalog_value. The
 * helpers get and related give a none Value or an empty list where the record's table lacks that
 * column or relation, or where the relation was not loaded. That is what lets the same function
 * serve both table and view records.
 */
#include "meta/generate/entity_table/catalog.hpp"

namespace taloran_meta {

namespace sql = taloran::sql;

namespace {

// Both checks are needed: a table record has no view_name column and a view record has no
// table_name, so asking for the absent one yields a none Value instead of reading a column that is
// not there.
Value get(const sql::Record& r, const char* name) {
    return r.has_attribute(name) && r.table().has_column(name) ? catalog_value(r.get(name)) : Value();
}

// An unknown relation name and a relation that was not loaded both give an empty list, so callers
// never have to tell the two cases apart.
std::vector<sql::Record> related(const sql::Record& r, const char* name) {
    if (!r.table().find_relationship(name)) return {};
    const auto& rel = r.related(name);
    return rel.loaded ? rel.records : std::vector<sql::Record>{};
}

}  // namespace

// Only null, bool, int, double and text keep their kind; every other kind falls to default and
// becomes its to_string text. Integers are widened to long long.
Value catalog_value(const sql::Value& v) {
    using K = sql::Value::Kind;
    switch (v.kind()) {
        case K::Null:
            return Value();
        case K::Bool:
            return Value(v.as_bool());
        case K::Int:
            return Value(static_cast<long long>(v.as_int()));
        case K::Double:
            return Value(v.as_double());
        case K::Text:
            return Value(v.as_text());
        default:
            return Value(v.to_string());
    }
}

CatalogRow catalog_row(const sql::Record& record) {
    // Both table_name and view_name are read: on a table record view_name comes out none, and on a
    // view record table_name does.
    CatalogRow row{
        .meta_schema_id = get(record, "meta_schema_id"),
        .table_name = get(record, "table_name"),
        .view_name = get(record, "view_name"),
        .router_name = get(record, "router_name"),
        .comment = get(record, "comment"),
        .is_active = get(record, "is_active"),
    };
    // MetaSchema is a single-parent relation but still arrives as a list of records; only the
    // first is used, and when none was loaded the optional stays empty.
    auto schemas = related(record, "MetaSchema");
    if (!schemas.empty()) {
        const auto& s = schemas.front();
        row.MetaSchema = SchemaRow{
            .meta_schema_id = get(s, "meta_schema_id"),
            .schema_name = get(s, "schema_name"),
            .router_name = get(s, "router_name"),
            .router_tags = get(s, "router_tags"),
            .engine_name = get(s, "engine_name"),
            .output_frontend = get(s, "output_frontend"),
            .output_backend = get(s, "output_backend"),
        };
    }
    // Column rows keep the relation's order, which the model sorts by sort_order then
    // meta_column_id. The database column named default lands in default_.
    for (const auto& c : related(record, "MetaColumns")) {
        row.MetaColumns.push_back(ColumnRow{
            .name = get(c, "name"),
            .py_type = get(c, "py_type"),
            .sa_type = get(c, "sa_type"),
            .nullable = get(c, "nullable"),
            .is_primary = get(c, "is_primary"),
            .is_increment = get(c, "is_increment"),
            .is_unique = get(c, "is_unique"),
            .is_index = get(c, "is_index"),
            .default_ = get(c, "default"),
            .max_length = get(c, "max_length"),
            .precision = get(c, "precision"),
            .scale = get(c, "scale"),
            .comment = get(c, "comment"),
            .model_type = get(c, "model_type"),
            .is_active = get(c, "is_active"),
        });
    }
    // Tested on the record's table rather than on the loaded list. A view has no such relation and
    // keeps std::nullopt. A table whose constraints were not loaded, or that has none, gets an
    // empty vector. Callers tell a table from a view by this difference.
    if (record.table().find_relationship("MetaConstraints")) {
        std::vector<ConstraintRow> constraints;
        for (const auto& k : related(record, "MetaConstraints")) {
            constraints.push_back(ConstraintRow{
                .constr_type = get(k, "constr_type"),
                .constr_name = get(k, "constr_name"),
                .constr_columns = get(k, "constr_columns"),
                .referred_table = get(k, "referred_table"),
                .referred_columns = get(k, "referred_columns"),
                .constr_options = get(k, "constr_options"),
                .constr_field = get(k, "constr_field"),
                .constr_class = get(k, "constr_class"),
                .constr_unique = get(k, "constr_unique"),
                .relationship_field = get(k, "relationship_field"),
                .relationship_orderby = get(k, "relationship_orderby"),
                .sort_order = get(k, "sort_order"),
                .is_active = get(k, "is_active"),
            });
        }
        row.MetaConstraints = std::move(constraints);
    }
    return row;
}

}  // namespace taloran_meta
