/*
 * Builds, for each table model the application declares, a validating model from the table's
 * columns, and resolves an entity (schema name, entity name, engine name, optional module) to one
 * of them. Resolution reads an index made by scanning the enabled routers' packages and their
 * submodules for meta configurations and bound table models. The index is published in a snapshot
 * cell and rebuilt under a mutex only when a lookup misses. Model objects are interned and never
 * freed, so an entity holds a plain pointer to its model.
 */
#include "generic/meta/entity_class.hpp"

#include "core/config/app_config.hpp"
#include "core/exception/service_exception.hpp"
#include "core/meta/routecfg.hpp"
#include "generic/meta/snapshot.hpp"
#include "generic/meta/string_map.hpp"
#include "platform/runtime/modules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace taloran_generic {

namespace json = boost::json;
namespace model = taloran::model;
namespace rt = taloran::rt;
using detail::StringMap;
using taloran_core::AppConfig;
using taloran_core::MetaConfigSetting;
using taloran_core::ValidError;

namespace {

// Filled by the tenant guard before every write, so a payload need not give them.
constexpr std::string_view kStampedColumns[] = {"tenant_id",     "create_by",   "create_person",
                                                "create_at",     "create_date", "update_by",
                                                "update_person", "update_at",   "update_date"};

// Exact, case-sensitive match against the nine names.
bool is_stamped(std::string_view column) {
    return std::find(std::begin(kStampedColumns), std::end(kStampedColumns), column) !=
           std::end(kStampedColumns);
}

// ISO forms, as the toolkit turns texts into dates and times.
constexpr const char* kDatePattern = "^[0-9]{4}-[0-9]{2}-[0-9]{2}$";
// Accepts "12:30", "12:30:05" and "12:30:05.123456"; a fraction needs seconds and has at most six
// digits.
constexpr const char* kTimePattern = "^[0-9]{2}:[0-9]{2}(:[0-9]{2}([.][0-9]{1,6})?)?$";
// A date alone, or a date and a time joined by "T" or a space; no zone suffix is accepted.
constexpr const char* kDateTimePattern =
    "^[0-9]{4}-[0-9]{2}-[0-9]{2}([T ][0-9]{2}:[0-9]{2}(:[0-9]{2}([.][0-9]{1,6})?)?)?$";

// Dates, times and every other kind fall to string, so their form is checked by the patterns in
// column_options rather than by the type.
model::TypePtr column_type(const sql::ColumnType& type) {
    using K = sql::TypeKind;
    switch (type.kind) {
        case K::SmallInteger:
        case K::Integer:
        case K::BigInteger:
            return model::Type::integer();
        case K::Numeric:
        case K::Float:
        case K::Double:
            return model::Type::number();
        case K::Boolean:
            return model::Type::boolean();
        case K::Json:
            return model::Type::any();
        default:
            return model::Type::string();
    }
}

model::FieldOptions column_options(const sql::Column& column) {
    using K = sql::TypeKind;
    model::FieldOptions options;
    // Required only when nothing else fills the column. For example, a NOT NULL title with no
    // default is required, while a NOT NULL create_by is not, because the tenant guard stamps it.
    options.required =
        !column.nullable && column.default_.is_null() && !column.autoincrement && !is_stamped(column.name);
    // Only strings with a declared length get a maximum; an unbounded text column gets none.
    if (column.type.kind == K::String && column.type.length) options.max_length = *column.type.length;
    if (column.type.kind == K::Date) options.pattern = kDatePattern;
    if (column.type.kind == K::Time) options.pattern = kTimePattern;
    if (column.type.kind == K::DateTime) options.pattern = kDateTimePattern;
    if (!column.comment.empty()) options.description = column.comment;
    return options;
}

model::Schema schema_of(const sql::TableModel& table) {
    model::Schema schema(table.name());
    for (const auto& column : table.columns()) {
        model::TypePtr type = column_type(column.type);
        // Null stands for "not given" where something else fills the column.
        model::FieldOptions options = column_options(column);
        // Made optional so that an explicit null passes validation; model_validate then drops a
        // null aimed at a non-nullable column.
        if (column.nullable || !options.required) type = model::Type::optional(type);
        schema.field(column.name, std::move(type), std::move(options));
    }
    return schema;
}

// Byte-wise after tolower; strings of different length are never equal, because the four-iterator
// std::equal compares lengths too.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// ---- the index of declared models ------------------------------------------------------------------

struct Candidate {
    const ModelClass* model_class;
    std::string engine_name;  // of the configuration that declared it
};

struct Index {
    // schema name -> entity name -> the models declared for it, in the order found
    StringMap<StringMap<std::vector<Candidate>>> by_schema;
    // module name -> entity name -> model
    StringMap<StringMap<const ModelClass*>> by_module;
};

// ModelClass objects are made once per (table model, module) and never freed, so an EntityClass can
// hand out plain references; the set is bounded by the models the program declares.
const ModelClass* intern(const sql::Model& table, const std::string& module_name) {
    // The map is allocated and never deleted, so it outlives static destruction; the same (table,
    // module) pair always yields the same pointer.
    static std::mutex mutex;
    static auto* interned =
        new std::map<std::pair<const sql::TableModel*, std::string>, std::unique_ptr<ModelClass>>();
    std::lock_guard lock(mutex);
    auto& slot = (*interned)[{table.get(), module_name}];
    if (!slot) slot = std::make_unique<ModelClass>(table, module_name);
    return slot.get();
}

struct Owner {
    std::string module;
    bool is_package;
};

// The table model a module global holds: bound as the model itself, or as a sql::Model handle.
const sql::TableModel* bound_table(const rt::Global& global) {
    if (auto table = global.as<sql::TableModel>()) return table.get();
    if (auto handle = global.as<sql::Model>()) return handle->get();
    return nullptr;
}

std::shared_ptr<const Index> build_index() {
    struct FoundConfig {
        std::shared_ptr<MetaConfigSetting> config;
        std::string module;
    };
    std::vector<FoundConfig> configs;
    std::unordered_set<const MetaConfigSetting*> seen;
    std::unordered_map<const sql::TableModel*, Owner> owners;

    for (const auto& entry : AppConfig.routers()) {
        const std::string package = entry.name();
        // Skips disabled entries, taloran_core and packages the runtime cannot find.
        if (!entry.enabled() || package == "taloran_core" || !rt::find_module(package)) continue;
        std::vector<std::string> names{package};
        for (auto& info : rt::walk_packages(package)) names.push_back(std::move(info.name));
        for (const auto& name : names) {
            rt::Module* module = rt::find_module(name);
            // A module that has not been imported contributes nothing, so its configurations and
            // models stay unknown until a later rebuild.
            if (!module || !module->is_imported()) continue;
            const bool is_package = module->is_package();
            for (const auto& global : module->globals()) {
                if (auto config = global.as<MetaConfigSetting>()) {
                    // A configuration bound in several modules is kept once, under the first
                    // module that holds it.
                    if (seen.insert(config.get()).second) configs.push_back({std::move(config), name});
                } else if (const sql::TableModel* table = bound_table(global)) {
                    // The first module seen owns a table, but a plain module replaces a package.
                    // If package "app" re-exports a model declared in "app.tables", "app" is
                    // scanned first and "app.tables" then takes over.
                    auto [it, fresh] = owners.try_emplace(table, Owner{name, is_package});
                    // A package that re-exports a model did not declare it.
                    if (!fresh && it->second.is_package && !is_package) it->second = Owner{name, is_package};
                }
            }
        }
    }

    auto index = std::make_shared<Index>();
    for (const auto& [config, config_module] : configs) {
        for (const auto& table : config->Registry->metadata.tables()) {
            auto owner = owners.find(table.get());
            // A table that no module global binds is attributed to the module that holds its
            // configuration.
            const std::string& module = owner != owners.end() ? owner->second.module : config_module;
            const ModelClass* model_class = intern(table, module);
            // by_schema keeps every candidate, one per configuration; by_module keeps the first
            // per entity name.
            index->by_schema[config->SchemaName][table->name()].push_back({model_class, config->EngineName});
            index->by_module[module].try_emplace(table->name(), model_class);
        }
    }
    return index;
}

// Null until the first lookup builds it.
detail::SnapshotCell<Index>& index_cell() {
    // Leaked on purpose: lookups during exit must still find the cell.
    static auto* cell = new detail::SnapshotCell<Index>(nullptr);  // never destroyed: lookups may run at exit
    return *cell;
}
// Serialises rebuilds, so threads that miss at once scan the modules once.
std::mutex g_rebuild;

const ModelClass* find_in(const Index* index, const EntityClass::Options& o) {
    if (!index) return nullptr;
    // A module hit wins outright; a module miss falls back to the schema lookup rather than
    // failing.
    if (o.module_name) {
        if (auto m = index->by_module.find(*o.module_name); m != index->by_module.end())
            if (auto e = m->second.find(o.entity_name); e != m->second.end()) return e->second;
    }
    auto s = index->by_schema.find(o.schema_name);
    if (s == index->by_schema.end()) return nullptr;
    auto e = s->second.find(o.entity_name);
    if (e == s->second.end() || e->second.empty()) return nullptr;
    // Engine names compare case-insensitively, and the first declared candidate is the fallback.
    // With "notes" declared under "Demo" then "Meta", engine "demo" gets the Demo model and engine
    // "Other" also gets the Demo model.
    for (const auto& candidate : e->second)
        if (iequals(candidate.engine_name, o.engine_name)) return candidate.model_class;
    return e->second.front().model_class;
}

const ModelClass* find_model(const EntityClass::Options& o) {
    auto& cell = index_cell();
    // Lock-free fast path on the published index.
    const std::shared_ptr<const Index> seen = cell.current();
    if (const ModelClass* found = find_in(seen.get(), o)) return found;
    std::lock_guard lock(g_rebuild);
    // Re-read under the lock: a thread that waited here may find an index another thread published
    // while it waited.
    std::shared_ptr<const Index> latest = cell.load();
    if (latest && latest != seen)  // another thread rebuilt it meanwhile
        if (const ModelClass* found = find_in(latest.get(), o)) return found;
    // Still missing, so rescan. A name no module declares therefore costs a full scan on every
    // lookup, which is also what lets models from modules imported later be found.
    latest = build_index();
    cell.publish(latest);
    return find_in(latest.get(), o);
}

}  // namespace

