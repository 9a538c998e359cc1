#include "generic/meta/service.hpp"

#include "core/exception/service_exception.hpp"
#include "core/logger/logging_.hpp"
#include "core/services/data_service.hpp"
#include "generic/meta/snapshot.hpp"
#include "generic/meta/string_map.hpp"
#include "meta/generate/entity_table/meta_schema.hpp"
#include "meta/generate/entity_table/meta_table.hpp"
#include "meta/generate/entity_table/meta_view.hpp"
#include "platform/runtime/modules.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

namespace taloran_generic {

namespace asio = boost::asio;
using detail::StringMap;
using taloran_core::AsyncSessionService;
using taloran_core::logging;
using taloran_core::QueryService;
using taloran_core::ValidError;

KeyError::KeyError(std::string key)
    : std::out_of_range(fmt::format("meta_schema_id {} 没有对应的 schema 记录", key)), key_(std::move(key)) {}

namespace {

// The module name recorded for one entity of one schema: set once, by the first lookup that built the
// entity's EntityClass, and read by every later lookup without a lock.
class ModuleSlot {
  public:
    ~ModuleSlot() { delete name_.load(std::memory_order_relaxed); }
    const std::string* get() const noexcept { return name_.load(std::memory_order_acquire); }
    // An entry already recorded is never overwritten.
    void record(const std::string& module_name) {
        auto fresh = std::make_unique<const std::string>(module_name);
        const std::string* expected = nullptr;
        if (name_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) fresh.release();
    }

  private:
    std::atomic<const std::string*> name_{nullptr};
};

// One schema's module map: entity name -> its slot. Only load steps touch the map itself (under the
// write lock); lookups reach the slots through the entity map, so they never read this map.
using ModuleMap = StringMap<std::shared_ptr<ModuleSlot>>;

struct Entity {
    std::string name;                    // table or view name
    std::shared_ptr<ModuleSlot> module;  // the slot of `name` in the schema's module map
};
using EntityMap = StringMap<Entity>;

// The directory's maps as one value. Published snapshots are never modified, the module maps and
// slots they point at aside; a change copies the maps, sharing the entity maps it leaves alone.
struct State {
    StringMap<std::string> _schema_path_mapping;  // schema router name -> schema name
    StringMap<std::shared_ptr<const EntityMap>>
        _schema_mapping;                                    // schema name -> entity router name -> entity
    StringMap<std::string> _engine_mapping;                 // schema name -> data-source name
    StringMap<std::shared_ptr<ModuleMap>> _module_mapping;  // schema name -> its module map
};

// A router name as a key. A record without one is unreachable by any path segment, as its null key
// would be, so it is not stored at all.
std::optional<std::string> router_key(const taloran::sql::Record& record) {
    const auto& v = record.get("router_name");
    if (v.is_null()) return std::nullopt;
    return v.kind() == taloran::sql::Value::Kind::Text ? v.as_text() : v.to_string();
}

std::string text_of(const taloran::sql::Value& v) {
    return v.kind() == taloran::sql::Value::Kind::Text ? v.as_text() : v.to_string();
}

}  // namespace

struct GenericMetaService::Impl {
    detail::SnapshotCell<State> state{std::make_shared<const State>()};
    // Serialises the writers (load steps and close) against each other; lookups never take it.
    std::mutex write_lock;

    void _init() { state.publish(std::make_shared<const State>()); }

    // Runs `change` on a copy of the current state and publishes the copy, also when `change` throws
    // (what it wrote before the error stays, as it would in maps changed in place).
    template <class Change>
    void update(Change change) {
        std::lock_guard lock(write_lock);
        auto next = std::make_shared<State>(*state.load());
        struct Publish {
            Impl* self;
            std::shared_ptr<State>& next;
            ~Publish() { self->state.publish(std::move(next)); }
        } publish{this, next};
        change(*next);
    }

