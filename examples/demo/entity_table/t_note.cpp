/*
 * Declares the notes table once in the demo package's MetaConfig registry and publishes the model
 * as "Note" in the module "taloran_demo.entity_table.t_note".
 */
#include "examples/demo/entity_table/t_note.hpp"

#include "examples/demo/meta_config.hpp"
#include "platform/runtime/modules.hpp"

namespace taloran_demo {

namespace sql = taloran::sql;

const sql::Model& Note::table() {
    // A function-local static, so the declaration runs on the first call only. The tenant guard
    // fills tenant_id and the four audit columns by name, and the DateTime columns get the time
    // without microseconds. A missing schema becomes an empty text.
    static const sql::Model model = MetaConfig().RegistryModel.declare(
        sql::TableModel(tablename, {.schema = MetaConfig().SchemaTable.value_or(""), .comment = "笔记"})
            .add_column(
                {.name = "id", .type = sql::types::Integer(), .primary_key = true, .autoincrement = true})
            .add_column(
                {.name = "tenant_id", .type = sql::types::BigInteger(), .index = true, .comment = "租户"})
            .add_column({.name = "title", .type = sql::types::String(title_max_length), .nullable = false})
            .add_column({.name = "body", .type = sql::types::Text(), .nullable = false, .default_ = ""})
            .add_column({.name = "create_by", .type = sql::types::String(64)})
            .add_column({.name = "create_at", .type = sql::types::DateTime()})
            .add_column({.name = "update_by", .type = sql::types::String(64)})
            .add_column({.name = "update_at", .type = sql::types::DateTime()}));
    return model;
}

TALORAN_MODULE("taloran_demo.entity_table.t_note", [](taloran::rt::Module& m) {
    taloran::rt::import_module("taloran_demo.meta_config");
    // The module holds a new Model built from the registered one.
    m.define("Note", std::make_shared<sql::Model>(Note::table()));
});

}  // namespace taloran_demo
