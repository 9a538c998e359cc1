/*
 * Implements column types (naming, parsing from names and coercing values), the checks TableModel
 * runs as columns, constraints and relationships are added, and MetaData's list of tables with a
 * foreign-key order. Each add_* call checks the column names it mentions against the columns
 * already added, so columns must come before the constraints, indexes, foreign keys and
 * relationships that name them. MetaData keys tables by fullname(), and sorted_tables walks
 * foreign keys depth-first so that referenced tables come first.
 */
#include "platform/sql/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>

namespace taloran::sql {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

// Pads the fraction with zeros up to the scale and never truncates: "12" with scale 2 gives
// "12.00", "12.5" gives "12.50", "12.345" stays "12.345"; a missing or negative scale leaves the
// text as it is.
std::string numeric_with_scale(std::string text, std::optional<int> scale) {
    if (!scale || *scale < 0) return text;
    auto dot = text.find('.');
    // Reached with no dot or with an exponent; exponent text such as "1e5" is returned as it is,
    // and a whole number with scale 0 needs no dot.
    if (dot == std::string::npos || text.find_first_of("eE") != std::string::npos) {
        if (text.find_first_of("eE") != std::string::npos) return text;
        if (*scale == 0) return text;
        return text + "." + std::string(*scale, '0');
    }
    std::size_t decimals = text.size() - dot - 1;
    if (decimals < static_cast<std::size_t>(*scale)) text.append(*scale - decimals, '0');
    return text;
}

}  // namespace

// Only the three time kinds are told apart; every other kind, numeric ones included, maps to
// Other.
ValueType ColumnType::value_type() const noexcept {
    switch (kind) {
        case TypeKind::DateTime:
            return ValueType::DateTime;
        case TypeKind::Date:
            return ValueType::Date;
        case TypeKind::Time:
            return ValueType::TimeOfDay;
        default:
            return ValueType::Other;
    }
}

const char* ColumnType::name() const noexcept {
    switch (kind) {
        case TypeKind::SmallInteger:
            return "SmallInteger";
        case TypeKind::Integer:
            return "Integer";
        case TypeKind::BigInteger:
            return "BigInteger";
        case TypeKind::String:
            return "String";
        case TypeKind::Text:
            return "Text";
        case TypeKind::Boolean:
            return "Boolean";
        case TypeKind::DateTime:
            return "DateTime";
        case TypeKind::Date:
            return "Date";
        case TypeKind::Time:
            return "Time";
        case TypeKind::Numeric:
            return "Numeric";
        case TypeKind::Float:
            return "Float";
        case TypeKind::Double:
            return "Double";
        case TypeKind::LargeBinary:
            return "LargeBinary";
        case TypeKind::Json:
            return "JSON";
    }
    // Reached only for a kind value outside the enumerators.
    return "?";
}

std::string ColumnType::to_string() const {
    if (kind == TypeKind::String && length) return fmt::format("String({})", *length);
    // Numeric with a scale but no precision falls through to the bare "Numeric", and String
    // without a length prints as "String".
    if (kind == TypeKind::Numeric && precision && scale)
        return fmt::format("Numeric({}, {})", *precision, *scale);
    if (kind == TypeKind::Numeric && precision) return fmt::format("Numeric({})", *precision);
    return name();
}

