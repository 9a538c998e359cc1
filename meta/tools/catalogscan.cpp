/*
 * Reads the catalogue through the generic query service: a schema by name, the tables and views of
 * a schema, or one table or view of a schema together with its relations. Each query builds a JSON
 * request and hands it to QueryService along with the matching model. The request holds a filter
 * on the row, filter_relation (which keeps only active related rows when is_active is set) and
 * relation (which names the relations to load). Every public method first checks that a session
 * was given, and an unknown schema raises ValidError. Table and view lookups fetch the schema
 * first, because their filter needs its meta_schema_id.
 */
#include "meta/tools/catalogscan.hpp"

#include "core/exception/service_exception.hpp"
#include "meta/generate/entity_table/meta_schema.hpp"
#include "meta/generate/entity_table/meta_table.hpp"
#include "meta/generate/entity_table/meta_view.hpp"
#include "platform/runtime/modules.hpp"

namespace taloran_meta {

namespace json = boost::json;
using taloran_core::QueryRequest;
using taloran_core::QueryService;
using taloran_core::ValidError;

namespace {

// An equality condition in the request's filter format. For example, condition("table_name",
// "orders") gives {"field": "table_name", "op": "=", "val": "orders"}.
json::object condition(const char* field, json::value val) {
    return json::object{{"field", field}, {"op", "="}, {"val", std::move(val)}};
}

// With is_active false, filter_relation stays empty and the named relations load all their rows.
// With it true, each listed relation field must equal true.
json::object request(json::array filter, std::initializer_list<const char*> active_relations, bool is_active,
                     std::initializer_list<const char*> relations) {
    json::array filter_relation;
    if (is_active)
        for (const char* field : active_relations) filter_relation.push_back(condition(field, true));
    json::array relation;
    for (const char* name : relations) relation.push_back(json::string(name));
    return json::object{{"filter", std::move(filter)},
                        {"filter_relation", std::move(filter_relation)},
                        {"relation", std::move(relation)}};
}

// Raised by get_schema and get_tables_views_by_schema_name when no schema row matches;
// [[noreturn]] lets callers go on past the check without a return.
[[noreturn]] void no_schema(const std::string& schema_name) {
    throw ValidError(
        {.message = "数据库模式(schema): " + schema_name + " 不存在", .errors = "data not found"});
}

}  // namespace

// Runs before any query in both public schema methods; the table and view lookups reach it through
// get_schema.
void MetaQuery::_check_session(const AsyncSession* session) {
    if (session == nullptr)
        throw ValidError(
            {.message = "未设置数据库会话，请检查您的代码逻辑", .errors = "Session cannot be None"});
}

// Filters the schema row by name and loads both its MetaTables and its MetaViews.
json::object MetaQuery::tables_views_request(const std::string& schema_name, bool is_active) {
    return request(json::array{condition("schema_name", json::string(schema_name))},
                   {"MetaTables.is_active", "MetaViews.is_active"}, is_active, {"MetaTables", "MetaViews"});
}

// schema_id is the value read from the schema record, turned into JSON so the filter compares it
// as stored.
json::object MetaQuery::metatable_request(const std::string& table_name, const taloran::sql::Value& schema_id,
                                          bool is_active) {
    return request(json::array{condition("table_name", json::string(table_name)),
                               condition("meta_schema_id", schema_id.to_json())},
                   {"MetaColumns.is_active", "MetaConstraints.is_active"}, is_active,
                   {"MetaSchema", "MetaColumns", "MetaConstraints"});
}

json::object MetaQuery::metaview_request(const std::string& view_name, const taloran::sql::Value& schema_id,
                                         bool is_active) {
    return request(json::array{condition("view_name", json::string(view_name)),
                               condition("meta_schema_id", schema_id.to_json())},
                   {"MetaColumns.is_active"}, is_active, {"MetaSchema", "MetaColumns"});
}

// Reads only the schema row's columns, with no relations, and takes the first match; schema_name
// is declared unique in the model.
boost::asio::awaitable<MetaQuery::Record> MetaQuery::get_schema(AsyncSession* db, std::string schema_name) {
    _check_session(db);
    auto row = co_await QueryService::query_columns_first(*db, MetaSchema(),
                                                          MetaSchema()->c("schema_name") == schema_name);
    if (!row) no_schema(schema_name);
    co_return std::move(*row);
}

// One query on the schema model returns the schema with both relations. The pair is (tables,
// views), each in its relationship's order by sort_order, then key.
boost::asio::awaitable<std::pair<std::vector<MetaQuery::Record>, std::vector<MetaQuery::Record>>>
MetaQuery::get_tables_views_by_schema_name(AsyncSession* db, std::string schema_name, bool is_active) {
    _check_session(db);
    QueryRequest query_request = QueryRequest::from_json(tables_views_request(schema_name, is_active));
    auto row = co_await QueryService::db_query_one(*db, std::move(query_request), MetaSchema());
    if (!row) no_schema(schema_name);
    co_return std::make_pair(row->related("MetaTables").records, row->related("MetaViews").records);
}

namespace {

using RequestBuilder = json::object (*)(const std::string&, const taloran::sql::Value&, bool);

// A table or view of the named schema: the schema row first (which checks the session and refuses an
// unknown schema), then the row of that name with its relations.
boost::asio::awaitable<std::optional<MetaQuery::Record>> lookup(MetaQuery::AsyncSession* db,
                                                                std::string schema_name, std::string name,
                                                                bool is_active, RequestBuilder build,
                                                                taloran::sql::ModelPtr model) {
    // Fetching the schema first both checks the session and turns an unknown schema into
    // ValidError before the second query runs. An unknown table or view name gives an empty
    // optional instead.
    MetaQuery::Record schema = co_await MetaQuery::get_schema(db, schema_name);
    QueryRequest query_request =
        QueryRequest::from_json(build(name, schema.get("meta_schema_id"), is_active));
    co_return co_await QueryService::db_query_one(*db, std::move(query_request), std::move(model));
}

}  // namespace

boost::asio::awaitable<std::optional<MetaQuery::Record>> MetaQuery::query_metatable(AsyncSession* db,
                                                                                    std::string schema_name,
                                                                                    std::string table_name,
                                                                                    bool is_active) {
    // lookup takes its strings by value, so the coroutine frame owns the moved names for as long
    // as it runs.
    return lookup(db, std::move(schema_name), std::move(table_name), is_active, &metatable_request,
                  MetaTable());
}

boost::asio::awaitable<std::optional<MetaQuery::Record>> MetaQuery::query_metaview(AsyncSession* db,
                                                                                   std::string schema_name,
                                                                                   std::string view_name,
                                                                                   bool is_active) {
    return lookup(db, std::move(schema_name), std::move(view_name), is_active, &metaview_request, MetaView());
}

// Importing this module also imports the data service and the three catalogue model modules.
TALORAN_MODULE("taloran_meta.tools.catalogscan", [](taloran::rt::Module&) {
    taloran::rt::import_module("taloran_core.services.data_service");
    taloran::rt::import_module("taloran_meta.generate.entity_table.meta_schema");
    taloran::rt::import_module("taloran_meta.generate.entity_table.meta_table");
    taloran::rt::import_module("taloran_meta.generate.entity_table.meta_view");
});

}  // namespace taloran_meta
