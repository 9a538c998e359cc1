// Policy rows in a database table, for the asynchronous enforcer.
//
// The table has a row type column `ptype` and value columns `v0`, `v1`, ... (up to `v5` by
// convention); a row (ptype, values) fills the first value columns and leaves the rest NULL.
// `rule_table_model` builds such a table model; any model with those columns will do.
//
//   auto rules = registry.declare(policy::rule_table_model("casbin_rule"));
//   auto adapter = std::make_shared<policy::SqlAdapter>(policy::SqlAdapterOptions{.engine = engine, .db_class
//   = rules}); co_await adapter->create_table(); policy::AsyncEnforcer enforcer("model.conf", adapter);
//
// Every statement is built by the SQL toolkit with bound values. Safe to share between threads: each
// call takes its own pooled connection.
#pragma once

#include "platform/policy/async/async_adapter.hpp"
#include "platform/sql/engine.hpp"
#include "platform/sql/schema.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace taloran::policy {

// id (integer key), ptype and v0..v5 (texts of up to 255 characters, NULL when unused).
sql::TableModel rule_table_model(std::string name = "casbin_rule", std::string schema = {});

struct SqlAdapterOptions {
    sql::Engine engine;
    sql::Model db_class;  // the rule table
};

class SqlAdapter final : public AsyncAdapter {
  public:
    // Throws PolicyError when the table lacks `ptype` or `v0`.
    explicit SqlAdapter(SqlAdapterOptions options);

    // Creates the table (and its schema, where the database has schemas) unless it exists.
    boost::asio::awaitable<void> create_table();

    // Trailing NULL (or empty) values are dropped from the rows read.
    boost::asio::awaitable<std::vector<Rule>> load_policy() override;
    // Deletes every stored row and inserts `rules`, in one transaction: on failure nothing changes.
    boost::asio::awaitable<void> save_policy(std::vector<Rule> rules) override;
    // Inserts one row. A row with more values than the table has columns throws PolicyError.
    boost::asio::awaitable<void> add_policy(Rule rule) override;
    // Deletes the stored rows equal to `rule` (unused value columns NULL or empty).
    boost::asio::awaitable<void> remove_policy(Rule rule) override;

    const sql::Engine& engine() const { return engine_; }
    const sql::Model& db_class() const { return table_; }

  private:
    sql::Insert insert_of(const Rule& rule) const;
    sql::Engine engine_;
    sql::Model table_;
    std::size_t value_columns_ = 0;
};

}  // namespace taloran::policy
