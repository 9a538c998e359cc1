#include "platform/sql/record.hpp"

#include "platform/sql/detail/internal.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <atomic>
#include <cstring>

namespace taloran::sql {

namespace {

// Records come and go by the page (a list request makes and drops twenty or more at once): more
// blocks of one size than the C library keeps at hand per thread, so most went back through its slow
// paths. The blocks of records' states are kept here instead, per thread, up to a page or two of
// them, for the next records. A block freed on another thread than the one that made it joins that
// thread's blocks.
constexpr std::size_t kStateBlock = 160;  // a record's state with its reference counts: 144 bytes here
constexpr int kStateBlocksKept = 64;

struct StateBlocks {
    struct Free {
        Free* next;
    };
    Free* head = nullptr;
    int count = 0;
    ~StateBlocks();
};

// Set once the thread's blocks are gone (records destroyed later, at thread or process exit, give
// their memory straight back).
thread_local bool state_blocks_gone = false;
thread_local StateBlocks state_blocks;

StateBlocks::~StateBlocks() {
    state_blocks_gone = true;
    while (head) {
        Free* f = head;
        head = f->next;
        ::operator delete(f);
    }
}

template <typename T>
struct StateAllocator {
    using value_type = T;
    StateAllocator() = default;
    template <typename U>
    StateAllocator(const StateAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        if (n * sizeof(T) > kStateBlock) return static_cast<T*>(::operator new(n * sizeof(T)));
        if (!state_blocks_gone && state_blocks.head) {
            auto* f = state_blocks.head;
            state_blocks.head = f->next;
            --state_blocks.count;
            return reinterpret_cast<T*>(f);
        }
        return static_cast<T*>(::operator new(kStateBlock));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) <= kStateBlock && !state_blocks_gone && state_blocks.count < kStateBlocksKept) {
            auto* f = reinterpret_cast<StateBlocks::Free*>(p);
            f->next = state_blocks.head;
            state_blocks.head = f;
            ++state_blocks.count;
            return;
        }
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const StateAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace

std::shared_ptr<Record::Shared> Record::make_shared_state() {
    return std::allocate_shared<Shared>(StateAllocator<Shared>());
}

Record::Record(ModelPtr model) : s_(make_shared_state()) {
    if (!model) throw ArgumentError("record of a null model");
    s_->model = std::move(model);
    s_->values.reserve(s_->model->columns().size());
    for (auto& c : s_->model->columns()) s_->values.push_back(c.default_);
}

Record::Record(ModelPtr model, std::vector<Value> values) : s_(make_shared_state()) {
    s_->model = std::move(model);
    s_->values = std::move(values);
    s_->state = State::Persistent;
}

const Value& Record::get(std::string_view name) const {
    int i = s_->model->column_index(name);
    if (i < 0)
        throw AttributeError(fmt::format("'{}' record has no attribute '{}'", s_->model->name(), name));
    return s_->values[i];
}

Record& Record::set(std::string_view name, Value v) {
    int i = s_->model->column_index(name);
    if (i < 0)
        throw AttributeError(fmt::format("'{}' record has no attribute '{}'", s_->model->name(), name));
    s_->values[i] = std::move(v);
    if (s_->modified.empty()) s_->modified.assign(s_->values.size(), false);
    s_->modified[i] = true;
    if (!s_->changed_at) {
        static std::atomic<std::uint64_t> sequence{0};
        s_->changed_at = sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return *this;
}

const Related& Record::related(std::string_view name) const {
    const Relationship* r = s_->model->find_relationship(name);
    if (!r)
        throw AttributeError(fmt::format("'{}' record has no relationship '{}'", s_->model->name(), name));
    for (auto& slot : s_->related)
        if (slot.name == name) return slot.related;
    static const Related kNotLoadedMany{false, true, {}};
    static const Related kNotLoadedOne{false, false, {}};
    return r->many ? kNotLoadedMany : kNotLoadedOne;
}

const std::vector<Record>& Record::related_list(std::string_view name) const {
    return related(name).records;
}

std::optional<Record> Record::related_one(std::string_view name) const {
    auto& r = related(name);
    if (r.records.empty()) return std::nullopt;
    return r.records.front();
}

void Record::set_related(std::string_view name, std::vector<Record> records) {
    const Relationship* r = s_->model->find_relationship(name);
    if (!r)
        throw AttributeError(fmt::format("'{}' record has no relationship '{}'", s_->model->name(), name));
    for (auto& slot : s_->related)
        if (slot.name == name) {
            slot.related = Related{true, r->many, std::move(records)};
            return;
        }
    s_->related.push_back(RelatedSlot{std::string(name), Related{true, r->many, std::move(records)}});
}

std::vector<Value> Record::primary_key_values() const {
    std::vector<Value> out;
    auto& cols = s_->model->columns();
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (cols[i].primary_key) out.push_back(s_->values[i]);
    return out;
}

bool Record::is_modified() const noexcept {
    for (bool m : s_->modified)
        if (m) return true;
    return false;
}

bool Record::is_modified(std::string_view name) const {
    int i = s_->model->column_index(name);
    if (i < 0)
        throw AttributeError(fmt::format("'{}' record has no attribute '{}'", s_->model->name(), name));
    return s_->changed(i);
}

std::vector<std::string> Record::modified_columns() const {
    std::vector<std::string> out;
    auto& cols = s_->model->columns();
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (s_->changed(i)) out.push_back(cols[i].name);
    return out;
}

boost::json::object Record::to_json() const {
    // Sized once and filled in place: a page of records is converted on every list request.
    auto& cols = s_->model->columns();
    boost::json::object obj(cols.size());
    for (std::size_t i = 0; i < cols.size(); ++i) obj.emplace(cols[i].name, s_->values[i].to_json());
    return obj;
}

namespace {

// The JSON text before each column's value of one model's records: `{"name":` for the first column,
// `,"name":` for the others. Built once per call and copied per record: a page's records are of one
// model, and escaping every column name of every record again was a good part of writing a page.
struct JsonKeys {
    const TableModel* model = nullptr;
    std::string text;
    std::vector<std::size_t> ends;

    void of(const TableModel& m) {
        model = &m;
        text.clear();
        ends.clear();
        auto& cols = m.columns();
        for (std::size_t i = 0; i < cols.size(); ++i) {
            text += i ? ',' : '{';
            write_json_string(text, cols[i].name);
            text += ':';
            ends.push_back(text.size());
        }
    }

    void write(std::string& out, const std::vector<Value>& values) const {
        // The record's room is made at once and its text written straight into it, when every value
        // can say how much it needs (all but doubles, bytes, decimals and documents).
        std::size_t room = text.size() + 2;
        for (std::size_t i = 0; i < ends.size() && room; ++i)
            if (std::size_t r = values[i].json_room())
                room += r;
            else
                room = 0;
        std::size_t from = 0;
        if (room) {
            std::size_t at = out.size();
            out.resize(at + room);
            char* d = out.data() + at;
            for (std::size_t i = 0; i < ends.size(); ++i) {
                std::memcpy(d, text.data() + from, ends[i] - from);
                d = values[i].write_json(d + (ends[i] - from));
                from = ends[i];
            }
            if (ends.empty()) *d++ = '{';
            *d++ = '}';
            out.resize(static_cast<std::size_t>(d - out.data()));
            return;
        }
        for (std::size_t i = 0; i < ends.size(); ++i) {
            out.append(text.data() + from, ends[i] - from);
            values[i].write_json(out);
            from = ends[i];
        }
        out += ends.empty() ? "{}" : "}";
    }
};

// Kept per thread, so a page costs no allocation for its keys; rebuilt at each call (a model seen
// before may be gone, and another one be where it was).
JsonKeys& thread_keys() {
    thread_local JsonKeys keys;
    return keys;
}

}  // namespace

void Record::write_json(std::string& out) const {
    auto& keys = thread_keys();
    keys.of(*s_->model);
    keys.write(out, s_->values);
}

void write_json(std::string& out, const std::vector<Record>& records) {
    out += '[';
    auto& keys = thread_keys();
    keys.model = nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) out += ',';
        const auto& s = Record::Internal::state(records[i]);
        if (keys.model != s.model.get()) keys.of(*s.model);
        keys.write(out, s.values);
    }
    out += ']';
}

Record& Record::update_from_json(const boost::json::object& obj) {
    for (auto& [k, v] : obj) {
        const Column& col = s_->model->column(std::string_view(k.data(), k.size()));
        set(col.name, col.type.coerce(Value::from_json(v)));
    }
    return *this;
}

Record Record::clone() const {
    Record r(s_->model);
    r.s_->values = s_->values;
    r.s_->modified = s_->modified;
    r.s_->changed_at = s_->changed_at;
    return r;
}

}  // namespace taloran::sql
