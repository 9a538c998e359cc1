// Table metadata: column types, columns, constraints, table models, metadata and registries.
//
// A `TableModel` is a runtime description of one table (the catalogue builds them while the program
// runs). Models live in `shared_ptr`s: a `Registry` keeps its own models in its `metadata`, records and
// expressions share them. Build a model, then declare it:
//
//   sql::Registry registry;
//   auto users = registry.declare(sql::TableModel("t_user", {.schema = "auth", .comment = "users"})
//       .add_column({.name = "id", .type = sql::types::BigInteger(), .primary_key = true, .autoincrement =
//       true}) .add_column({.name = "name", .type = sql::types::String(64), .nullable = false, .unique =
//       true}));
//   sql::Expr cond = users->c("name") == "alice";
#pragma once

#include "platform/sql/errors.hpp"
#include "platform/sql/expr.hpp"
#include "platform/sql/value.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace taloran::sql {

enum class TypeKind {
    SmallInteger,
    Integer,
    BigInteger,
    String,  // VARCHAR(n), or unbounded text when no length is given
    Text,
    Boolean,
    DateTime,
    Date,
    Time,
    Numeric,  // exact decimal, precision and scale
    Float,
    Double,
    LargeBinary,
    Json,
};

// What kind of value a column holds, as far as time stamping cares.
enum class ValueType { DateTime, Date, TimeOfDay, Other };

struct ColumnType {
    TypeKind kind = TypeKind::Text;
    std::optional<int> length{};     // String
    std::optional<int> precision{};  // Numeric
    std::optional<int> scale{};      // Numeric

    ValueType value_type() const noexcept;
    // The toolkit's type name: "BigInteger", "String", "Numeric", ... (without arguments).
    const char* name() const noexcept;
    // With arguments: "String(64)", "Numeric(10, 2)".
    std::string to_string() const;
    // The column type of a toolkit type name (the names `name()` gives, plus the catalogue's aliases
    // "Unicode", "CHAR", "DECIMAL", "DOUBLE", "VARCHAR", "INTEGER", ...), case-insensitive.
    // Throws ArgumentError for an unknown name.
    static ColumnType from_name(std::string_view name, std::optional<int> length = {},
                                std::optional<int> precision = {}, std::optional<int> scale = {});

    // Turns a value read from a database (or given by a caller) into the kind this column holds:
    // 0/1 into bool for Boolean, ISO text into dates and times, numbers into Numeric text with the
    // column's scale. Values that do not fit are returned unchanged.
    Value coerce(Value v) const;

    bool operator==(const ColumnType&) const = default;
};

namespace types {
inline ColumnType SmallInteger() {
    return {TypeKind::SmallInteger};
}
inline ColumnType Integer() {
    return {TypeKind::Integer};
}
inline ColumnType BigInteger() {
    return {TypeKind::BigInteger};
}
inline ColumnType String(std::optional<int> length = {}) {
    return {TypeKind::String, length};
}
inline ColumnType Text() {
    return {TypeKind::Text};
}
inline ColumnType Boolean() {
    return {TypeKind::Boolean};
}
inline ColumnType DateTime() {
    return {TypeKind::DateTime};
}
inline ColumnType Date() {
    return {TypeKind::Date};
}
inline ColumnType Time() {
    return {TypeKind::Time};
}
inline ColumnType Numeric(std::optional<int> precision = {}, std::optional<int> scale = {}) {
    return {TypeKind::Numeric, {}, precision, scale};
}
inline ColumnType Float() {
    return {TypeKind::Float};
}
inline ColumnType Double() {
    return {TypeKind::Double};
}
inline ColumnType LargeBinary() {
    return {TypeKind::LargeBinary};
}
inline ColumnType JSON() {
    return {TypeKind::Json};
}
}  // namespace types

struct Column {
    std::string name{};
    ColumnType type{};
    bool primary_key = false;
    // Database-generated integer key (SQLite rowid alias / PostgreSQL identity).
    bool autoincrement = false;
    bool nullable = true;
    bool unique = false;
    bool index = false;
    // Client-side default written into new records (null: none).
    Value default_{};
    std::string comment{};
};

