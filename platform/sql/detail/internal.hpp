// Access to record internals for sessions (not part of the public API).
#pragma once

#include "platform/sql/record.hpp"

namespace taloran::sql {

struct Record::Internal {
    static Record::Shared& state(const Record& r) { return *r.s_; }
    static void load(Record& r, std::vector<Value> values) {
        r.s_->values = std::move(values);
        r.s_->modified.clear();
        r.s_->changed_at = 0;
    }
    // Takes fresh values for the columns the caller has not changed.
    static void refresh_unmodified(Record& r, const std::vector<Value>& values) {
        for (std::size_t i = 0; i < values.size() && i < r.s_->values.size(); ++i)
            if (!r.s_->changed(i)) r.s_->values[i] = values[i];
    }
    static void set_raw(Record& r, std::size_t i, Value v) { r.s_->values[i] = std::move(v); }
    static void clear_modified(Record& r) {
        r.s_->modified.clear();
        r.s_->changed_at = 0;
    }
    static std::uint64_t changed_at(const Record& r) { return r.s_->changed_at; }
    static void set_state(Record& r, Record::State s, const void* session) {
        r.s_->state = s;
        r.s_->session = session;
    }
    static const void* session(const Record& r) { return r.s_->session; }
    static Record make(ModelPtr model) { return Record(std::move(model)); }
    // A record as loaded from a row (persistent, in no session yet), taking the row's values.
    static Record loaded(ModelPtr model, std::vector<Value> values) {
        return Record(std::move(model), std::move(values));
    }
};

}  // namespace taloran::sql
