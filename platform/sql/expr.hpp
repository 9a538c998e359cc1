// SQL expressions and statements.
//
// Expressions are immutable trees built from column references and values: comparisons, `and_`,
// `or_`, `not_`, `true_()`, `in_`, `like`, null tests. Statements (`select`, `insert`, `update`,
// `delete_`, `text`) carry expressions and are compiled per dialect into SQL text with placeholders
// and a separate list of bound values: no value ever becomes part of the SQL text, and identifiers
// are always quoted.
//
//   auto users = registry.metadata.table("t_user");
//   auto stmt = sql::select(users).where(sql::and_(users->c("name") == name, users->c("active") ==
//   sql::true_()))
//                   .order_by(users->c("id").desc()).limit(10);
//   sql::Result r = co_await session.execute(stmt);
#pragma once

#include "platform/sql/value.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace taloran::sql {

class TableModel;
using ModelPtr = std::shared_ptr<const TableModel>;

class Expr;
class ColumnRef;

namespace detail {
struct ExprNode;
}

// One ordering term of ORDER BY.
struct OrderItem;

// A boolean or value expression. Cheap to copy (shares its tree).
class Expr {
  public:
    Expr();  // the true literal
    Expr(const ColumnRef& c);
    explicit Expr(std::shared_ptr<const detail::ExprNode> n) : node_(std::move(n)) {}

    const detail::ExprNode& node() const { return *node_; }

    Expr in_(std::vector<Value> values) const;
    Expr not_in(std::vector<Value> values) const;
    Expr like(Value pattern) const;
    Expr not_like(Value pattern) const;
    Expr is_null() const;
    Expr is_not_null() const;
    OrderItem asc() const;
    OrderItem desc() const;

    // Text for logs and test messages ("\"name\" = $1 [alice]"); never sent to a database.
    std::string to_string() const;

  private:
    std::shared_ptr<const detail::ExprNode> node_;
};

struct OrderItem {
    Expr expr;
    bool descending = false;
};

// A column of a table model in an expression: `model->c("name")`.
class ColumnRef {
  public:
    ColumnRef(ModelPtr table, std::string name) : table_(std::move(table)), name_(std::move(name)) {}
    const ModelPtr& table() const noexcept { return table_; }
    const std::string& name() const noexcept { return name_; }

    Expr in_(std::vector<Value> values) const { return Expr(*this).in_(std::move(values)); }
    Expr not_in(std::vector<Value> values) const { return Expr(*this).not_in(std::move(values)); }
    Expr like(Value pattern) const { return Expr(*this).like(std::move(pattern)); }
    Expr not_like(Value pattern) const { return Expr(*this).not_like(std::move(pattern)); }
    Expr is_null() const { return Expr(*this).is_null(); }
    Expr is_not_null() const { return Expr(*this).is_not_null(); }
    OrderItem asc() const { return {Expr(*this), false}; }
    OrderItem desc() const { return {Expr(*this), true}; }

  private:
    ModelPtr table_;
    std::string name_;
};

namespace detail {

enum class CompareOp { Eq, Ne, Lt, Le, Gt, Ge };

struct ColumnNode {
    ModelPtr table;
    std::string column;
};
struct ParamNode {
    Value value;
};
struct BoolLiteral {
    bool value;
};
struct CompareNode {
    CompareOp op;
    Expr left, right;
};
struct BoolListNode {
    bool is_and;
    std::vector<Expr> items;
};
struct NotNode {
    Expr inner;
};
struct InNode {
    Expr inner;
    std::vector<Value> values;
    bool negate;
};
struct LikeNode {
    Expr inner;
    Value pattern;
    bool negate;
};
struct IsNullNode {
    Expr inner;
    bool negate;
};
struct CountNode {};

struct ExprNode {
    std::variant<ColumnNode, ParamNode, BoolLiteral, CompareNode, BoolListNode, NotNode, InNode, LikeNode,
                 IsNullNode, CountNode>
        v;
};

Expr compare(CompareOp op, Expr l, Expr r);
Expr param(Value v);

}  // namespace detail

