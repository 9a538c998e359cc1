// Records: rows of a table model.
//
// A `Record` is a handle: copies share one row, as objects do in the languages this mirrors, so a
// record added to a session and flushed sees its generated key. Attributes are read and written by
// name; `has_attribute` answers whether the model has a column (or relationship) of that name.
// Relationships loaded by a session are kept on the record under the relationship's name.
#pragma once

#include "platform/sql/schema.hpp"

#include <boost/describe/members.hpp>
#include <boost/json/fwd.hpp>
#include <boost/mp11/algorithm.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taloran::sql {

class Record;

// What a loaded relationship holds: a list (to-many) or at most one record (to-one).
struct Related {
    bool loaded = false;
    bool many = true;
    std::vector<Record> records;
};

class Record {
  public:
    // Where a record stands with respect to sessions.
    enum class State {
        Transient,   // new, not in a session
        Pending,     // added to a session, not yet inserted
        Persistent,  // has a row in the database (inserted or loaded)
        Deleted,     // marked for deletion / deleted
        Detached,    // was persistent, its session closed
    };

    // A new record of `model` with every column at its default (or null).
    explicit Record(ModelPtr model);

    const TableModel& table() const noexcept { return *s_->model; }
    const ModelPtr& model() const noexcept { return s_->model; }

    bool has_attribute(std::string_view name) const noexcept { return s_->model->has_attribute(name); }
    // Throws AttributeError for a name that is no column of the model.
    const Value& get(std::string_view name) const;
    template <typename T>
    T get(std::string_view name) const {
        return get(name).get<T>();
    }
    // Throws AttributeError for a name that is no column of the model.
    Record& set(std::string_view name, Value v);
    const std::vector<Value>& values() const noexcept { return s_->values; }

    // Relationship attributes (throw AttributeError when the model has no such relationship).
    const Related& related(std::string_view name) const;
    const std::vector<Record>& related_list(std::string_view name) const;
    std::optional<Record> related_one(std::string_view name) const;
    void set_related(std::string_view name, std::vector<Record> records);

    // The primary-key values, in key-column order.
    std::vector<Value> primary_key_values() const;

    State state() const noexcept { return s_->state; }
    bool is_modified() const noexcept;
    bool is_modified(std::string_view name) const;
    // Columns written since the record was loaded or last flushed.
    std::vector<std::string> modified_columns() const;

    // Column values as a JSON object (relationships not included).
    boost::json::object to_json() const;
    // Appends the JSON text of `to_json()` to `out` without building the object (see Value::write_json).
    void write_json(std::string& out) const;

    // Sets the columns named in `obj` (unknown keys are refused with AttributeError).
    Record& update_from_json(const boost::json::object& obj);

    // A new transient record with the same column values.
    Record clone() const;

    // Whether two handles share one row; the address for identity numbers.
    bool same(const Record& other) const noexcept { return s_ == other.s_; }
    const void* identity() const noexcept { return s_.get(); }

    // Used by sessions.
    struct Internal;

  private:
    struct RelatedSlot {
        std::string name;
        Related related;
    };
    struct Shared {
        ModelPtr model;
        std::vector<Value> values;
        // Sized at the first change: empty while nothing changed (a loaded record, the common case).
        std::vector<bool> modified;
        bool changed(std::size_t i) const noexcept { return i < modified.size() && modified[i]; }
        // When the first of the pending changes was made (a process-wide sequence; 0: none pending),
        // so a flush writes rows in the order they were changed.
        std::uint64_t changed_at = 0;
        std::vector<RelatedSlot> related;
        State state = State::Transient;
        const void* session = nullptr;
    };
    std::shared_ptr<Shared> s_;
    static std::shared_ptr<Shared> make_shared_state();
    // A persistent record of `model` holding `values` (one per column, as loaded).
    Record(ModelPtr model, std::vector<Value> values);
    friend struct Internal;
};

// Appends the JSON text of an array of the records' objects to `out`.
void write_json(std::string& out, const std::vector<Record>& records);

// Converting plain structs described with BOOST_DESCRIBE_STRUCT to and from records: each public
// member is an attribute of the same name.
template <typename T>
Record to_record(ModelPtr model, const T& obj) {
    Record rec(std::move(model));
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto D) { rec.set(D.name, Value(obj.*D.pointer)); });
    return rec;
}

template <typename T>
T from_record(const Record& rec) {
    T obj{};
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto D) {
        using M = std::remove_cvref_t<decltype(obj.*D.pointer)>;
        if (rec.has_attribute(D.name)) obj.*D.pointer = rec.get(D.name).template get<M>();
    });
    return obj;
}

}  // namespace taloran::sql
