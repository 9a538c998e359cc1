/*
 * Keeps policy rules as rows of one table, with a `ptype` column and value columns `v0`, `v1`, ...
 * handled through the SQL toolkit's engine. The constructor counts the value columns once, and
 * every read, insert and delete relies on that count. Each call takes its own connection and
 * closes it. `insert_of` checks a rule's width before any statement runs, and `save_policy`
 * replaces all rows inside one transaction.
 */
#include "platform/policy/sql/sql_adapter.hpp"

#include "platform/sql/ddl.hpp"
#include "platform/sql/expr.hpp"
#include "platform/sql/result.hpp"

#include <exception>

namespace taloran::policy {

namespace asio = boost::asio;

namespace {
// For example, 2 gives "v2", which matches the names `rule_table_model` creates.
std::string value_column(std::size_t i) {
    return "v" + std::to_string(i);
}
}  // namespace

sql::TableModel rule_table_model(std::string name, std::string schema) {
    sql::TableModel t(std::move(name),
                      {.schema = std::move(schema), .comment = "access-control policy rows"});
    t.add_column({.name = "id",
                  .type = sql::types::Integer(),
                  .primary_key = true,
                  .autoincrement = true,
                  .nullable = false});
    t.add_column({.name = "ptype", .type = sql::types::String(255), .nullable = false});
    for (std::size_t i = 0; i < 6; ++i)
        t.add_column({.name = value_column(i), .type = sql::types::String(255)});
    return t;
}

SqlAdapter::SqlAdapter(SqlAdapterOptions options)
    : engine_(std::move(options.engine)), table_(std::move(options.db_class)) {
    if (!table_) throw PolicyError("SqlAdapter: no table model given");
    if (!table_->has_column("ptype") || !table_->has_column("v0"))
        throw PolicyError("SqlAdapter: table " + table_->fullname() + " needs the columns ptype and v0");
    while (table_->has_column(value_column(value_columns_))) ++value_columns_;
}

asio::awaitable<void> SqlAdapter::create_table() {
    sql::MetaData metadata;
    metadata.add(table_);
    co_await sql::create_all(engine_, metadata);
}

asio::awaitable<std::vector<Rule>> SqlAdapter::load_policy() {
    auto stmt = sql::select(table_);
    // With an `id` key the rows come back in insertion order, so the reloaded rules keep the order
    // they were saved in.
    if (table_->has_column("id")) stmt.order_by(table_->c("id"));
    auto conn = co_await engine_.connect();
    sql::Result result = co_await conn.execute(stmt);
    co_await conn.close();

    std::vector<Rule> rules;
    rules.reserve(result.all().size());
    for (const sql::Row& row : result.all()) {
        Rule rule{row["ptype"].as_text(), {}};
        for (std::size_t i = 0; i < value_columns_; ++i) {
            const sql::Value& v = row[value_column(i)];
            // NULL and empty text read alike, so a row written with fewer values reads back the
            // same way.
            rule.values.push_back(v.is_null() ? std::string() : v.as_text());
        }
        while (!rule.values.empty() && rule.values.back().empty()) rule.values.pop_back();
        rules.push_back(std::move(rule));
    }
    co_return rules;
}

sql::Insert SqlAdapter::insert_of(const Rule& rule) const {
    if (rule.values.size() > value_columns_)
        throw PolicyError("a `" + rule.ptype + "` row of " + std::to_string(rule.values.size()) +
                          " values does not fit table " + table_->fullname() + " (" +
                          std::to_string(value_columns_) + " value columns)");
    auto ins = sql::insert(table_);
    ins.value("ptype", rule.ptype);
    for (std::size_t i = 0; i < rule.values.size(); ++i) ins.value(value_column(i), rule.values[i]);
    return ins;
}

asio::awaitable<void> SqlAdapter::save_policy(std::vector<Rule> rules) {
    std::vector<sql::Insert> inserts;
    inserts.reserve(rules.size());
    for (const auto& r : rules) inserts.push_back(insert_of(r));  // refuse before touching the table

    auto conn = co_await engine_.connect();
    // The exception is only captured inside the handler, because C++ does not allow co_await
    // inside a catch block; the close and rethrow happen after it.
    std::exception_ptr failure;
    co_await conn.begin();
    try {
        co_await conn.execute(sql::delete_(table_));
        for (const auto& ins : inserts) co_await conn.execute(ins);
        co_await conn.commit();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await conn.close();  // rolls the transaction back
        std::rethrow_exception(failure);
    }
    co_await conn.close();
}

asio::awaitable<void> SqlAdapter::add_policy(Rule rule) {
    auto ins = insert_of(rule);
    auto conn = co_await engine_.connect();
    co_await conn.execute(ins);
    co_await conn.close();
}

asio::awaitable<void> SqlAdapter::remove_policy(Rule rule) {
    if (rule.values.size() > value_columns_) co_return;  // could never have been stored
    std::vector<sql::Expr> conds{table_->c("ptype") == sql::Value(rule.ptype)};
    for (std::size_t i = 0; i < value_columns_; ++i) {
        auto col = table_->c(value_column(i));
        // A missing or empty value matches NULL or empty text, as `load_policy` treats them. For
        // example, (p, {"alice"}) over six columns matches ptype = p, v0 = alice, and v1 to v5
        // each NULL or ''.
        if (i < rule.values.size() && !rule.values[i].empty())
            conds.push_back(col == sql::Value(rule.values[i]));
        else
            conds.push_back(sql::or_(col.is_null(), col == sql::Value(std::string())));
    }
    auto del = sql::delete_(table_);
    // The conditions are joined with AND, so every matching duplicate row is deleted and rows that
    // differ in any column stay.
    del.where(sql::and_(std::move(conds)));
    auto conn = co_await engine_.connect();
    co_await conn.execute(del);
    co_await conn.close();
}

}  // namespace taloran::policy