// Comparisons. Comparing with null (`col == nullptr`, `col == Value()`) gives IS NULL / IS NOT NULL.
Expr operator==(const Expr& l, const Value& r);
Expr operator!=(const Expr& l, const Value& r);
Expr operator<(const Expr& l, const Value& r);
Expr operator<=(const Expr& l, const Value& r);
Expr operator>(const Expr& l, const Value& r);
Expr operator>=(const Expr& l, const Value& r);
Expr operator==(const Expr& l, const Expr& r);
Expr operator!=(const Expr& l, const Expr& r);
Expr operator<(const Expr& l, const Expr& r);
Expr operator<=(const Expr& l, const Expr& r);
Expr operator>(const Expr& l, const Expr& r);
Expr operator>=(const Expr& l, const Expr& r);
inline Expr operator==(const ColumnRef& l, const Value& r) {
    return Expr(l) == r;
}
inline Expr operator!=(const ColumnRef& l, const Value& r) {
    return Expr(l) != r;
}
inline Expr operator<(const ColumnRef& l, const Value& r) {
    return Expr(l) < r;
}
inline Expr operator<=(const ColumnRef& l, const Value& r) {
    return Expr(l) <= r;
}
inline Expr operator>(const ColumnRef& l, const Value& r) {
    return Expr(l) > r;
}
inline Expr operator>=(const ColumnRef& l, const Value& r) {
    return Expr(l) >= r;
}
inline Expr operator==(const ColumnRef& l, const ColumnRef& r) {
    return Expr(l) == Expr(r);
}
inline Expr operator!=(const ColumnRef& l, const ColumnRef& r) {
    return Expr(l) != Expr(r);
}
inline Expr operator==(const ColumnRef& l, const Expr& r) {
    return Expr(l) == r;
}
inline Expr operator!=(const ColumnRef& l, const Expr& r) {
    return Expr(l) != r;
}

// The boolean literals (`true` is a keyword, hence the underscore).
Expr true_();
Expr false_();

// Conjunction and disjunction; an empty `and_` is true, an empty `or_` is false.
Expr and_(std::vector<Expr> items);
Expr or_(std::vector<Expr> items);
template <typename... E>
Expr and_(const Expr& first, const E&... rest) {
    return and_(std::vector<Expr>{first, Expr(rest)...});
}
template <typename... E>
Expr or_(const Expr& first, const E&... rest) {
    return or_(std::vector<Expr>{first, Expr(rest)...});
}
Expr not_(const Expr& e);
inline Expr operator&&(const Expr& a, const Expr& b) {
    return and_(std::vector<Expr>{a, b});
}
inline Expr operator||(const Expr& a, const Expr& b) {
    return or_(std::vector<Expr>{a, b});
}
inline Expr operator!(const Expr& e) {
    return not_(e);
}

// count(*) as a column of a select.
Expr count_star();

// ---- statements ----

class Select {
  public:
    // The model whose records the select yields, when it selects a whole model.
    const ModelPtr& entity() const noexcept { return entity_; }
    // The chosen columns; empty when a whole model is selected (its columns are implied).
    const std::vector<Expr>& columns() const noexcept { return columns_; }
    const std::vector<ModelPtr>& from() const noexcept { return from_; }
    const std::optional<Expr>& where_clause() const noexcept { return where_; }
    const std::vector<OrderItem>& order() const noexcept { return order_; }
    const std::optional<std::int64_t>& limit_value() const noexcept { return limit_; }
    const std::optional<std::int64_t>& offset_value() const noexcept { return offset_; }

    // Each call adds a condition (joined with AND).
    Select& where(const Expr& e);
    Select& filter(const Expr& e) { return where(e); }
    Select& order_by(OrderItem item);
    Select& order_by(const ColumnRef& c) { return order_by(c.asc()); }
    Select& limit(std::int64_t n);
    Select& offset(std::int64_t n);
    Select& select_from(ModelPtr table);

