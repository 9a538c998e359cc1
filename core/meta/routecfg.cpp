/*
 * Holds the metadata of one generated route. The constructor creates a fresh SQL registry, stores
 * the options, then derives the schema qualifiers by asking DatabaseEngine whether the engine
 * supports schemas. A map from router path to table or view name supports add, lookup, remove and
 * clear. The module registration defines nothing; it imports the logging and engine modules this
 * file calls into.
 */
#include "core/meta/routecfg.hpp"

#include "core/engine/database_engine.hpp"
#include "core/logger/logging_.hpp"
#include "platform/runtime/modules.hpp"

#include <exception>

namespace taloran_core {

namespace {
std::optional<std::vector<std::string>> tags_of(const std::optional<std::string>& tag) {
    // An absent or empty tag gives nullopt rather than an empty list; "auth" gives {"auth"}.
    if (!tag || tag->empty()) return std::nullopt;
    return std::vector<std::string>{*tag};
}
}  // namespace

MetaConfigSetting::MetaConfigSetting(Options options)
    : Registry(std::make_shared<taloran::sql::Registry>()),
      RegistryModel(Registry),
      EngineName(std::move(options.engine_name.value)),
      RouterTags(tags_of(options.router_tags.value)),
      RouterPath(std::move(options.router_path.value)),
      SchemaName(std::move(options.schema_name.value)) {
    // Both read EngineName and SchemaName, set above.
    SchemaTable = _get_table_schema();
    SchemaForeignKey = _get_foreign_schema();
    AuthRole = std::move(options.auth_role);
}

std::optional<std::string> MetaConfigSetting::_get_table_schema() const {
    try {
        // Any std::exception from the engine lookup is logged as a warning and treated as no
        // schema support, so the constructor still completes. Because the constructor calls this
        // twice (directly and through _get_foreign_schema), one failure logs two warnings.
        if (DatabaseEngine().support_schema(EngineName)) return SchemaName;
        return std::nullopt;
    } catch (const std::exception& e) {
        logging.warning(std::string("获取引擎信息失败: ") + e.what());
        return std::nullopt;
    }
}

std::string MetaConfigSetting::_get_foreign_schema() const {
    // Asks the registry again rather than reading SchemaTable.
    std::optional<std::string> schema = _get_table_schema();
    // "public" gives "public."; an empty schema name gives "", the same as no schema support.
    if (schema && !schema->empty()) return *schema + ".";
    return "";
}

void MetaConfigSetting::add_router_path(std::string router_path, std::string table_or_view_name) {
    // operator[] overwrites an existing mapping for the same path.
    _router_list[std::move(router_path)] = std::move(table_or_view_name);
}

std::optional<std::string> MetaConfigSetting::get_router_path(std::string_view router_path) const {
    auto it = _router_list.find(std::string(router_path));
    // An unknown path gives nullopt, never an empty name.
    if (it == _router_list.end()) return std::nullopt;
    return it->second;
}

void MetaConfigSetting::remove_router_path(std::string_view router_path) {
    // Erasing a path not present does nothing.
    _router_list.erase(std::string(router_path));
}

void MetaConfigSetting::clear_router_paths() {
    _router_list.clear();
}

TALORAN_MODULE("taloran_core.meta.routecfg", [](taloran::rt::Module&) {
    taloran::rt::import_module("taloran_core.logger.logging_");
    taloran::rt::import_module("taloran_core.engine.database_engine");
});

}  // namespace taloran_core