    // Adds the entities of `records` (tables or views) to their schemas' maps. The schema id of each
    // record must be in `schema_ids`, else KeyError, with the records before it kept.
    void add_entities(const std::vector<taloran::sql::Record>& records, const char* name_column,
                      const StringMap<std::string>& schema_ids) {
        update([&](State& s) {
            // Each touched schema's entity map is copied once, then filled in place before publication.
            StringMap<std::shared_ptr<EntityMap>> fresh;
            struct Flush {
                State& s;
                StringMap<std::shared_ptr<EntityMap>>& fresh;
                ~Flush() {
                    for (auto& [schema, map] : fresh) s._schema_mapping[schema] = std::move(map);
                }
            } flush{s, fresh};
            for (const auto& record : records) {
                std::string id = text_of(record.get("meta_schema_id"));
                auto schema = schema_ids.find(id);
                if (schema == schema_ids.end()) throw KeyError(std::move(id));
                const std::string& schema_name = schema->second;
                auto& map = fresh[schema_name];
                if (!map) {
                    auto current = s._schema_mapping.find(schema_name);
                    map = current != s._schema_mapping.end() && current->second
                              ? std::make_shared<EntityMap>(*current->second)
                              : std::make_shared<EntityMap>();
                }
                auto key = router_key(record);
                if (!key) continue;
                std::string entity_name = text_of(record.get(name_column));
                auto& modules = s._module_mapping[schema_name];
                if (!modules) modules = std::make_shared<ModuleMap>();
                auto& slot = (*modules)[entity_name];
                if (!slot) slot = std::make_shared<ModuleSlot>();
                (*map)[*key] = Entity{std::move(entity_name), slot};
            }
        });
    }
};

std::atomic<GenericMetaService::Impl*> GenericMetaService::_instance{nullptr};
std::mutex GenericMetaService::_lock;

namespace {
// Closes the directory at process exit. Made on the first construction, so it is destroyed before the
// logging facade, which exists from program start.
struct ExitRelease {
    ~ExitRelease() { GenericMetaService()._release_at_exit(); }
};
}  // namespace

GenericMetaService::GenericMetaService() {
    Impl* instance = _instance.load(std::memory_order_acquire);
    if (!instance) {
        std::lock_guard lock(_lock);
        instance = _instance.load(std::memory_order_acquire);
        if (!instance) {
            // Never deleted: handles may outlive the exit release.
            auto made = std::make_unique<Impl>();
            made->_init();
            // Recorded only now, so a caller that finds it without the lock finds its maps made.
            instance = made.release();
            _instance.store(instance, std::memory_order_release);
            static ExitRelease exit_release;
        }
    }
    self_ = instance;
}

asio::awaitable<void> GenericMetaService::initialize(AsyncSession* db) const {
    Impl* self = self_;
    if (db) {
        co_await _load_into(self, *db);
        co_return;
    }
    co_await AsyncSessionService().get_session(
        "Meta",
        [self](AsyncSession& session) -> asio::awaitable<void> { co_await _load_into(self, session); });
}

asio::awaitable<void> GenericMetaService::_load(AsyncSession& db) const {
    return _load_into(self_, db);
}

asio::awaitable<void> GenericMetaService::_load_into(Impl* self, AsyncSession& db) {
    // meta_schema_id -> schema name, for this load only.
    StringMap<std::string> schema_id_mapping;

    auto schemas = co_await QueryService::query_columns_all(db, taloran_meta::MetaSchema(), std::nullopt);
    self->update([&](State& s) {
        for (const auto& record : schemas) {
            std::string schema_name = text_of(record.get("schema_name"));
            if (auto key = router_key(record)) s._schema_path_mapping[*key] = schema_name;
            s._schema_mapping[schema_name] = std::make_shared<const EntityMap>();
            s._module_mapping[schema_name] = std::make_shared<ModuleMap>();  // recorded names forgotten
            s._engine_mapping[schema_name] = text_of(record.get("engine_name"));
            schema_id_mapping[text_of(record.get("meta_schema_id"))] = std::move(schema_name);
        }
    });

    const auto& tables_model = taloran_meta::MetaTable();
    auto tables = co_await QueryService::query_columns_all(
        db, tables_model, tables_model->c("is_active") == taloran::sql::true_());
    self->add_entities(tables, "table_name", schema_id_mapping);

    const auto& views_model = taloran_meta::MetaView();
    auto views = co_await QueryService::query_columns_all(
        db, views_model, views_model->c("is_active") == taloran::sql::true_());
    self->add_entities(views, "view_name", schema_id_mapping);
}

EntityClass GenericMetaService::get_metadata(std::string_view schema_path,
                                             std::string_view entity_path) const {
    // One snapshot for the whole lookup: a load or close published meanwhile does not mix in.
    const std::shared_ptr<const State> snapshot = self_->state.current();
    const State& s = *snapshot;

    auto path = s._schema_path_mapping.find(schema_path);
    if (path == s._schema_path_mapping.end())
        throw ValidError({.message = "验证失败",
                          .fields = "schema_path",
                          .errors = std::string(schema_path) + "不存在，请检查元数据设置"});
    const std::string& schema_name = path->second;
    const std::string& engine_name = s._engine_mapping.at(schema_name);

    const EntityMap& entities = *s._schema_mapping.at(schema_name);
    auto entity = entities.find(entity_path);
    if (entity == entities.end())
        throw ValidError({.message = "验证失败",
                          .fields = "entity_path",
                          .errors = std::string(entity_path) + "不存在，请检查元数据设置"});
    const Entity& found = entity->second;

    const std::string* recorded = found.module->get();
    EntityClass result({.entity_name = found.name,
                        .schema_name = schema_name,
                        .engine_name = engine_name,
                        .module_name = recorded ? std::optional<std::string>(*recorded) : std::nullopt});
    if (!recorded) found.module->record(result.model_class().module_name());
    return result;
}

void GenericMetaService::close() const {
    self_->update([](State& s) {
        s._schema_path_mapping.clear();
        s._schema_mapping.clear();
    });
}

void GenericMetaService::_release_at_exit() const noexcept {
    try {
        close();
    } catch (const std::exception& e) {
        try {
            logging.warning(std::string("GenericMetaService.__del__ 同步资源关闭异常: ") + e.what());
        } catch (...) {
        }
    }
}

TALORAN_MODULE("taloran_generic.meta.service", [](taloran::rt::Module&) {
    taloran::rt::import_module("taloran_core.services.sessionhub");
    taloran::rt::import_module("taloran_core.logger.logging_");
    taloran::rt::import_module("taloran_core.services.data_service");
    taloran::rt::import_module("taloran_meta.generate.entity_table.meta_schema");
    taloran::rt::import_module("taloran_meta.generate.entity_table.meta_table");
    taloran::rt::import_module("taloran_meta.generate.entity_table.meta_view");
    taloran::rt::import_module("taloran_generic.meta.entity_class");
});

}  // namespace taloran_generic