// Referential actions allowed in ON UPDATE / ON DELETE.
// "CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT", "NO ACTION" (any case); anything else is refused.
struct ForeignKey {
    std::vector<std::string> columns{};
    // "table" or "schema.table".
    std::string target_table{};
    std::vector<std::string> target_columns{};
    std::string onupdate{};
    std::string ondelete{};
    std::string name{};
};

struct UniqueConstraint {
    std::vector<std::string> columns{};
    std::string name{};
};

struct Index {
    std::string name{};
    std::vector<std::string> columns{};
    bool unique = false;
};

// A relation that a session can load into a record's attribute of the same name.
struct Relationship {
    std::string name{};
    std::weak_ptr<const TableModel> target{};
    // (column of this model, column of the target) pairs that join the two.
    std::vector<std::pair<std::string, std::string>> on{};
    // A list of related records (to-many) or at most one (to-one).
    bool many = true;
    // Order of a loaded list: columns of the target, each optionally followed by " desc".
    std::vector<std::string> order_by{};
};

struct TableOptions {
    // Empty: no schema (the database's default).
    std::string schema{};
    std::string comment{};
};

class TableModel : public std::enable_shared_from_this<TableModel> {
  public:
    explicit TableModel(std::string name, TableOptions options = {});

    TableModel& add_column(Column c);
    TableModel& add_unique(UniqueConstraint u);
    TableModel& add_index(Index i);
    TableModel& add_foreign_key(ForeignKey fk);
    TableModel& add_relationship(Relationship r);

    const std::string& name() const noexcept { return name_; }
    // Empty when the table has no schema. Changing it affects every user of the model.
    const std::string& schema() const noexcept { return schema_; }
    void set_schema(std::string schema) { schema_ = std::move(schema); }
    const std::string& comment() const noexcept { return comment_; }
    // "schema.name" or "name": the key of the model in its metadata.
    std::string fullname() const;

    const std::vector<Column>& columns() const noexcept { return columns_; }
    const Column* find_column(std::string_view name) const noexcept;
    // Throws AttributeError naming the table and the column.
    const Column& column(std::string_view name) const;
    int column_index(std::string_view name) const noexcept;
    bool has_column(std::string_view name) const noexcept { return find_column(name) != nullptr; }
    // A column or a relationship of that name.
    bool has_attribute(std::string_view name) const noexcept;
    std::vector<std::string> primary_key() const;

    const std::vector<UniqueConstraint>& unique_constraints() const noexcept { return uniques_; }
    const std::vector<Index>& indexes() const noexcept { return indexes_; }
    const std::vector<ForeignKey>& foreign_keys() const noexcept { return foreign_keys_; }
    const std::vector<Relationship>& relationships() const noexcept { return relationships_; }
    const Relationship* find_relationship(std::string_view name) const noexcept;

    // A column as an expression; throws AttributeError for an unknown column. The model must be held
    // by a shared_ptr (declared in a registry or made with make_shared).
    ColumnRef c(std::string_view name) const;

  private:
    std::string name_;
    std::string schema_;
    std::string comment_;
    std::vector<Column> columns_;
    std::vector<UniqueConstraint> uniques_;
    std::vector<Index> indexes_;
    std::vector<ForeignKey> foreign_keys_;
    std::vector<Relationship> relationships_;
};

using Model = std::shared_ptr<TableModel>;

// The tables of one registry, in declaration order, keyed by `fullname()`. Copying shares the models.
class MetaData {
  public:
    // Adds or replaces the table under its full name.
    void add(Model table);
    bool remove(std::string_view fullname);
    const std::vector<Model>& tables() const noexcept { return tables_; }
    Model find(std::string_view fullname) const;
    // Throws AttributeError.
    Model table(std::string_view fullname) const;
    // Tables ordered so that each comes after the tables its foreign keys point at (within this
    // metadata); ties keep declaration order.
    std::vector<Model> sorted_tables() const;
    // The distinct non-empty schemas of the tables.
    std::vector<std::string> schemas() const;
    bool empty() const noexcept { return tables_.empty(); }

  private:
    std::vector<Model> tables_;
};

// A model registry: the models declared into it and nothing else.
class Registry {
  public:
    MetaData metadata;
    // Declares `table` into this registry and returns the shared model.
    Model declare(TableModel table);
    Model declare(Model table);
};

}  // namespace taloran::sql
