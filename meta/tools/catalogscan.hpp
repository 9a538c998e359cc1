// `MetaQuery`: the read side of the code generator over the metadata catalogue.
//
// Four questions, each asked through `QueryService` on the caller's session (never committed, rolled
// back or closed here): the schema row of a name; the tables and views of a schema; one table of a
// schema with its columns and constraints; one view of a schema with its columns.
//
//     auto schema = co_await MetaQuery::get_schema(&db, "sample");
//     auto [tables, views] = co_await MetaQuery::get_tables_views_by_schema_name(&db, "sample", true);
//     std::optional<sql::Record> t = co_await MetaQuery::query_metatable(&db, "sample", "t_order", true);
//
// `is_active` never restricts the row asked for: an inactive table is still found. It restricts only
// the related rows loaded with it (the schema's tables and views, a table's columns and constraints, a
// view's columns) to the active ones. A missing session or schema is a `ValidError`; a table or view
// that the schema does not hold is nullopt.
#pragma once

#include "core/services/data_service.hpp"
#include "core/services/sessionhub.hpp"
#include "platform/sql/record.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace taloran_meta {

class MetaQuery {
  public:
    MetaQuery() = delete;

    template <class T>
    using awaitable = boost::asio::awaitable<T>;
    using AsyncSession = taloran_core::AsyncSession;
    using Record = taloran::sql::Record;

    // Refuses an absent session (nullptr) with ValidError; any session object passes.
    static void _check_session(const AsyncSession* session);

    // The schema row of that name; ValidError "数据库模式(schema): <name> 不存在" when there is none.
    static awaitable<Record> get_schema(AsyncSession* db, std::string schema_name);

    // The schema's tables and views (each an empty list when it has none), active ones only when
    // `is_active`.
    static awaitable<std::pair<std::vector<Record>, std::vector<Record>>> get_tables_views_by_schema_name(
        AsyncSession* db, std::string schema_name, bool is_active = false);

    // The table of the schema with MetaSchema, MetaColumns and MetaConstraints loaded, or nullopt.
    static awaitable<std::optional<Record>> query_metatable(AsyncSession* db, std::string schema_name,
                                                            std::string table_name, bool is_active = false);

    // The view of the schema with MetaSchema and MetaColumns loaded, or nullopt.
    static awaitable<std::optional<Record>> query_metaview(AsyncSession* db, std::string schema_name,
                                                           std::string view_name, bool is_active = false);

    // The query requests the lookups send, in their dictionary form ("filter", "filter_relation",
    // "relation", each condition "field", "op", "val").
    static boost::json::object tables_views_request(const std::string& schema_name, bool is_active);
    static boost::json::object metatable_request(const std::string& table_name,
                                                 const taloran::sql::Value& schema_id, bool is_active);
    static boost::json::object metaview_request(const std::string& view_name,
                                                const taloran::sql::Value& schema_id, bool is_active);
};

}  // namespace taloran_meta