ColumnType ColumnType::from_name(std::string_view name, std::optional<int> length,
                                 std::optional<int> precision, std::optional<int> scale) {
    // Matching is exact after uppercasing, so "bigint" and "BigInt" both map to BigInteger, while
    // a name spelled with a space instead of the underscore, or with arguments in brackets, is
    // unknown.
    std::string n = upper(name);
    static const std::pair<const char*, TypeKind> table[] = {
        {"SMALLINTEGER", TypeKind::SmallInteger},
        {"SMALLINT", TypeKind::SmallInteger},
        {"INTEGER", TypeKind::Integer},
        {"INT", TypeKind::Integer},
        {"BIGINTEGER", TypeKind::BigInteger},
        {"BIGINT", TypeKind::BigInteger},
        {"STRING", TypeKind::String},
        {"VARCHAR", TypeKind::String},
        {"UNICODE", TypeKind::String},
        {"NVARCHAR", TypeKind::String},
        {"CHAR", TypeKind::String},
        {"TEXT", TypeKind::Text},
        {"UNICODETEXT", TypeKind::Text},
        {"BOOLEAN", TypeKind::Boolean},
        {"BOOL", TypeKind::Boolean},
        {"DATETIME", TypeKind::DateTime},
        {"TIMESTAMP", TypeKind::DateTime},
        {"DATE", TypeKind::Date},
        {"TIME", TypeKind::Time},
        {"NUMERIC", TypeKind::Numeric},
        {"DECIMAL", TypeKind::Numeric},
        {"FLOAT", TypeKind::Float},
        {"REAL", TypeKind::Float},
        {"DOUBLE", TypeKind::Double},
        {"DOUBLE_PRECISION", TypeKind::Double},
        {"LARGEBINARY", TypeKind::LargeBinary},
        {"BINARY", TypeKind::LargeBinary},
        {"BLOB", TypeKind::LargeBinary},
        {"BYTEA", TypeKind::LargeBinary},
        {"JSON", TypeKind::Json},
        {"JSONB", TypeKind::Json},
    };
    for (auto& [k, kind] : table)
        if (n == k)
            return ColumnType{kind, kind == TypeKind::String ? length : std::nullopt, precision, scale};
    throw ArgumentError(fmt::format("unknown column type name '{}'", name));
}

Value ColumnType::coerce(Value v) const {
    using K = Value::Kind;
    // Null passes through for every kind; nullability is not checked here.
    if (v.is_null()) return v;
    try {
        switch (kind) {
            case TypeKind::Boolean:
                if (v.kind() == K::Int) return v.as_bool();
                break;
            case TypeKind::SmallInteger:
            case TypeKind::Integer:
            case TypeKind::BigInteger:
                // Only Double and Bool are converted; text such as "7" stays text in an integer
                // column.
                if (v.kind() == K::Double || v.kind() == K::Bool) return v.as_int();
                break;
            case TypeKind::Float:
            case TypeKind::Double:
                if (v.kind() == K::Int || v.kind() == K::Numeric) return v.as_double();
                break;
            case TypeKind::DateTime:
                if (v.kind() == K::Text || v.kind() == K::Date) return v.as_datetime();
                break;
            case TypeKind::Date:
                if (v.kind() == K::Text || v.kind() == K::DateTime) return v.as_date();
                break;
            case TypeKind::Time:
                if (v.kind() == K::Text) return v.as_time();
                break;
            case TypeKind::Numeric:
                if (v.kind() == K::Double) {
                    double d = v.as_double();
                    // A finite double is formatted to exactly the scale, e.g. 3.14159 with scale 2
                    // becomes "3.14". Without a scale, or for infinity and NaN, the value goes
                    // through as_numeric instead.
                    if (scale && std::isfinite(d)) return Numeric{fmt::format("{:.{}f}", d, *scale)};
                    return v.as_numeric();
                }
                if (v.kind() == K::Int || v.kind() == K::Text || v.kind() == K::Numeric)
                    return Numeric{numeric_with_scale(v.as_numeric().text, scale)};
                break;
            case TypeKind::Json:
                // Only Text is wrapped as Json; other kinds, numbers included, stay as they are.
                if (v.kind() == K::Text) return Json{v.as_text()};
                break;
            default:
                break;
        }
    } catch (const ValueError&) {
        // A value the column type cannot read stays as the database gave it.
    }
    return v;
}

TableModel::TableModel(std::string name, TableOptions options)
    : name_(std::move(name)), schema_(std::move(options.schema)), comment_(std::move(options.comment)) {
    // Runs before any column is added, so a nameless model is never built.
    if (name_.empty()) throw ArgumentError("a table model needs a name");
}

