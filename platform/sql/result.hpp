// Results of executed statements.
#pragma once

#include "platform/sql/record.hpp"
#include "platform/sql/value.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taloran::sql {

// One result row, readable by position and by column name.
class Row {
  public:
    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
        : columns_(std::move(columns)), values_(std::move(values)) {}

    std::size_t size() const noexcept { return values_.size(); }
    // Throws std::out_of_range.
    const Value& operator[](std::size_t i) const { return values_.at(i); }
    // Throws AttributeError for an unknown column name.
    const Value& operator[](std::string_view name) const;
    template <typename T>
    T get(std::size_t i) const {
        return (*this)[i].get<T>();
    }
    template <typename T>
    T get(std::string_view name) const {
        return (*this)[name].get<T>();
    }
    bool has(std::string_view name) const noexcept;
    const std::vector<std::string>& columns() const noexcept { return *columns_; }
    const std::vector<Value>& values() const noexcept { return values_; }

  private:
    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<Value> values_;
};

class Result {
  public:
    Result() : columns_(std::make_shared<std::vector<std::string>>()) {}
    Result(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Row> rows,
           std::vector<Record> records, std::int64_t rowcount)
        : columns_(std::move(columns)),
          rows_(std::move(rows)),
          records_(std::move(records)),
          rowcount_(rowcount) {}
    // A whole model's rows, kept once: in `records`. The rows are read from `sources` (the records as
    // loaded, in row order; empty: `records` themselves) when first asked for, so a caller that only
    // reads the records never pays for a second copy of every value (a change the caller makes to a
    // record before asking for the rows shows in its row).
    static Result of_records(std::shared_ptr<const std::vector<std::string>> columns,
                             std::vector<Record> records, std::vector<Record> sources, std::int64_t rowcount);

    const std::vector<std::string>& columns() const noexcept { return *columns_; }
    // The first column of the first row; null when there is no row.
    Value scalar() const;
    // The first column of the only row; NoResultFound / MultipleResultsFound otherwise.
    Value scalar_one() const;
    // The only row; NoResultFound / MultipleResultsFound otherwise.
    const Row& one() const;
    std::optional<Row> first() const;
    // Rows of a whole model are built on the first call (a result belongs to one task: not safe to
    // call from two threads at once).
    const std::vector<Row>& all() const;
    bool empty() const noexcept { return rows_.empty() && records_.empty(); }

    // When a whole model was selected: its records (the session's own handles).
    const std::vector<Record>& records() const noexcept { return records_; }
    std::optional<Record> first_record() const;
    const Record& one_record() const;

    // Rows changed by INSERT / UPDATE / DELETE (-1 when the database did not say).
    std::int64_t rowcount() const noexcept { return rowcount_; }

  private:
    std::shared_ptr<const std::vector<std::string>> columns_;
    mutable std::vector<Row> rows_;
    std::vector<Record> records_;
    std::vector<Record> sources_;
    mutable bool rows_pending_ = false;
    std::int64_t rowcount_ = -1;
};

}  // namespace taloran::sql