  private:
    friend Select select(ModelPtr model);
    friend Select select(std::vector<Expr> columns);
    friend Select count(ModelPtr model);
    ModelPtr entity_;
    std::vector<Expr> columns_;
    std::vector<ModelPtr> from_;
    std::optional<Expr> where_;
    std::vector<OrderItem> order_;
    std::optional<std::int64_t> limit_, offset_;
};

// All columns of a model; the result yields records of that model.
Select select(ModelPtr model);
// Chosen columns (or expressions); FROM holds the tables of the columns, in order of appearance.
Select select(std::vector<Expr> columns);
template <typename... C>
Select select(const ColumnRef& first, const C&... rest) {
    return select(std::vector<Expr>{Expr(first), Expr(rest)...});
}
// SELECT count(*) FROM model [WHERE ...].
Select count(ModelPtr model);

using Assignments = std::vector<std::pair<std::string, Value>>;

class Insert {
  public:
    explicit Insert(ModelPtr model) : model_(std::move(model)) {}
    const ModelPtr& model() const noexcept { return model_; }
    const Assignments& assignments() const noexcept { return values_; }
    const std::vector<std::string>& returning_columns() const noexcept { return returning_; }
    Insert& values(Assignments v);
    Insert& value(std::string column, Value v);
    Insert& returning(std::vector<std::string> columns);

  private:
    ModelPtr model_;
    Assignments values_;
    std::vector<std::string> returning_;
};

class Update {
  public:
    explicit Update(ModelPtr model) : model_(std::move(model)) {}
    const ModelPtr& model() const noexcept { return model_; }
    const Assignments& assignments() const noexcept { return values_; }
    const std::optional<Expr>& where_clause() const noexcept { return where_; }
    Update& values(Assignments v);
    Update& value(std::string column, Value v);
    Update& where(const Expr& e);

  private:
    ModelPtr model_;
    Assignments values_;
    std::optional<Expr> where_;
};

class Delete {
  public:
    explicit Delete(ModelPtr model) : model_(std::move(model)) {}
    const ModelPtr& model() const noexcept { return model_; }
    const std::optional<Expr>& where_clause() const noexcept { return where_; }
    Delete& where(const Expr& e);

  private:
    ModelPtr model_;
    std::optional<Expr> where_;
};

// Literal SQL with named parameters (":name"); values are always bound, never spliced.
class TextClause {
  public:
    explicit TextClause(std::string sql, std::map<std::string, Value> params = {})
        : sql_(std::move(sql)), params_(std::move(params)) {}
    const std::string& sql() const noexcept { return sql_; }
    const std::map<std::string, Value>& params() const noexcept { return params_; }
    TextClause& bind(std::string name, Value v) {
        params_[std::move(name)] = std::move(v);
        return *this;
    }

  private:
    std::string sql_;
    std::map<std::string, Value> params_;
};

inline Insert insert(ModelPtr model) {
    return Insert(std::move(model));
}
inline Update update(ModelPtr model) {
    return Update(std::move(model));
}
inline Delete delete_(ModelPtr model) {
    return Delete(std::move(model));
}
inline TextClause text(std::string sql, std::map<std::string, Value> params = {}) {
    return TextClause(std::move(sql), std::move(params));
}

using Statement = std::variant<Select, Insert, Update, Delete, TextClause>;

// The SQL dialects the toolkit speaks.
enum class Dialect { SQLite, PostgreSQL };

// A statement compiled for one dialect: SQL text with numbered placeholders and its bound values.
struct CompiledStatement {
    std::string sql;
    Params params;
    // Set when the statement selects a whole model (its rows become records).
    ModelPtr entity;
    // Per result column, the model column it reads (for value conversion), when known.
    std::vector<std::pair<ModelPtr, std::string>> result_columns;
    // True for statements that only read (a toolkit-built SELECT).
    bool read_only = false;
};

CompiledStatement compile(const Statement& stmt, Dialect dialect);
// Compiles raw SQL with positional parameters: "?" placeholders are renumbered for the dialect.
CompiledStatement compile_text(std::string_view sql, Params params, Dialect dialect);

// "name" with embedded quotes doubled; refuses empty names and NUL characters (ArgumentError).
std::string quote_identifier(std::string_view name);

}  // namespace taloran::sql
