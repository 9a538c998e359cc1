#include "platform/sql/result.hpp"

#include <fmt/format.h>

namespace taloran::sql {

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

Value Result::scalar() const {
    if (rows_.empty() || rows_.front().size() == 0) return {};
    return rows_.front()[0];
}

Value Result::scalar_one() const { return one()[0]; }

const Row& Result::one() const {
    if (rows_.empty()) throw NoResultFound();
    if (rows_.size() > 1) throw MultipleResultsFound();
    return rows_.front();
}

std::optional<Row> Result::first() const {
    if (rows_.empty()) return std::nullopt;
    return rows_.front();
}

std::optional<Record> Result::first_record() const {
    if (records_.empty()) return std::nullopt;
    return records_.front();
}

const Record& Result::one_record() const {
    if (records_.empty()) throw NoResultFound();
    if (records_.size() > 1) throw MultipleResultsFound();
    return records_.front();
}

}  // namespace taloran::sql
