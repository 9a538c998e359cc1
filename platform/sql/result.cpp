/*
 * Implements name lookup on result rows and the row and record accessors of Result. Rows of a
 * whole-model result are built lazily by all() from the source records, or from the records
 * themselves, and scalar, scalar_one, one and first all go through all(), so whichever runs first
 * pays for that copy. The record accessors read records_ directly and never build rows.
 */
#include "platform/sql/result.hpp"

#include <fmt/format.h>

namespace taloran::sql {

// Linear scan in column order; with two columns of the same name the first one wins.
const Value& Row::operator[](std::string_view name) const {
    for (std::size_t i = 0; i < columns_->size(); ++i)
        if ((*columns_)[i] == name) return values_[i];
    throw AttributeError(fmt::format("result row has no column '{}'", name));
}

bool Row::has(std::string_view name) const noexcept {
    for (auto& c : *columns_)
        if (c == name) return true;
    return false;
}

Result Result::of_records(std::shared_ptr<const std::vector<std::string>> columns,
                          std::vector<Record> records, std::vector<Record> sources, std::int64_t rowcount) {
    Result r(std::move(columns), {}, std::move(records), rowcount);
    r.sources_ = std::move(sources);
    // An empty record list leaves nothing to build, so all() returns the empty rows_ at once.
    r.rows_pending_ = !r.records_.empty();
    return r;
}

const std::vector<Row>& Result::all() const {
    if (rows_pending_) {
        // Each row copies its record's current values, so a change made to a record before this
        // first call shows up in its row.
        auto& from = sources_.empty() ? records_ : sources_;
        rows_.reserve(from.size());
        for (auto& rec : from) rows_.emplace_back(columns_, rec.values());
        rows_pending_ = false;
    }
    return rows_;
}

Value Result::scalar() const {
    auto& rows = all();
    // A row with zero columns also yields null instead of throwing.
    if (rows.empty() || rows.front().size() == 0) return {};
    return rows.front()[0];
}

Value Result::scalar_one() const {
    // Throws std::out_of_range when the only row has no columns.
    return one()[0];
}

const Row& Result::one() const {
    auto& rows = all();
    if (rows.empty()) throw NoResultFound();
    if (rows.size() > 1) throw MultipleResultsFound();
    return rows.front();
}

std::optional<Row> Result::first() const {
    auto& rows = all();
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

std::optional<Record> Result::first_record() const {
    // Reads records_ only, so a result built from plain rows gives nullopt here even when it has
    // rows.
    if (records_.empty()) return std::nullopt;
    return records_.front();
}

const Record& Result::one_record() const {
    if (records_.empty()) throw NoResultFound();
    if (records_.size() > 1) throw MultipleResultsFound();
    return records_.front();
}

}  // namespace taloran::sql
