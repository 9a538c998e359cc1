/*
 * Registers named runtime modules that the generic tests import to find models and their
 * MetaConfigSetting. "generic_fixture.shop.meta_config" owns a registry into which the t_item and
 * views modules declare their tables. The archive config shares engine "Shop" under another
 * schema, and the other config pairs engine "Other" with schema "shop" and its own t_item. Every
 * init imports the modules it needs, so import_fixture_modules only has to name the top modules
 * for all of them to load.
 */
#include "tests/generic/fixture.hpp"

#include "core/meta/routecfg.hpp"
#include "platform/runtime/modules.hpp"

namespace taloran_generic::testing {

namespace rt = taloran::rt;
using taloran_core::MetaConfigSetting;

namespace {

// Imports the module, which runs its registration on first import if needed, and returns its
// MetaConfig.
std::shared_ptr<MetaConfigSetting> config_of(const char* module) {
    return rt::import_module(module).get<MetaConfigSetting>("MetaConfig");
}

// The schema name is also used as router path and router tags, so each config's routes are named
// after its schema.
std::shared_ptr<MetaConfigSetting> make_config(const char* engine, const char* schema) {
    return std::make_shared<MetaConfigSetting>(MetaConfigSetting::Options{
        .engine_name = engine, .schema_name = schema, .router_path = schema, .router_tags = schema});
}

// Starts a table whose primary key is a non-null, autoincrement big integer with the given name.
// The caller adds the remaining columns.
sql::TableModel keyed(const char* name, const char* key) {
    sql::TableModel t(name);
    t.add_column({.name = key,
                  .type = sql::types::BigInteger(),
                  .primary_key = true,
                  .autoincrement = true,
                  .nullable = false});
    return t;
}

}  // namespace

// Module registrations may run in any order: each init imports what it uses.
TALORAN_MODULE("generic_fixture", [](rt::Module& m) {
    // The top module only re-exports TItem. Importing the t_item module pulls in the shop
    // meta_config as well.
    m.define("TItem", rt::import_module("generic_fixture.shop.t_item").get<sql::TableModel>("TItem"));
});

TALORAN_MODULE("generic_fixture.shop.meta_config",
               [](rt::Module& m) { m.define("MetaConfig", make_config("Shop", "shop")); });

// Declared in the shop config's registry. name, qty, active and tenant_id are non-null, and qty
// and active have defaults of 1 and true.
TALORAN_MODULE("generic_fixture.shop.t_item", [](rt::Module& m) {
    auto config = config_of("generic_fixture.shop.meta_config");
    m.define(
        "TItem",
        config->RegistryModel.declare(
            keyed("t_item", "item_id")
                .add_column({.name = "name", .type = sql::types::String(8), .nullable = false})
                .add_column({.name = "price", .type = sql::types::Numeric(10, 2)})
                .add_column({.name = "qty", .type = sql::types::Integer(), .nullable = false, .default_ = 1})
                .add_column(
                    {.name = "active", .type = sql::types::Boolean(), .nullable = false, .default_ = true})
                .add_column({.name = "made_on", .type = sql::types::Date()})
                .add_column({.name = "tenant_id", .type = sql::types::BigInteger(), .nullable = false})
                .add_column({.name = "note", .type = sql::types::Text()})));
});

// These three tables go into the same shop registry as t_item.
TALORAN_MODULE("generic_fixture.shop.views", [](rt::Module& m) {
    auto config = config_of("generic_fixture.shop.meta_config");
    m.define("TDual", config->RegistryModel.declare(keyed("t_dual", "dual_id")));
    m.define("VDual", config->RegistryModel.declare(keyed("v_dual", "dual_id")));
    // Bound as a handle to the model, the other way a module can hold one.
    m.define("VItem",
             std::make_shared<sql::Model>(config->RegistryModel.declare(keyed("v_item", "item_id"))));
});

TALORAN_MODULE("generic_fixture.archive.meta_config", [](rt::Module& m) {
    // Same engine name as shop but schema "archive". t_box is declared in this registry but not
    // bound to a name in the module.
    auto config = m.define("MetaConfig", make_config("Shop", "archive"));
    config->RegistryModel.declare(keyed("t_box", "box_id"));
});

TALORAN_MODULE("generic_fixture.other.meta_config", [](rt::Module& m) {
    // A t_item also exists here, under engine "Other" and schema "shop", separate from the shop
    // config's t_item because it is declared in this config's own registry.
    auto config = m.define("MetaConfig", make_config("Other", "shop"));
    config->RegistryModel.declare(keyed("t_item", "item_id"));
});

// The shop meta_config and t_item modules are not named here: they load through generic_fixture
// and the views module.
void import_fixture_modules() {
    for (const char* name : {"generic_fixture", "generic_fixture.shop.views",
                             "generic_fixture.archive.meta_config", "generic_fixture.other.meta_config"})
        rt::import_module(name);
}

}  // namespace taloran_generic::testing
