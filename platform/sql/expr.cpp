#include "platform/sql/expr.hpp"

#include "platform/sql/errors.hpp"
#include "platform/sql/schema.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>

namespace taloran::sql {

namespace detail {

namespace {
std::shared_ptr<const ExprNode> make(auto&& v) {
    auto n = std::make_shared<ExprNode>();
    n->v = std::forward<decltype(v)>(v);
    return n;
}
}  // namespace

Expr compare(CompareOp op, Expr l, Expr r) {
    return Expr(make(CompareNode{op, std::move(l), std::move(r)}));
}
Expr param(Value v) {
    return Expr(make(ParamNode{std::move(v)}));
}

}  // namespace detail

using namespace detail;

Expr::Expr() : node_(make(BoolLiteral{true})) {}
Expr::Expr(const ColumnRef& c) : node_(make(ColumnNode{c.table(), c.name()})) {}

Expr Expr::in_(std::vector<Value> values) const {
    return Expr(make(InNode{*this, std::move(values), false}));
}
Expr Expr::not_in(std::vector<Value> values) const {
    return Expr(make(InNode{*this, std::move(values), true}));
}
Expr Expr::like(Value pattern) const {
    return Expr(make(LikeNode{*this, std::move(pattern), false}));
}
Expr Expr::not_like(Value pattern) const {
    return Expr(make(LikeNode{*this, std::move(pattern), true}));
}
Expr Expr::is_null() const {
    return Expr(make(IsNullNode{*this, false}));
}
Expr Expr::is_not_null() const {
    return Expr(make(IsNullNode{*this, true}));
}
OrderItem Expr::asc() const {
    return {*this, false};
}
OrderItem Expr::desc() const {
    return {*this, true};
}

namespace {

Expr cmp_value(CompareOp op, const Expr& l, const Value& r) {
    if (r.is_null()) {
        if (op == CompareOp::Eq) return l.is_null();
        if (op == CompareOp::Ne) return l.is_not_null();
    }
    return compare(op, l, param(r));
}

}  // namespace

Expr operator==(const Expr& l, const Value& r) {
    return cmp_value(CompareOp::Eq, l, r);
}
Expr operator!=(const Expr& l, const Value& r) {
    return cmp_value(CompareOp::Ne, l, r);
}
Expr operator<(const Expr& l, const Value& r) {
    return cmp_value(CompareOp::Lt, l, r);
}
Expr operator<=(const Expr& l, const Value& r) {
    return cmp_value(CompareOp::Le, l, r);
}
Expr operator>(const Expr& l, const Value& r) {
    return cmp_value(CompareOp::Gt, l, r);
}
Expr operator>=(const Expr& l, const Value& r) {
    return cmp_value(CompareOp::Ge, l, r);
}
Expr operator==(const Expr& l, const Expr& r) {
    return compare(CompareOp::Eq, l, r);
}
Expr operator!=(const Expr& l, const Expr& r) {
    return compare(CompareOp::Ne, l, r);
}
Expr operator<(const Expr& l, const Expr& r) {
    return compare(CompareOp::Lt, l, r);
}
Expr operator<=(const Expr& l, const Expr& r) {
    return compare(CompareOp::Le, l, r);
}
Expr operator>(const Expr& l, const Expr& r) {
    return compare(CompareOp::Gt, l, r);
}
Expr operator>=(const Expr& l, const Expr& r) {
    return compare(CompareOp::Ge, l, r);
}

Expr true_() {
    return Expr(make(BoolLiteral{true}));
}
Expr false_() {
    return Expr(make(BoolLiteral{false}));
}
Expr and_(std::vector<Expr> items) {
    if (items.size() == 1) return items.front();
    return Expr(make(BoolListNode{true, std::move(items)}));
}
Expr or_(std::vector<Expr> items) {
    if (items.size() == 1) return items.front();
    return Expr(make(BoolListNode{false, std::move(items)}));
}
Expr not_(const Expr& e) {
    return Expr(make(NotNode{e}));
}
Expr count_star() {
    return Expr(make(CountNode{}));
}

// ---- statements ----

namespace {
void add_from(std::vector<ModelPtr>& from, const ModelPtr& t) {
    for (auto& f : from)
        if (f == t) return;
    from.push_back(t);
}
void collect_tables(const Expr& e, std::vector<ModelPtr>& from) {
    if (auto* c = std::get_if<ColumnNode>(&e.node().v)) add_from(from, c->table);
}
}  // namespace

Select& Select::where(const Expr& e) {
    where_ = where_ ? and_(*where_, e) : e;
    return *this;
}
Select& Select::order_by(OrderItem item) {
    order_.push_back(std::move(item));
    return *this;
}
Select& Select::limit(std::int64_t n) {
    limit_ = n;
    return *this;
}
Select& Select::offset(std::int64_t n) {
    offset_ = n;
    return *this;
}
Select& Select::select_from(ModelPtr table) {
    add_from(from_, table);
    return *this;
}

Select select(ModelPtr model) {
    if (!model) throw ArgumentError("select of a null model");
    Select s;
    s.entity_ = model;
    s.from_.push_back(model);
    return s;
}

Select select(std::vector<Expr> columns) {
    if (columns.empty()) throw ArgumentError("select of no columns");
    Select s;
    for (auto& c : columns) collect_tables(c, s.from_);
    s.columns_ = std::move(columns);
    return s;
}

Select count(ModelPtr model) {
    if (!model) throw ArgumentError("count of a null model");
    Select s;
    s.from_.push_back(model);
    s.columns_.push_back(count_star());
    return s;
}

Insert& Insert::values(Assignments v) {
    for (auto& a : v) value(std::move(a.first), std::move(a.second));
    return *this;
}
Insert& Insert::value(std::string column, Value v) {
    model_->column(column);
    values_.emplace_back(std::move(column), std::move(v));
    return *this;
}
Insert& Insert::returning(std::vector<std::string> columns) {
    for (auto& c : columns) model_->column(c);
    returning_ = std::move(columns);
    return *this;
}
Update& Update::values(Assignments v) {
    for (auto& a : v) value(std::move(a.first), std::move(a.second));
    return *this;
}
Update& Update::value(std::string column, Value v) {
    model_->column(column);
    values_.emplace_back(std::move(column), std::move(v));
    return *this;
}
Update& Update::where(const Expr& e) {
    where_ = where_ ? and_(*where_, e) : e;
    return *this;
}
Delete& Delete::where(const Expr& e) {
    where_ = where_ ? and_(*where_, e) : e;
    return *this;
}

// ---- compiler ----

std::string quote_identifier(std::string_view name) {
    if (name.empty()) throw ArgumentError("empty SQL identifier");
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (char ch : name) {
        if (ch == '\0') throw ArgumentError("SQL identifier contains a NUL character");
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

namespace {

std::string table_name(const TableModel& t) {
    if (t.schema().empty()) return quote_identifier(t.name());
    return quote_identifier(t.schema()) + "." + quote_identifier(t.name());
}

class Compiler {
  public:
    explicit Compiler(Dialect d) : d_(d) {}

    std::string placeholder(Value v) {
        params_.push_back(std::move(v));
        char buf[24];
        buf[0] = d_ == Dialect::PostgreSQL ? '$' : '?';
        return std::string(buf, std::to_chars(buf + 1, buf + sizeof buf, params_.size()).ptr);
    }

    // Columns are qualified only when the statement reads several tables.
    std::string column(const ColumnNode& c) {
        if (!c.table) throw ArgumentError("column without table");
        c.table->column(c.column);
        if (qualify_) return table_name(*c.table) + "." + quote_identifier(c.column);
        return quote_identifier(c.column);
    }

    std::string bool_literal(bool b) const {
        if (d_ == Dialect::PostgreSQL) return b ? "true" : "false";
        return b ? "1" : "0";
    }

    std::string expr(const Expr& e) {
        return std::visit([&](const auto& n) { return node(n); }, e.node().v);
    }

    std::string node(const ColumnNode& n) { return column(n); }
    std::string node(const ParamNode& n) { return placeholder(n.value); }
    std::string node(const BoolLiteral& n) { return bool_literal(n.value); }
    std::string node(const CountNode&) { return "count(*)"; }
    std::string node(const CompareNode& n) {
        static const char* ops[] = {"=", "!=", "<", "<=", ">", ">="};
        return expr(n.left) + " " + ops[static_cast<int>(n.op)] + " " + expr(n.right);
    }
    std::string node(const BoolListNode& n) {
        if (n.items.empty()) return bool_literal(n.is_and);
        std::string out = "(";
        for (std::size_t i = 0; i < n.items.size(); ++i) {
            if (i) out += n.is_and ? " AND " : " OR ";
            out += expr(n.items[i]);
        }
        return out + ")";
    }
    std::string node(const NotNode& n) { return "NOT (" + expr(n.inner) + ")"; }
    std::string node(const InNode& n) {
        // An empty list matches nothing (or everything, negated) without invalid SQL.
        if (n.values.empty()) return n.negate ? "1 = 1" : "1 = 0";
        std::string out = expr(n.inner) + (n.negate ? " NOT IN (" : " IN (");
        for (std::size_t i = 0; i < n.values.size(); ++i) {
            if (i) out += ", ";
            out += placeholder(n.values[i]);
        }
        return out + ")";
    }
    std::string node(const LikeNode& n) {
        return expr(n.inner) + (n.negate ? " NOT LIKE " : " LIKE ") + placeholder(n.pattern);
    }
    std::string node(const IsNullNode& n) { return expr(n.inner) + (n.negate ? " IS NOT NULL" : " IS NULL"); }

    CompiledStatement select(const Select& s) {
        CompiledStatement out;
        out.read_only = true;
        out.entity = s.entity();
        qualify_ = s.from().size() > 1;
        // Room for the usual select at once (a page's: a model's columns, a condition, an order, a
        // limit and an offset) instead of growing the text and the values as they come.
        std::string sql;
        sql.reserve(256);
        sql += "SELECT ";
        params_.reserve(4);
        if (s.entity()) {
            // A whole model: its columns in declaration order; values are converted by the model.
            const auto& cols = s.entity()->columns();
            std::string prefix = qualify_ ? table_name(*s.entity()) + "." : std::string();
            for (std::size_t i = 0; i < cols.size(); ++i) {
                if (i) sql += ", ";
                sql += prefix;
                sql += quote_identifier(cols[i].name);
            }
        }
        for (std::size_t i = 0; i < s.columns().size(); ++i) {
            if (i) sql += ", ";
            const Expr& c = s.columns()[i];
            sql += expr(c);
            if (auto* col = std::get_if<ColumnNode>(&c.node().v))
                out.result_columns.emplace_back(col->table, col->column);
            else
                out.result_columns.emplace_back(nullptr, std::string());
        }
        if (!s.from().empty()) {
            sql += " FROM ";
            for (std::size_t i = 0; i < s.from().size(); ++i) {
                if (i) sql += ", ";
                sql += table_name(*s.from()[i]);
            }
        }
        if (s.where_clause()) sql += " WHERE " + expr(*s.where_clause());
        if (!s.order().empty()) {
            sql += " ORDER BY ";
            for (std::size_t i = 0; i < s.order().size(); ++i) {
                if (i) sql += ", ";
                sql += expr(s.order()[i].expr) + (s.order()[i].descending ? " DESC" : " ASC");
            }
        }
        if (s.limit_value()) sql += " LIMIT " + placeholder(*s.limit_value());
        if (s.offset_value()) {
            // SQLite accepts OFFSET only after a LIMIT; -1 means no limit there.
            if (!s.limit_value() && d_ == Dialect::SQLite) sql += " LIMIT -1";
            sql += " OFFSET " + placeholder(*s.offset_value());
        }
        out.sql = std::move(sql);
        out.params = std::move(params_);
        return out;
    }

    CompiledStatement insert(const Insert& s) {
        CompiledStatement out;
        std::string sql = "INSERT INTO " + table_name(*s.model());
        if (s.assignments().empty()) {
            sql += " DEFAULT VALUES";
        } else {
            std::string cols, vals;
            for (std::size_t i = 0; i < s.assignments().size(); ++i) {
                if (i) cols += ", ", vals += ", ";
                cols += quote_identifier(s.assignments()[i].first);
                vals += placeholder(s.assignments()[i].second);
            }
            sql += " (" + cols + ") VALUES (" + vals + ")";
        }
        returning(sql, s.model(), s.returning_columns(), out);
        out.sql = std::move(sql);
        out.params = std::move(params_);
        return out;
    }

    void returning(std::string& sql, const ModelPtr& model, const std::vector<std::string>& cols,
                   CompiledStatement& out) {
        if (cols.empty()) return;
        sql += " RETURNING ";
        for (std::size_t i = 0; i < cols.size(); ++i) {
            if (i) sql += ", ";
            sql += quote_identifier(cols[i]);
            out.result_columns.emplace_back(model, cols[i]);
        }
    }

    CompiledStatement update(const Update& s) {
        CompiledStatement out;
        if (s.assignments().empty()) throw ArgumentError("update without values");
        std::string sql = "UPDATE " + table_name(*s.model()) + " SET ";
        for (std::size_t i = 0; i < s.assignments().size(); ++i) {
            if (i) sql += ", ";
            sql +=
                quote_identifier(s.assignments()[i].first) + " = " + placeholder(s.assignments()[i].second);
        }
        if (s.where_clause()) sql += " WHERE " + expr(*s.where_clause());
        out.sql = std::move(sql);
        out.params = std::move(params_);
        return out;
    }

    CompiledStatement delete_(const Delete& s) {
        CompiledStatement out;
        std::string sql = "DELETE FROM " + table_name(*s.model());
        if (s.where_clause()) sql += " WHERE " + expr(*s.where_clause());
        out.sql = std::move(sql);
        out.params = std::move(params_);
        return out;
    }

    // Named parameters (":name") become numbered placeholders; quoted text, quoted identifiers,
    // comments and PostgreSQL casts ("::type") are left alone.
    CompiledStatement text(const TextClause& t) {
        CompiledStatement out;
        const std::string& s = t.sql();
        std::string sql;
        std::map<std::string, std::string> assigned;
        for (std::size_t i = 0; i < s.size();) {
            char ch = s[i];
            if (ch == '\'' || ch == '"') {
                std::size_t j = i + 1;
                while (j < s.size()) {
                    if (s[j] == ch) {
                        if (j + 1 < s.size() && s[j + 1] == ch) {
                            j += 2;
                            continue;
                        }
                        break;
                    }
                    ++j;
                }
                sql.append(s, i, j + 1 - i);
                i = j + 1;
            } else if (ch == '-' && i + 1 < s.size() && s[i + 1] == '-') {
                std::size_t j = s.find('\n', i);
                if (j == std::string::npos) j = s.size();
                sql.append(s, i, j - i);
                i = j;
            } else if (ch == ':' && i + 1 < s.size() && s[i + 1] == ':') {
                sql += "::";
                i += 2;
            } else if (ch == ':' && i + 1 < s.size() &&
                       (std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '_')) {
                std::size_t j = i + 1;
                while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
                std::string name = s.substr(i + 1, j - i - 1);
                auto it = t.params().find(name);
                if (it == t.params().end())
                    throw ArgumentError(
                        fmt::format("text statement: no value bound for parameter ':{}'", name));
                auto a = assigned.find(name);
                if (a == assigned.end()) a = assigned.emplace(name, placeholder(it->second)).first;
                sql += a->second;
                i = j;
            } else {
                sql += ch;
                ++i;
            }
        }
        out.sql = std::move(sql);
        out.params = std::move(params_);
        return out;
    }

    const Params& params() const noexcept { return params_; }

  private:
    Dialect d_;
    Params params_;
    bool qualify_ = false;
};

}  // namespace

CompiledStatement compile(const Statement& stmt, Dialect dialect) {
    Compiler c(dialect);
    return std::visit(
        [&](const auto& s) -> CompiledStatement {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, Select>)
                return c.select(s);
            else if constexpr (std::is_same_v<T, Insert>)
                return c.insert(s);
            else if constexpr (std::is_same_v<T, Update>)
                return c.update(s);
            else if constexpr (std::is_same_v<T, Delete>)
                return c.delete_(s);
            else
                return c.text(s);
        },
        stmt);
}

CompiledStatement compile_text(std::string_view sql, Params params, Dialect dialect) {
    CompiledStatement out;
    std::size_t n = 0;
    out.sql.reserve(sql.size() + 8);
    for (std::size_t i = 0; i < sql.size();) {
        char ch = sql[i];
        if (ch == '\'' || ch == '"') {
            std::size_t j = i + 1;
            while (j < sql.size()) {
                if (sql[j] == ch) {
                    if (j + 1 < sql.size() && sql[j + 1] == ch) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            out.sql.append(sql.substr(i, j + 1 - i));
            i = j + 1;
        } else if (ch == '?') {
            ++n;
            out.sql += dialect == Dialect::PostgreSQL ? fmt::format("${}", n) : fmt::format("?{}", n);
            ++i;
        } else {
            out.sql += ch;
            ++i;
        }
    }
    if (n != params.size())
        throw ArgumentError(
            fmt::format("statement has {} placeholders but {} values were given", n, params.size()));
    out.params = std::move(params);
    return out;
}

std::string Expr::to_string() const {
    // For logs and test messages only: the SQL with placeholders, then the bound values.
    Compiler c(Dialect::PostgreSQL);
    std::string sql = c.expr(*this);
    const Params& params = c.params();
    if (params.empty()) return sql;
    std::vector<std::string> shown;
    for (auto& p : params) shown.push_back(p.to_string());
    return fmt::format("{} [{}]", sql, fmt::join(shown, ", "));
}

}  // namespace taloran::sql