TableModel& TableModel::add_column(Column c) {
    if (c.name.empty()) throw ArgumentError(fmt::format("table '{}': a column needs a name", name_));
    // Checks relationships as well as columns, so a column cannot reuse a relationship's name.
    if (has_attribute(c.name))
        throw ArgumentError(fmt::format("table '{}': duplicate attribute '{}'", name_, c.name));
    // A primary-key column is made non-nullable whatever the caller passed.
    if (c.primary_key) c.nullable = false;
    columns_.push_back(std::move(c));
    return *this;
}

TableModel& TableModel::add_unique(UniqueConstraint u) {
    // column() throws AttributeError for an unknown name before anything is stored, so a failed
    // add leaves the model unchanged; an empty column list is accepted.
    for (auto& col : u.columns) column(col);
    uniques_.push_back(std::move(u));
    return *this;
}

TableModel& TableModel::add_index(Index i) {
    for (auto& col : i.columns) column(col);
    indexes_.push_back(std::move(i));
    return *this;
}

TableModel& TableModel::add_foreign_key(ForeignKey fk) {
    // Unknown local columns fail first, with AttributeError; target columns are only counted,
    // never looked up.
    for (auto& col : fk.columns) column(col);
    if (fk.columns.empty() || fk.columns.size() != fk.target_columns.size())
        throw ArgumentError(
            fmt::format("table '{}': a foreign key needs as many target columns as columns", name_));
    // Accepts any case and stores the uppercase form, e.g. "set null" becomes "SET NULL"; an empty
    // action stays empty.
    auto check_action = [&](std::string& action) {
        if (action.empty()) return;
        std::string a = upper(action);
        static const char* allowed[] = {"CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT", "NO ACTION"};
        if (std::find_if(std::begin(allowed), std::end(allowed), [&](const char* x) { return a == x; }) ==
            std::end(allowed))
            throw ArgumentError(fmt::format("table '{}': unknown referential action '{}'", name_, action));
        action = a;
    };
    check_action(fk.onupdate);
    check_action(fk.ondelete);
    foreign_keys_.push_back(std::move(fk));
    return *this;
}

TableModel& TableModel::add_relationship(Relationship r) {
    if (has_attribute(r.name))
        throw ArgumentError(fmt::format("table '{}': duplicate attribute '{}'", name_, r.name));
    // Only the local side of each pair is checked; the remote column belongs to the target model
    // held by a weak pointer.
    for (auto& [local, remote] : r.on) column(local);
    relationships_.push_back(std::move(r));
    return *this;
}

std::string TableModel::fullname() const {
    return schema_.empty() ? name_ : schema_ + "." + name_;
}

const Column* TableModel::find_column(std::string_view name) const noexcept {
    for (auto& c : columns_)
        if (c.name == name) return &c;
    return nullptr;
}

// -1 when there is no such column; otherwise the position in declaration order, the order of
// Record values.
int TableModel::column_index(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].name == name) return static_cast<int>(i);
    return -1;
}

const Column& TableModel::column(std::string_view name) const {
    if (auto* c = find_column(name)) return *c;
    throw AttributeError(fmt::format("table '{}' has no column '{}'", fullname(), name));
}

bool TableModel::has_attribute(std::string_view name) const noexcept {
    return find_column(name) != nullptr || find_relationship(name) != nullptr;
}

// Key columns in declaration order, which primary_key_values follows; empty when no column is
// marked.
std::vector<std::string> TableModel::primary_key() const {
    std::vector<std::string> out;
    for (auto& c : columns_)
        if (c.primary_key) out.push_back(c.name);
    return out;
}

const Relationship* TableModel::find_relationship(std::string_view name) const noexcept {
    for (auto& r : relationships_)
        if (r.name == name) return &r;
    return nullptr;
}