ModelClass::ModelClass(sql::Model table, std::string module_name)
    : table_(std::move(table)), module_name_(std::move(module_name)), schema_(schema_of(*table_)) {}

sql::Record ModelClass::model_validate(const json::value& payload) const {
    json::value valid = schema_.validate(payload);
    // validate throws for any non-object, so this cast holds.
    const json::object& given = payload.get_object();  // validate refuses anything else
    sql::Record record(table_);
    for (const auto& [key, value] : valid.get_object()) {
        // Only keys the caller gave are set. Fields the schema merely filled in are left out, so
        // the database default or the stamp applies.
        if (!given.contains(key)) continue;
        const sql::Column& column = table_->column(key);
        // A null for a non-nullable column is dropped, leaving that column to its default, its
        // sequence or the tenant guard.
        if (value.is_null() && !column.nullable) continue;
        // Converted to the column's own type, for example the JSON integer 3 stored as a value of
        // a Numeric column.
        record.set(column.name, column.type.coerce(sql::Value::from_json(value)));
    }
    return record;
}

EntityClass::EntityClass(Options options) : model_class_(find_model(options)) {
    // Raised when no configuration loaded so far declares the entity; the message is built before
    // the options are moved from.
    if (!model_class_)
        throw ValidError({.message = "验证失败",
                          .fields = "entity_name",
                          .errors = fmt::format("{}.{} 没有已加载的模型定义，请检查元数据配置",
                                                options.schema_name, options.entity_name)});
    entity_name_ = std::move(options.entity_name);
    schema_name_ = std::move(options.schema_name);
    engine_name_ = std::move(options.engine_name);
    module_name_ = std::move(options.module_name);
}

void EntityClass::_reset_index_for_testing() {
    // Takes the rebuild lock so the reset cannot interleave with a rebuild; the next lookup
    // rescans.
    std::lock_guard lock(g_rebuild);
    index_cell().publish(nullptr);
}

TALORAN_MODULE("taloran_generic.meta.entity_class", [](rt::Module&) {
    // Imported first so the route configuration and exception types are registered before this
    // module.
    rt::import_module("taloran_core.meta.routecfg");
    rt::import_module("taloran_core.exception.service_exception");
});

}  // namespace taloran_generic
