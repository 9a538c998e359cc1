// Data services over a caller's session: `QueryService` (reads), its declarative query `QueryRequest`,
// and `DataService` (writes). The session belongs to the caller, who commits, rolls back and closes it;
// nothing here does.
//
//     auto user = co_await QueryService::query_columns_first(db, AuthUser, AuthUser->c("username") == name);
//     auto all = co_await QueryService::query_columns_all(db, MetaTable, MetaTable->c("is_active") ==
//     sql::true_()); QueryRequest request{.filter = {{.field = "schema_name", .val = "demo"}},
//                          .filter_relation = {{.field = "MetaTables.is_active", .val = true}},
//                          .relation = {"MetaTables", "MetaViews"}};
//     auto schema = co_await QueryService::db_query_one(db, request, MetaSchema);
//     sql::Record row = co_await DataService::create(db, AuthUser, body);
//
// Every value is bound as a parameter; field names of a `QueryRequest` (which may come from outside)
// must name columns or relations of the model and are refused with `ValidError` otherwise.
//
// The tenant guard (`TenantManager`) stands in every call, with the user and tenant of the current
// request: reads of a model that has a `tenant_id` column see only the user's tenant while tenant mode
// is on; `create` and `update` stamp the tenant and audit columns and refuse a record of another
// tenant (PermError); `update` and `delete_` first check that the record belongs to the user's tenant.
// Writing needs a request context (an authenticated user, or `TenantManager::set` for a fixed system
// user); without one the call is the 401 of `get_userctx`, and so is a read of a tenant model. Reads of
// models without a tenant column never look at the context. Related rows that `db_query_one` loads are
// not filtered by tenant.
#pragma once

#include "core/services/sessionhub.hpp"
#include "platform/sql/expr.hpp"
#include "platform/sql/record.hpp"
#include "platform/sql/schema.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/members.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace taloran_core {

// One condition of a `QueryRequest`: field, operator, value. The operators are "=", "!=", ">", ">=",
// "<", "<=" and "like".
struct QueryCondition {
    std::string field;
    std::string op = "=";
    taloran::sql::Value val;
};

// A declarative query: conditions on the main row ("filter"), conditions on the related rows that are
// loaded ("filter_relation", fields written "Relation.column"), and the relations to load ("relation").
struct QueryRequest {
    std::vector<QueryCondition> filter;
    std::vector<QueryCondition> filter_relation;
    std::vector<std::string> relation;

    // From the dictionary form {"filter": [{"field", "op", "val"}...], "filter_relation": [...],
    // "relation": [...]}; a missing list is empty, anything malformed is a ValidError naming it.
    static QueryRequest from_json(const boost::json::object& request);
};

// The calls take their arguments by position, in the order of their keywords (db, model_class,
// condition / query_request, model_class / model_class, create_model, response_class). They take no
// options struct because g++ 12 miscompiles an aggregate temporary that lives across a co_await (it is
// destroyed twice): `co_await f(db, {.a = x})` would corrupt memory.
class QueryService {
  public:
    template <class T>
    using awaitable = boost::asio::awaitable<T>;

    // The first row of `model_class` (by primary key) that satisfies `condition`, or nullopt.
    static awaitable<std::optional<taloran::sql::Record>> query_columns_first(
        AsyncSession& db, taloran::sql::ModelPtr model_class, std::optional<taloran::sql::Expr> condition);

    // Every row of `model_class` that satisfies `condition` (nullopt: every row), by primary key.
    static awaitable<std::vector<taloran::sql::Record>> query_columns_all(
        AsyncSession& db, taloran::sql::ModelPtr model_class, std::optional<taloran::sql::Expr> condition);

    // One page of the rows of `model_class` that satisfy `condition` (nullopt: every row), by primary
    // key: at most `limit` rows after skipping `offset`. A negative `limit` or `offset` is a ValidError
    // and reads nothing.
    static awaitable<std::vector<taloran::sql::Record>> query_columns_page(
        AsyncSession& db, taloran::sql::ModelPtr model_class, std::optional<taloran::sql::Expr> condition,
        std::int64_t limit, std::int64_t offset);

    // The number of rows of `model_class` that satisfy `condition` (nullopt: every row): the rows the
    // reads above see, so a page's total counts the caller's tenant only.
    static awaitable<std::int64_t> query_columns_count(AsyncSession& db, taloran::sql::ModelPtr model_class,
                                                       std::optional<taloran::sql::Expr> condition);

    // The row that satisfies every "filter" condition (the first by primary key), with each relation
    // of "relation" loaded under its name, restricted by the "filter_relation" conditions on it; nullopt
    // when no row does. Build the request as a named variable before awaiting.
    static awaitable<std::optional<taloran::sql::Record>> db_query_one(AsyncSession& db,
                                                                       QueryRequest query_request,
                                                                       taloran::sql::ModelPtr model_class);
};

// What `DataService::create` builds a row from: a JSON object, a record of any model, or a plain struct
// described with BOOST_DESCRIBE_STRUCT. Its fields that name columns of the model are taken; others are
// left out.
class CreateModel {
  public:
    CreateModel(boost::json::object fields) : fields_(std::move(fields)) {}
    CreateModel(const taloran::sql::Record& record) : fields_(record) {}
    template <class T>
    requires boost::describe::has_describe_members<T>::value CreateModel(const T& value)
        : fields_(boost::json::value_from(value).as_object()) {}

    const std::variant<boost::json::object, taloran::sql::Record>& fields() const noexcept { return fields_; }

  private:
    std::variant<boost::json::object, taloran::sql::Record> fields_;
};

class DataService {
  public:
    template <class T>
    using awaitable = boost::asio::awaitable<T>;

    // When `create` writes its row.
    enum class Flush {
        now,        // at once: its generated key is set and a failure raises from `create`
        at_commit,  // with the session's commit (on SQLite, insert and commit then take one worker job
                    // and the write turn is held only while it runs): the key is set, and a failure
                    // raises, at the commit
    };

    // Inserts one row of `model_class` built from `create_model` and gives it back; as a row of
    // `response_class` (its columns copied from the new row, which is then always flushed at once) when
    // that is another model. A primary key the database assigns (autoincrement) is never taken from
    // `create_model`: it is ignored, and the database picks the key. Committing is left to the owner of
    // the session.
    static awaitable<taloran::sql::Record> create(AsyncSession& db, taloran::sql::ModelPtr model_class,
                                                  CreateModel create_model,
                                                  taloran::sql::ModelPtr response_class = nullptr,
                                                  Flush flush = Flush::now);

    // Writes the fields of `update_model` that name columns of the record's model (its primary key
    // excepted) into `db_model`, a record loaded through `db`, stamps the updater and update time, and
    // flushes. PermError, with the record unchanged, for a record of another tenant or a change to
    // another tenant.
    static awaitable<taloran::sql::Record> update(AsyncSession& db, taloran::sql::Record db_model,
                                                  CreateModel update_model);

    // Deletes `db_model`, a record loaded through `db`, and flushes; PermError for a record of another
    // tenant.
    static awaitable<void> delete_(AsyncSession& db, taloran::sql::Record db_model);

    // The same, answering with a described struct (`AuthUserResponse`) filled from the new row.
    template <class Response>
    requires boost::describe::has_describe_members<Response>::value static awaitable<Response> create(
        AsyncSession& db, taloran::sql::ModelPtr model_class, CreateModel create_model) {
        taloran::sql::Record row = co_await create(db, std::move(model_class), std::move(create_model));
        co_return taloran::sql::from_record<Response>(row);
    }
};

}  // namespace taloran_core