ColumnRef TableModel::c(std::string_view name) const {
    // Called only to throw for an unknown column; shared_from_this then throws std::bad_weak_ptr
    // when the model is not owned by a shared_ptr.
    column(name);
    return ColumnRef(shared_from_this(), std::string(name));
}

// A table with a full name already present replaces the old one in place, so it keeps its original
// position in the declaration order.
void MetaData::add(Model table) {
    if (!table) throw ArgumentError("null table model");
    auto key = table->fullname();
    for (auto& t : tables_)
        if (t->fullname() == key) {
            t = std::move(table);
            return;
        }
    tables_.push_back(std::move(table));
}

// Removes the first match only and returns false when no table has that name.
bool MetaData::remove(std::string_view fullname) {
    auto it = std::find_if(tables_.begin(), tables_.end(),
                           [&](const Model& t) { return t->fullname() == fullname; });
    if (it == tables_.end()) return false;
    tables_.erase(it);
    return true;
}

Model MetaData::find(std::string_view fullname) const {
    for (auto& t : tables_)
        if (t->fullname() == fullname) return t;
    return nullptr;
}

Model MetaData::table(std::string_view fullname) const {
    if (auto t = find(fullname)) return t;
    throw AttributeError(fmt::format("metadata has no table '{}'", fullname));
}

std::vector<Model> MetaData::sorted_tables() const {
    std::vector<Model> out;
    std::vector<bool> done(tables_.size(), false);
    // A target that has no schema, named from a table in "auth", is looked up as "auth.target";
    // from a table with no schema it stays bare.
    auto key_of_target = [](const TableModel& from, const std::string& target) {
        // A target without schema lies in the referring table's schema.
        if (target.find('.') != std::string::npos || from.schema().empty()) return target;
        return from.schema() + "." + target;
    };
    // A bare key also matches a table's plain name, so an unqualified target can resolve to the
    // first table of that name in any schema.
    auto index_of = [&](const std::string& key) -> int {
        for (std::size_t i = 0; i < tables_.size(); ++i)
            if (tables_[i]->fullname() == key || tables_[i]->name() == key) return static_cast<int>(i);
        return -1;
    };
    std::vector<int> state(tables_.size(), 0);  // 0 new, 1 visiting, 2 done
    std::function<void(std::size_t)> visit = [&](std::size_t i) {
        // A table still being visited is skipped: for a cycle A to B to A, started at A, B is
        // output first and then A.
        if (state[i] != 0) return;  // cycles are broken at the table already being visited
        state[i] = 1;
        for (auto& fk : tables_[i]->foreign_keys()) {
            int j = index_of(key_of_target(*tables_[i], fk.target_table));
            // Self-references and targets outside this metadata are ignored and do not affect the
            // order.
            if (j >= 0 && static_cast<std::size_t>(j) != i) visit(static_cast<std::size_t>(j));
        }
        state[i] = 2;
        // Post-order: a table is appended only after every table it references has been appended.
        out.push_back(tables_[i]);
    };
    // The outer loop runs in declaration order, which gives unrelated tables their declaration
    // order.
    for (std::size_t i = 0; i < tables_.size(); ++i) visit(i);
    (void)done;
    return out;
}

// Schemas come in the order they are first seen, and each appears once.
std::vector<std::string> MetaData::schemas() const {
    std::vector<std::string> out;
    for (auto& t : tables_)
        if (!t->schema().empty() && std::find(out.begin(), out.end(), t->schema()) == out.end())
            out.push_back(t->schema());
    return out;
}

Model Registry::declare(TableModel table) {
    // Moves the model into a shared_ptr, which c() and shared_from_this require.
    return declare(std::make_shared<TableModel>(std::move(table)));
}

Model Registry::declare(Model table) {
    // Declaring a table whose full name is already present replaces the earlier model in the
    // metadata.
    metadata.add(table);
    return table;
}

}  // namespace taloran::sql
