/*
 * Implements the read and write services over a caller's session. Every read checks the model,
 * merges the tenant condition from `TenantManager` with the caller's condition, orders by primary
 * key and executes one select. `QueryRequest::from_json` turns the dictionary form into
 * conditions, and `db_query_one` validates every field, relation and operator before its first
 * query. It then loads the chosen relations one by one on the row it found. Writes set only
 * columns the model has, stamp tenant and audit fields, then flush; no call commits or closes the
 * session.
 */
#include "core/services/data_service.hpp"

#include "core/exception/service_exception.hpp"
#include "core/tools/tenantgate.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/session.hpp"

#include <boost/json.hpp>

#include <fmt/format.h>
#include <algorithm>

namespace taloran_core {

namespace sql = taloran::sql;
namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Marked noreturn so callers such as `condition_of` can end on a call to it without returning a
// value.
[[noreturn]] void refuse(std::string message, std::string field) {
    throw ValidError(
        {.message = std::move(message), .fields = std::move(field), .errors = "invalid query request"});
}

// A null model is refused before any tenant lookup or query, with "model_class" as the field.
const sql::ModelPtr& need_model(const sql::ModelPtr& model) {
    if (!model)
        throw ValidError(
            {.message = "未指定数据模型", .fields = "model_class", .errors = "model_class is none"});
    return model;
}

// `column` is the name checked against `model`, while `c.field` is used only in messages; for a
// relation condition the message therefore shows the whole "Relation.column" text.
sql::Expr condition_of(const sql::ModelPtr& model, std::string_view column, const QueryCondition& c) {
    if (!model->has_column(column)) refuse(fmt::format("查询字段不存在: {}", c.field), c.field);
    // The value is converted to the column's kind (ISO text to a date, 0/1 to a truth value) and bound.
    sql::Value v = model->column(column).type.coerce(c.val);
    sql::ColumnRef col = model->c(column);
    // Operators are compared exactly: {"field": "age", "op": ">=", "val": 18} becomes age >= 18,
    // and "LIKE" or "in" fall through to the refusal below.
    if (c.op == "=" || c.op == "==") return col == v;
    if (c.op == "!=") return col != v;
    if (c.op == ">") return col > v;
    if (c.op == ">=") return col >= v;
    if (c.op == "<") return col < v;
    if (c.op == "<=") return col <= v;
    if (c.op == "like") return col.like(v);
    refuse(fmt::format("不支持的查询操作: {}", c.op), c.field);
}

void order_by_key(sql::Select& s, const sql::ModelPtr& model) {
    // Ordering by each key column in declared order makes "first" and paging repeatable: the row
    // with the lowest key comes first.
    for (auto& name : model->primary_key()) s.order_by(model->c(name));
}

std::vector<QueryCondition> conditions_from(const json::object& request, std::string_view key) {
    std::vector<QueryCondition> out;
    auto it = request.find(key);
    // A missing key or a JSON null gives an empty list, not an error.
    if (it == request.end() || it->value().is_null()) return out;
    if (!it->value().is_array()) refuse(fmt::format("{} 必须是列表", key), std::string(key));
    for (auto& item : it->value().as_array()) {
        if (!item.is_object()) refuse(fmt::format("{} 的条件必须是对象", key), std::string(key));
        auto& o = item.as_object();
        QueryCondition c;
        auto field = o.find("field");
        if (field == o.end() || !field->value().is_string())
            refuse(fmt::format("{} 的条件缺少 field", key), std::string(key));
        c.field = std::string(field->value().as_string());
        // Without "op" the condition keeps the default "=".
        if (auto op = o.find("op"); op != o.end()) {
            if (!op->value().is_string()) refuse(fmt::format("{} 的条件 op 必须是文本", key), c.field);
            c.op = std::string(op->value().as_string());
        }
        // Without "val" the condition keeps a default-constructed value.
        if (auto val = o.find("val"); val != o.end()) c.val = sql::Value::from_json(val->value());
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

QueryRequest QueryRequest::from_json(const json::object& request) {
    QueryRequest r;
    r.filter = conditions_from(request, "filter");
    r.filter_relation = conditions_from(request, "filter_relation");
    // A null "relation" means none; every element must be text, and duplicates are kept as given.
    if (auto it = request.find("relation"); it != request.end() && !it->value().is_null()) {
        if (!it->value().is_array()) refuse("relation 必须是列表", "relation");
        for (auto& name : it->value().as_array()) {
            if (!name.is_string()) refuse("relation 的元素必须是文本", "relation");
            r.relation.emplace_back(name.as_string());
        }
    }
    return r;
}

asio::awaitable<std::optional<sql::Record>> QueryService::query_columns_first(
    AsyncSession& db, sql::ModelPtr model_class, std::optional<sql::Expr> condition) {
    const auto& model = need_model(model_class);
    // The caller's condition, possibly nullopt, is combined with the tenant condition. For a
    // tenant model even a nullopt condition ends up restricted to the tenant.
    condition =
        TenantManager::apply_tenant_condition({.db_model = model, .conditions = std::move(condition)});
    sql::Select s = sql::select(model);
    if (condition) s.where(*condition);
    order_by_key(s, model);
    // With the key ordering, limit 1 yields the matching row with the lowest primary key.
    s.limit(1);
    sql::Result r = co_await db.execute(s);
    co_return r.first_record();
}

asio::awaitable<std::vector<sql::Record>> QueryService::query_columns_all(
    AsyncSession& db, sql::ModelPtr model_class, std::optional<sql::Expr> condition) {
    const auto& model = need_model(model_class);
    condition =
        TenantManager::apply_tenant_condition({.db_model = model, .conditions = std::move(condition)});
    sql::Select s = sql::select(model);
    if (condition) s.where(*condition);
    order_by_key(s, model);
    sql::Result r = co_await db.execute(s);
    co_return r.records();
}

asio::awaitable<std::vector<sql::Record>> QueryService::query_columns_page(AsyncSession& db,
                                                                           sql::ModelPtr model_class,
                                                                           std::optional<sql::Expr> condition,
                                                                           std::int64_t limit,
                                                                           std::int64_t offset) {
    const auto& model = need_model(model_class);
    // The paging arguments are checked before the tenant lookup, so a bad request neither reads
    // nor touches the request context.
    if (limit < 0) refuse("limit 不能小于 0", "limit");
    if (offset < 0) refuse("offset 不能小于 0", "offset");
    condition =
        TenantManager::apply_tenant_condition({.db_model = model, .conditions = std::move(condition)});
    sql::Select s = sql::select(model);
    if (condition) s.where(*condition);
    order_by_key(s, model);
    // For example, limit 20 with offset 40 gives rows 41 to 60 in key order, and limit 0 gives an
    // empty page.
    s.limit(limit).offset(offset);
    sql::Result r = co_await db.execute(s);
    co_return r.records();
}

asio::awaitable<std::int64_t> QueryService::query_columns_count(AsyncSession& db, sql::ModelPtr model_class,
                                                                std::optional<sql::Expr> condition) {
    const auto& model = need_model(model_class);
    condition =
        TenantManager::apply_tenant_condition({.db_model = model, .conditions = std::move(condition)});
    // No ordering is applied to the count, but the same tenant condition is, so the total matches
    // the rows the paged reads can return.
    sql::Select s = sql::count(model);
    if (condition) s.where(*condition);
    sql::Result r = co_await db.execute(s);
    co_return r.scalar().as_int();
}

asio::awaitable<std::optional<sql::Record>> QueryService::db_query_one(AsyncSession& db,
                                                                       QueryRequest query_request,
                                                                       sql::ModelPtr model_class) {
    const auto& model = need_model(model_class);
    const QueryRequest& request = query_request;

    // Everything is checked before the first query: a bad request reads nothing.
    std::vector<sql::Expr> where;
    // The tenant condition comes first; all collected conditions are later joined with AND.
    if (auto tenant = TenantManager::get_tenant_condition({.db_model = model})) where.push_back(*tenant);
    for (auto& c : request.filter) where.push_back(condition_of(model, c.field, c));
    struct Load {
        std::string name;
        std::vector<sql::Expr> where;
    };
    std::vector<Load> loads;
    // Relations are loaded in the order given. A name listed twice gets two loads, and each
    // relation condition on it is added to both.
    for (auto& name : request.relation) {
        const sql::Relationship* rel = model->find_relationship(name);
        if (!rel) refuse(fmt::format("关联关系不存在: {}", name), name);
        // Related rows are read under the same guard as the row itself: a row of this tenant may be
        // referenced by rows of another.
        Load load{name, {}};
        if (sql::ModelPtr target = rel->target.lock())
            if (auto tenant = TenantManager::get_tenant_condition({.db_model = target}))
                load.where.push_back(*tenant);
        loads.push_back(std::move(load));
    }
    for (auto& c : request.filter_relation) {
        // The split is at the first dot: "MetaTables.is_active" gives relation "MetaTables" and
        // column "is_active", while "a.b.c" gives relation "a" and column "b.c".
        auto dot = c.field.find('.');
        if (dot == std::string::npos)
            refuse(fmt::format("关联查询字段必须写作 关联.字段: {}", c.field), c.field);
        std::string rel_name = c.field.substr(0, dot);
        const sql::Relationship* rel = model->find_relationship(rel_name);
        if (!rel) refuse(fmt::format("关联关系不存在: {}", rel_name), c.field);
        sql::ModelPtr target = rel->target.lock();
        if (!target) refuse(fmt::format("关联关系没有目标表: {}", rel_name), c.field);
        // The condition is built and validated even when the relation is not in "relation", so a
        // bad field is still refused.
        sql::Expr e = condition_of(target, std::string_view(c.field).substr(dot + 1), c);
        for (auto& l : loads)
            if (l.name == rel_name) l.where.push_back(e);
        // A condition on a relation that is not loaded restricts nothing.
    }

    sql::Select s = sql::select(model);
    // An empty list adds no WHERE clause, so the first row of the whole table by key is returned.
    if (!where.empty()) s.where(sql::and_(std::move(where)));
    order_by_key(s, model);
    s.limit(1);
    sql::Result r = co_await db.execute(s);
    std::optional<sql::Record> row = r.first_record();
    // No relation is loaded when no row matches.
    if (!row) co_return std::nullopt;
    for (auto& l : loads) {
        std::optional<sql::Expr> cond;
        // Several conditions on one relation are joined with AND; a relation without conditions is
        // loaded with nullopt.
        if (!l.where.empty()) cond = sql::and_(std::move(l.where));
        co_await db.load_relation(*row, l.name, std::move(cond));
    }
    co_return row;
}

asio::awaitable<sql::Record> DataService::create(AsyncSession& db, sql::ModelPtr model_class,
                                                 CreateModel create_model, sql::ModelPtr response_class,
                                                 Flush flush) {
    const auto& model = need_model(model_class);
    sql::Record row(model);
    // A key the database assigns is never the caller's to choose: a chosen one could use up the
    // sequence (every later insert fails) or probe which keys exist in other tenants. It is left out.
    auto settable = [&](std::string_view name) -> const sql::Column* {
        const sql::Column* col = model->find_column(name);
        if (col && col->primary_key && col->autoincrement) return nullptr;
        return col;
    };
    std::visit(
        [&](const auto& fields) {
            using F = std::decay_t<decltype(fields)>;
            // A JSON object is matched by its keys; a record source is matched by the column names
            // of its own table, which may belong to another model.
            if constexpr (std::is_same_v<F, json::object>) {
                for (auto& [key, value] : fields)
                    if (const sql::Column* col = settable(key))
                        row.set(col->name, col->type.coerce(sql::Value::from_json(value)));
            } else {
                for (auto& col : fields.table().columns())
                    if (const sql::Column* mine = settable(col.name))
                        row.set(mine->name, mine->type.coerce(fields.get(col.name)));
            }
        },
        create_model.fields());
    // Stamping runs after the caller's fields are set, so it sees the finished row.
    TenantManager::set_field_with_user_and_tenant(row);
    db.add(row);
    const bool same = !response_class || response_class == model;
    // A different response model needs the generated key before copying, so the row is flushed
    // even when `at_commit` was asked for.
    if (flush == Flush::now || !same) co_await db.flush();
    if (same) co_return row;
    sql::Record answer(response_class);
    // Columns of the response model that this model lacks stay unset in the answer.
    for (auto& col : response_class->columns())
        if (model->has_column(col.name)) answer.set(col.name, row.get(col.name));
    co_return answer;
}

asio::awaitable<sql::Record> DataService::update(AsyncSession& db, sql::Record db_model,
                                                 CreateModel update_model) {
    // The tenant check comes before any field is read, so a record of another tenant is refused
    // unchanged.
    TenantManager::check_permission(db_model);
    const sql::TableModel& model = db_model.table();
    const std::vector<std::string> key = model.primary_key();
    auto settable = [&](std::string_view name) -> const sql::Column* {
        const sql::Column* col = model.find_column(name);
        // Every primary-key column is excluded here, not only autoincrement ones, and unknown
        // names are skipped.
        if (!col || std::find(key.begin(), key.end(), col->name) != key.end()) return nullptr;
        return col;
    };
    // Every change is checked before the record is touched: a refused update leaves it as it was.
    std::vector<std::pair<const sql::Column*, sql::Value>> changes;
    std::visit(
        [&](const auto& fields) {
            using F = std::decay_t<decltype(fields)>;
            if constexpr (std::is_same_v<F, json::object>) {
                for (auto& [name, value] : fields)
                    if (const sql::Column* col = settable(name))
                        changes.emplace_back(col, col->type.coerce(sql::Value::from_json(value)));
            } else {
                for (auto& col : fields.table().columns())
                    if (const sql::Column* mine = settable(col.name))
                        changes.emplace_back(mine, mine->type.coerce(fields.get(col.name)));
            }
        },
        update_model.fields());
    // Changes and stamps are applied to a copy first. If stamping throws, `db_model` has not been
    // modified.
    sql::Record staged = db_model.clone();
    for (auto& [col, value] : changes) staged.set(col->name, value);
    TenantManager::set_field_with_user_and_tenant(staged);
    for (auto& col : model.columns())
        if (staged.get(col.name) != db_model.get(col.name)) db_model.set(col.name, staged.get(col.name));
    // The flush sends the update within the caller's transaction; committing stays with the
    // session's owner.
    co_await db.flush();
    co_return db_model;
}

asio::awaitable<void> DataService::delete_(AsyncSession& db, sql::Record db_model) {
    // The tenant check runs before the record is marked for deletion, so a refused delete leaves
    // the session untouched.
    TenantManager::check_permission(db_model);
    db.delete_(db_model);
    co_await db.flush();
}

// Importing these modules when this one loads makes the exception types and the tenant guard it
// uses available.
TALORAN_MODULE("taloran_core.services.data_service", [](taloran::rt::Module&) {
    taloran::rt::import_module("taloran_core.exception.service_exception");
    taloran::rt::import_module("taloran_core.tools.tenantgate");
});

}  // namespace taloran_core
