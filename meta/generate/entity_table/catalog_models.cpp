/*
 * Declares the five catalogue tables into one registry, then links them with relationships,
 * building all of this once for the life of the program. build declares every table model first,
 * because the relationships added afterwards point at models that must already exist.
 * catalog_models runs build through a function-local static, so the first caller builds and every
 * later caller shares the same object. The small helpers fix the column shapes used throughout:
 * autoincrement BigInteger keys, length-limited texts, non-null flags with defaults, nullable
 * integers and indexed BigInteger references to parent rows.
 */
#include "meta/generate/entity_table/catalog_models.hpp"

namespace taloran_meta {

namespace sql = taloran::sql;

namespace {

// The primary key of every catalogue table: a 64-bit integer the database assigns, never null.
sql::Column pk(const char* name) {
    return {.name = name,
            .type = sql::types::BigInteger(),
            .primary_key = true,
            .autoincrement = true,
            .nullable = false};
}
// Texts are nullable unless told otherwise; the comment is stored with the column's definition.
sql::Column text(const char* name, int length, bool nullable = true, const char* comment = "") {
    return {.name = name, .type = sql::types::String(length), .nullable = nullable, .comment = comment};
}
// Unbounded, always nullable text, used for the JSON arrays and objects held by constraint rows.
sql::Column long_text(const char* name, const char* comment = "") {
    return {.name = name, .type = sql::types::Text(), .nullable = true, .comment = comment};
}
// Flags are never null, so each one carries a default for rows inserted without it.
sql::Column flag(const char* name, bool default_value) {
    return {.name = name, .type = sql::types::Boolean(), .nullable = false, .default_ = default_value};
}
// Nullable unless told otherwise; used for sort_order and for the size fields of column rows.
sql::Column integer(const char* name, bool nullable = true) {
    return {.name = name, .type = sql::types::Integer(), .nullable = nullable};
}
// References to parent rows are indexed because the relationships join on them. Pass nullable true
// where a row may belong to either of two parents.
sql::Column key_ref(const char* name, bool nullable) {
    return {.name = name, .type = sql::types::BigInteger(), .nullable = nullable, .index = true};
}

// Allocated with new and never deleted, so the references handed out by catalog_models stay valid
// until the program exits.
CatalogModels* build() {
    auto* m = new CatalogModels();
    // schema_name is unique and not null, so a lookup by name finds at most one schema.
    // engine_name is the only other required text.
    m->MetaSchema = m->registry.declare(
        sql::TableModel("meta_schema", {.comment = "schemas of the catalogue"})
            .add_column(pk("meta_schema_id"))
            .add_column(
                {.name = "schema_name", .type = sql::types::String(64), .nullable = false, .unique = true})
            .add_column(text("router_name", 64))
            .add_column(text("router_tags", 128))
            .add_column(text("engine_name", 64, false))
            .add_column(text("output_frontend", 255))
            .add_column(text("output_backend", 255))
            .add_column(text("comment", 255))
            .add_column(integer("sort_order"))
            .add_column(flag("is_active", true)));
    // Deleting a schema cascades to its tables. table_name carries no unique constraint, so
    // lookups pair the name with meta_schema_id.
    m->MetaTable = m->registry.declare(sql::TableModel("meta_table", {.comment = "tables of the catalogue"})
                                           .add_column(pk("meta_table_id"))
                                           .add_column(key_ref("meta_schema_id", false))
                                           .add_column(text("table_name", 128, false))
                                           .add_column(text("router_name", 128))
                                           .add_column(text("comment", 255))
                                           .add_column(integer("sort_order"))
                                           .add_column(flag("is_active", true))
                                           .add_foreign_key({.columns = {"meta_schema_id"},
                                                             .target_table = "meta_schema",
                                                             .target_columns = {"meta_schema_id"},
                                                             .ondelete = "CASCADE"}));
    // Same shape as meta_table, with view_name in place of table_name; it also cascades from its
    // schema.
    m->MetaView = m->registry.declare(sql::TableModel("meta_view", {.comment = "views of the catalogue"})
                                          .add_column(pk("meta_view_id"))
                                          .add_column(key_ref("meta_schema_id", false))
                                          .add_column(text("view_name", 128, false))
                                          .add_column(text("router_name", 128))
                                          .add_column(text("comment", 255))
                                          .add_column(integer("sort_order"))
                                          .add_column(flag("is_active", true))
                                          .add_foreign_key({.columns = {"meta_schema_id"},
                                                            .target_table = "meta_schema",
                                                            .target_columns = {"meta_schema_id"},
                                                            .ondelete = "CASCADE"}));
    // A column row belongs to a table or to a view through one of two nullable keys. Each foreign
    // key cascades, so deleting either parent removes its columns. model_type defaults to "Edit".
    m->MetaColumn = m->registry.declare(
        sql::TableModel("meta_column", {.comment = "columns of catalogue tables and views"})
            .add_column(pk("meta_column_id"))
            .add_column(key_ref("meta_table_id", true))
            .add_column(key_ref("meta_view_id", true))
            .add_column(text("name", 128, false))
            .add_column(text("py_type", 64, false, "annotation type name"))
            .add_column(text("sa_type", 64, true, "column type of the SQL toolkit"))
            .add_column(flag("nullable", true))
            .add_column(flag("is_primary", false))
            .add_column(flag("is_increment", false))
            .add_column(flag("is_unique", false))
            .add_column(flag("is_index", false))
            .add_column(text("default", 255, true, "source text of the default value"))
            .add_column(integer("max_length"))
            .add_column(integer("precision"))
            .add_column(integer("scale"))
            .add_column(text("comment", 255))
            .add_column(
                {.name = "model_type", .type = sql::types::String(16), .nullable = false, .default_ = "Edit"})
            .add_column(integer("sort_order"))
            .add_column(flag("is_active", true))
            .add_foreign_key({.columns = {"meta_table_id"},
                              .target_table = "meta_table",
                              .target_columns = {"meta_table_id"},
                              .ondelete = "CASCADE"})
            .add_foreign_key({.columns = {"meta_view_id"},
                              .target_table = "meta_view",
                              .target_columns = {"meta_view_id"},
                              .ondelete = "CASCADE"}));
    // Constraints belong only to tables, so meta_table_id is required here. Column lists and
    // options are held as JSON text.
    m->MetaConstraint = m->registry.declare(
        sql::TableModel("meta_constraint", {.comment = "constraints of catalogue tables"})
            .add_column(pk("meta_constraint_id"))
            .add_column(key_ref("meta_table_id", false))
            .add_column(
                text("constr_type", 32, false, "primary_key, index_key, foreign_key or referred_foreign_key"))
            .add_column(text("constr_name", 128))
            .add_column(long_text("constr_columns", "JSON array of column names"))
            .add_column(text("referred_table", 128))
            .add_column(long_text("referred_columns", "JSON array of column names"))
            .add_column(long_text("constr_options", "JSON object with onupdate and ondelete"))
            .add_column(text("constr_field", 128))
            .add_column(text("constr_class", 128))
            .add_column(flag("constr_unique", false))
            .add_column(text("relationship_field", 128))
            .add_column(text("relationship_orderby", 255))
            .add_column(integer("sort_order"))
            .add_column(flag("is_active", true))
            .add_foreign_key({.columns = {"meta_table_id"},
                              .target_table = "meta_table",
                              .target_columns = {"meta_table_id"},
                              .ondelete = "CASCADE"}));

    // Shared by both column relationships: sort_order first, then meta_column_id to break ties.
    // Rows with equal or missing sort_order therefore still come out in a fixed order by key.
    const std::vector<std::string> by_order{"sort_order", "meta_column_id"};
    // Relationships are added only after all five declarations, because each one names a target
    // model. A schema's tables come ordered by sort_order, then meta_table_id.
    m->MetaSchema->add_relationship({.name = "MetaTables",
                                     .target = m->MetaTable,
                                     .on = {{"meta_schema_id", "meta_schema_id"}},
                                     .order_by = {"sort_order", "meta_table_id"}});
    m->MetaSchema->add_relationship({.name = "MetaViews",
                                     .target = m->MetaView,
                                     .on = {{"meta_schema_id", "meta_schema_id"}},
                                     .order_by = {"sort_order", "meta_view_id"}});
    // many = false makes this a single parent record; catalog_row still reads it as a list and
    // takes the first element.
    m->MetaTable->add_relationship({.name = "MetaSchema",
                                    .target = m->MetaSchema,
                                    .on = {{"meta_schema_id", "meta_schema_id"}},
                                    .many = false});
    m->MetaTable->add_relationship({.name = "MetaColumns",
                                    .target = m->MetaColumn,
                                    .on = {{"meta_table_id", "meta_table_id"}},
                                    .order_by = by_order});
    // Only MetaTable gets MetaConstraints. MetaView has no such relationship, which is how
    // catalog_row leaves a view's constraints as std::nullopt.
    m->MetaTable->add_relationship({.name = "MetaConstraints",
                                    .target = m->MetaConstraint,
                                    .on = {{"meta_table_id", "meta_table_id"}},
                                    .order_by = {"sort_order", "meta_constraint_id"}});
    m->MetaView->add_relationship({.name = "MetaSchema",
                                   .target = m->MetaSchema,
                                   .on = {{"meta_schema_id", "meta_schema_id"}},
                                   .many = false});
    m->MetaView->add_relationship({.name = "MetaColumns",
                                   .target = m->MetaColumn,
                                   .on = {{"meta_view_id", "meta_view_id"}},
                                   .order_by = by_order});
    return m;
}

}  // namespace

// The function-local static is initialised by the first call, thread-safely under the language
// rules, and build runs only that once.
const CatalogModels& catalog_models() {
    static const CatalogModels* models = build();
    return *models;
}

}  // namespace taloran_meta
