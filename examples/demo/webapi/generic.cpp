// The demo's generic data routes: a table of the catalogue, read and written through its two URL
// segments, with the model the application declared for it.
//
//   GET  /api/generic/{schema_path}/{entity_path}?format=list|page&limit=20&offset=0
//        list: the rows, by key; page: {"rows": [...], "total": n}, the total before limit and offset
//   POST /api/generic/{schema_path}/{entity_path}
//        one object or a list of objects, each validated against the entity's columns, all inserted in
//        one session: one invalid item is a 422 naming the item and the field, and nothing is stored
//
// Both need a login. The permission check takes the entity path as the policy object, with the action
// "read" or "create"; the demo's roles get them for "notes" ("viewer" reads, "editor" also creates).
// Rows are read and written through the data services on the entity's own data source, so the tenant
// guard filters every read by the caller's tenant and stamps every write with it.
#include "examples/demo/webapi/generic.hpp"

#include "app/checker.hpp"
#include "auth/auth/guardroute.hpp"
#include "core/config/app_config.hpp"
#include "core/logger/logging_.hpp"
#include "core/schemas/response.hpp"
#include "core/services/data_service.hpp"
#include "core/tools/tenantgate.hpp"
#include "examples/demo/entity_table/t_note.hpp"
#include "examples/demo/meta_config.hpp"
#include "generic/meta/service.hpp"
#include "generic/services/crudsvc.hpp"
#include "meta/generate/entity_table/catalog_models.hpp"
#include "platform/model/errors.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/web/exceptions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace taloran_demo {

namespace web = taloran::web;
namespace sql = taloran::sql;
namespace json = boost::json;
namespace model = taloran::model;
using taloran_auth::AuthRouter;
using taloran_auth::AuthService;
using taloran_core::AppConfig;
using taloran_core::AsyncSession;
using taloran_core::AsyncSessionService;
using taloran_core::DataService;
using taloran_core::QueryService;
using taloran_core::ResponseUtil;
using taloran_core::TenantManager;
using taloran_generic::EntityClass;
using taloran_generic::GenericMetaService;
using taloran_generic::GenericService;
using taloran_generic::ModelClass;

namespace {

constexpr const char* kRead = "read";
constexpr const char* kCreate = "create";

// The demo's catalogue: its schema's path and the entities under it (path, table).
constexpr const char* kSchemaPath = "demo";
const std::pair<const char*, const char*> kEntities[] = {{"notes", Note::tablename}};

// Who and when a row was written: the tenant guard stamps these, so a payload cannot set them.
constexpr std::string_view kAuditColumns[] = {"create_by", "create_person", "create_at", "create_date",
                                              "update_by", "update_person", "update_at", "update_date"};

using Current = web::Depends<&AuthService::get_current_user>;
using Permission = web::Depends<&AuthService::get_permission>;
using Limit = web::Query<"limit", int, web::Rules{.default_ = 20, .ge = 1, .le = 100}>;
using Offset = web::Query<"offset", int, web::Rules{.default_ = 0, .ge = 0}>;

// The format of a list answer: "list" (the default) or "page"; other codes, "tree" included, are a 422.
bool wants_page(const std::optional<std::string>& format) {
    const std::string code = format.value_or("list");
    if (code == "list" || code == "page") return code == "page";
    throw web::RequestValidationError({model::ErrorRecord{
        .type = "literal_error",
        .loc = {"query", "format"},
        .msg = "Input should be 'list' or 'page'",
        .input = json::string(code),
        .ctx = json::object{
            {"expected", fmt::format("'list'（{}）或 'page'（{}）", GenericService::format_label("list"),
                                     GenericService::format_label("page"))}}}});
}

// The entity of the two segments, once the caller may `action` it (PermError otherwise). The segments
// are resolved first, so an unknown path is answered as such whoever asks.
EntityClass permitted_entity(const std::string& schema_path, const std::string& entity_path,
                             const Current& user, const Permission& permission, const char* action) {
    EntityClass entity = GenericMetaService().get_metadata(schema_path, entity_path);
    permission->has_permission(user->username, entity_path, action);
    return entity;
}

// The model class as GenericService sees it: validates one item, without the audit columns, and names
// the item of a list in the location of its failures ("1 -> title").
struct BodyItems {
    const ModelClass& model_class;
    bool list;
    mutable std::int64_t next = 0;

