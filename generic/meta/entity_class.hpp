// `EntityClass`: one entity of the metadata catalogue (a table or view of a schema, with the data
// source that holds it) together with the table model that the application declared for it.
//
//     EntityClass entity({.entity_name = "t_note", .schema_name = "demo", .engine_name = "Demo"});
//     const ModelClass& notes = entity.model_class();
//     sql::Record row = notes.model_validate(json::parse(R"({"title": "hello"})"));  // or ValidationError
//     std::string where = notes.module_name();    // "demo_app.notes.t_note"
//
// Where the model comes from. Table models are declared through a `MetaConfigSetting` (its
// `RegistryModel`), and the configuration and the models are bound as globals of the application's
// modules. The models that count are those of the configurations bound in the modules already imported
// below the configured router packages (`AppConfig.routers()`, enabled entries, the core package never):
// the modules the start-up loader and the router loader imported. An entity is the model named
// `entity_name` in the registry of a configuration whose `SchemaName` is `schema_name`; when several
// configurations declare it, the one whose `EngineName` equals `engine_name` (without regard to case)
// wins, else the first found. A model's module name is the dotted name of the module that binds it as a
// global (the model, or a sql::Model handle to it; a module that is no package preferred), or of the
// module that binds its configuration when no module binds the model itself.
//
// Finding a model costs no database access and, once the models are indexed, no scan: a process-wide
// index, built on first use, maps (schema, entity) and (module, entity) to the model. When `module_name`
// is given the model is looked up under that module first. A lookup that the index cannot answer
// builds the index again (modules imported since the last build are taken in) before it gives up with
// `ValidError`. The index is an immutable snapshot replaced as a whole, so lookups from any thread never
// see a half-built one.
//
// `ModelClass` objects live as long as the process: `EntityClass::model_class()` hands out a reference
// that stays valid after the `EntityClass` is gone.
#pragma once

#include "platform/model/schema.hpp"
#include "platform/sql/record.hpp"
#include "platform/sql/schema.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace taloran_generic {

namespace sql = taloran::sql;

// A table model as a class of validated instances: its columns, the module that declared it, and the
// validation layer's runtime schema of its columns.
//
// The schema follows the columns: integer, number, boolean and text types (a String(n) column at most n
// characters; date, time and date-time columns as ISO texts), null accepted where the column is
// nullable. A column is required when it is not nullable and nothing else fills it: it has no default,
// is no generated key, and is none of the tenant and audit columns that the tenant guard stamps before a
// write (tenant_id, create_by, create_person, create_at, create_date, update_by, update_person,
// update_at, update_date). Unknown fields are ignored. Immutable; safe from any thread.
class ModelClass {
  public:
    ModelClass(sql::Model table, std::string module_name);
    ModelClass(const ModelClass&) = delete;
    ModelClass& operator=(const ModelClass&) = delete;

    const sql::Model& table() const noexcept { return table_; }
    // The dotted name of the module that declared the model (the dynamic language's `__module__`).
    const std::string& module_name() const noexcept { return module_name_; }
    const taloran::model::Schema& schema() const noexcept { return schema_; }

    // A new transient record of the table built from `payload`: the fields the payload gives, converted
    // to the columns' types; columns it leaves out (or sets to null where the column takes no null) keep
    // their defaults. Throws taloran::model::ValidationError, naming each failing field, when the
    // payload does not fit the schema (a payload that is no object fails as a whole).
    sql::Record model_validate(const boost::json::value& payload) const;

  private:
    sql::Model table_;
    std::string module_name_;
    taloran::model::Schema schema_;
};

class EntityClass {
  public:
    struct Options {
        std::string entity_name;
        std::string schema_name;
        std::string engine_name;
        std::optional<std::string> module_name = std::nullopt;
    };

    // Finds the model of the entity. Throws ValidError ("验证失败", fields "entity_name", errors naming
    // the schema and the entity) when no loaded configuration declares it.
    explicit EntityClass(Options options);

    const std::string& entity_name() const noexcept { return entity_name_; }
    const std::string& schema_name() const noexcept { return schema_name_; }
    const std::string& engine_name() const noexcept { return engine_name_; }
    // The module name the caller passed (none on the first lookup of an entity).
    const std::optional<std::string>& module_name() const noexcept { return module_name_; }
    const ModelClass& model_class() const noexcept { return *model_class_; }

    // Forgets the index of models, so the next lookup scans the imported modules again. For tests that
    // import modules of their own; lookups rebuild a stale index by themselves when they miss.
    static void _reset_index_for_testing();

  private:
    std::string entity_name_;
    std::string schema_name_;
    std::string engine_name_;
    std::optional<std::string> module_name_;
    const ModelClass* model_class_;
};

}  // namespace taloran_generic