    sql::Record model_validate(const json::value& payload) const {
        const std::int64_t item = next++;
        try {
            if (!payload.is_object()) return model_class.model_validate(payload);
            json::object fields = payload.get_object();
            for (std::string_view column : kAuditColumns) fields.erase(column);
            return model_class.model_validate(fields);
        } catch (const model::ValidationError& e) {
            if (!list) throw;
            std::vector<model::ErrorRecord> errors = e.errors();
            for (auto& r : errors) r.loc.insert(r.loc.begin(), item);
            throw model::ValidationError(e.title(), std::move(errors));
        }
    }
};

web::awaitable<json::value> read_rows(web::Path<"schema_path"> schema_path,
                                      web::Path<"entity_path"> entity_path,
                                      web::Query<"format", std::optional<std::string>> format, Limit limit,
                                      Offset offset, Current user, Permission permission) {
    const bool page = wants_page(*format);
    const EntityClass entity = permitted_entity(*schema_path, *entity_path, user, permission, kRead);
    const sql::Model& table = entity.model_class().table();
    const std::int64_t count = *limit;
    const std::int64_t skip = *offset;
    std::vector<sql::Record> found;
    std::int64_t total = 0;
    co_await AsyncSessionService().get_session(
        entity.engine_name(), [&](AsyncSession& db) -> web::awaitable<void> {
            found = co_await QueryService::query_columns_page(db, table, std::nullopt, count, skip);
            // Counting costs a pass over the tenant's rows: only a page answers it.
            if (page) total = co_await QueryService::query_columns_count(db, table, std::nullopt);
        });
    json::array rows;
    rows.reserve(found.size());
    for (const auto& row : found) rows.push_back(row.to_json());
    json::value data = page ? json::value(json::object{{"rows", std::move(rows)}, {"total", total}})
                            : json::value(std::move(rows));
    co_return ResponseUtil::success({.data = std::move(data), .message = "查询成功"});
}

web::awaitable<json::value> create_rows(web::Path<"schema_path"> schema_path,
                                        web::Path<"entity_path"> entity_path, web::Json<json::value> body,
                                        Current user, Permission permission) {
    const EntityClass entity = permitted_entity(*schema_path, *entity_path, user, permission, kCreate);
    const ModelClass& model_class = entity.model_class();
    // Every item is validated before the first insert.
    const BodyItems items_of{.model_class = model_class, .list = body->is_array()};
    std::vector<sql::Record> items = GenericService::get_model_list(*body, items_of);
    json::array created;
    created.reserve(items.size());
    // One session for the whole list: a failure on any item rolls every insert back.
    co_await AsyncSessionService().get_session(
        entity.engine_name(), [&](AsyncSession& db) -> web::awaitable<void> {
            for (auto& item : items) {
                taloran_core::CreateModel fields(item);
                sql::Record row = co_await DataService::create(db, model_class.table(), std::move(fields));
                created.push_back(row.to_json());
            }
        });
    const std::size_t n = created.size();
    co_return ResponseUtil::success(
        {.data = std::move(created), .message = fmt::format("新增 {} 条记录", n)});
}

// Adds `action` on `object` under `role` to the default-policy table, once.
void allow(const std::string& role, const std::string& object, const std::string& action) {
    auto& actions = AuthRouter::permission_rules[role][object];
    if (std::find(actions.begin(), actions.end(), action) == actions.end()) actions.push_back(action);
}

// The catalogue row of `model` that `condition` finds, added with `fields` when there is none.
web::awaitable<sql::Record> ensure_row(AsyncSession& db, const sql::Model& model, sql::Expr condition,
                                       json::object fields) {
    std::optional<sql::Expr> where = std::move(condition);
    auto found = co_await QueryService::query_columns_first(db, model, std::move(where));
    if (found) co_return std::move(*found);
    taloran_core::CreateModel create_model(std::move(fields));
    co_return co_await DataService::create(db, model, std::move(create_model));
}

json::object schema_row() {
    const auto& config = MetaConfig();
    return json::object{
        {"schema_name", config.SchemaName}, {"router_name", kSchemaPath},  {"router_tags", "演示"},
        {"engine_name", config.EngineName}, {"comment", "演示应用的数据"}, {"is_active", true}};
}

json::object table_row(std::int64_t schema_id, const char* table, const char* path) {
    return json::object{
        {"meta_schema_id", schema_id}, {"table_name", table}, {"router_name", path}, {"is_active", true}};
}

}  // namespace

web::awaitable<void> fill_demo_catalogue() {
    if (AppConfig.environment().is_prod()) co_return;
    const auto& catalogue = taloran_meta::catalog_models();
    auto [metadata, message] = co_await taloran_app::check_metadata_to_database(
        catalogue.registry.metadata, taloran_meta::kMetaEngineName);
    if (!message.empty()) taloran_core::logging.debug("演示目录 - " + message);
    co_await AsyncSessionService().get_session(
        taloran_meta::kMetaEngineName, [&](AsyncSession& db) -> web::awaitable<void> {
            TenantManager::set({.username = "系统初始化", .tenant_id = AppConfig.get_default_tenant_id()});
            const sql::Model& schemas = catalogue.MetaSchema;
            // Arguments as named values: g++ 12 may destroy a temporary in an awaited call twice.
            sql::Expr same_name = schemas->c("schema_name") == MetaConfig().SchemaName;
            json::object fields = schema_row();
            sql::Record schema = co_await ensure_row(db, schemas, std::move(same_name), std::move(fields));
            const std::int64_t schema_id = schema.get<std::int64_t>("meta_schema_id");
            const sql::Model& tables = catalogue.MetaTable;
            for (const auto& [path, table] : kEntities) {
                sql::Expr same =
                    sql::and_({tables->c("meta_schema_id") == schema_id, tables->c("table_name") == table});
                json::object row = table_row(schema_id, table, path);
                co_await ensure_row(db, tables, std::move(same), std::move(row));
            }
        });
}

TALORAN_MODULE("taloran_demo.webapi.generic", [](taloran::rt::Module& m) {
    taloran::rt::import_module("taloran_demo.entity_table.t_note");
    taloran::rt::import_module("taloran_generic.meta.entity_class");
    auto router = std::make_shared<AuthRouter>(
        taloran_auth::AuthRouterOptions{.prefix = "/api/generic", .tags = {"通用数据"}});
    router->get("/{schema_path}/{entity_path}", {.summary = "按元数据读取实体数据（list 或 page）"},
                read_rows);
    router->post("/{schema_path}/{entity_path}", {.summary = "按元数据新增实体数据（一个对象或对象列表）"},
                 create_rows);
    // The routes check the entity path themselves, so the demo's roles get their rows here.
    for (const auto& [path, table] : kEntities) {
        allow("viewer", path, kRead);
        allow("editor", path, kCreate);
    }
    m.define<AuthRouter, web::APIRouter>("generic_router", router);
});

}  // namespace taloran_demo
