#include "platform/sql/session.hpp"

#include "platform/sql/detail/driver.hpp"
#include "platform/sql/detail/internal.hpp"
#include "platform/sql/detail/loop_reads.hpp"
#include "platform/sql/errors.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <unordered_map>

namespace taloran::sql {

using Internal = Record::Internal;

namespace {

// Which row a tracked record is: its table (by name, as two models of one table name the same rows)
// and its primary key. The common key, one integer, is kept as the number itself: every record of a
// page is looked up here, and a text key per record would cost an allocation each.
struct IdentityKey {
    const TableModel* model;
    std::int64_t id = 0;
    std::string rest;  // other keys: each value's kind and text (never empty then)

    bool operator==(const IdentityKey& o) const noexcept {
        return id == o.id && rest == o.rest &&
               (model == o.model ||
                (model->name() == o.model->name() && model->schema() == o.model->schema()));
    }
};

struct IdentityHash {
    std::size_t operator()(const IdentityKey& k) const noexcept {
        // The name only: a model's schema may be changed while records of it are tracked.
        std::size_t h = std::hash<std::string_view>()(k.model->name());
        h ^= std::hash<std::int64_t>()(k.id) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        if (!k.rest.empty())
            h ^= std::hash<std::string>()(k.rest) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        return h;
    }
};

IdentityKey identity_key(const TableModel& model, const std::vector<Value>& pk) {
    if (pk.size() == 1 && pk.front().kind() == Value::Kind::Int) return {&model, pk.front().as_int(), {}};
    IdentityKey key{&model, 0, {}};
    for (auto& v : pk) {
        key.rest += '\x1f';
        key.rest += static_cast<char>('0' + static_cast<int>(v.kind()));
        key.rest += v.to_string();
    }
    return key;
}

std::vector<Value> pk_of(const TableModel& model, const std::vector<Value>& values) {
    std::vector<Value> out;
    auto& cols = model.columns();
    for (std::size_t i = 0; i < cols.size() && i < values.size(); ++i)
        if (cols[i].primary_key) out.push_back(values[i]);
    return out;
}

Expr pk_condition(const ModelPtr& model, const std::vector<Value>& pk) {
    auto names = model->primary_key();
    if (names.empty()) throw ArgumentError(fmt::format("table '{}' has no primary key", model->fullname()));
    if (names.size() != pk.size())
        throw ArgumentError(fmt::format("table '{}' has {} primary-key columns, {} values were given",
                                        model->fullname(), names.size(), pk.size()));
    std::vector<Expr> parts;
    for (std::size_t i = 0; i < names.size(); ++i) parts.push_back(model->c(names[i]) == pk[i]);
    return and_(std::move(parts));
}

bool has_null(const std::vector<Value>& pk) {
    for (auto& v : pk)
        if (v.is_null()) return true;
    return pk.empty();
}

// The identity of a loaded row (nullopt when its key is missing or null).
std::optional<IdentityKey> row_key(const TableModel& model, const std::vector<Value>& values) {
    auto& cols = model.columns();
    std::size_t keys = 0, at = 0;
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (cols[i].primary_key) ++keys, at = i;
    if (keys == 1 && at < values.size() && values[at].kind() == Value::Kind::Int)
        return IdentityKey{&model, values[at].as_int(), {}};
    auto pk = pk_of(model, values);
    if (has_null(pk)) return std::nullopt;
    return identity_key(model, pk);
}

}  // namespace

// One statement of a flush, compiled, and the record it writes.
struct Planned {
    enum class Op { Insert, Update, Delete } op;
    Record rec;
    std::string sql;
    Params params;
};

struct AsyncSession::State {
    std::unique_ptr<detail::Lease> lease;
    std::vector<Record> pending;
    std::vector<Record> deleted;
    // Open addressing: a page of records costs no allocation per row.
    boost::unordered_flat_map<IdentityKey, Record, IdentityHash> identity;
    // The database ended the transaction this session had open (see detail::call): statements and
    // the commit are refused until a rollback. With the connection's own account of whether a
    // transaction is open, the whole record of the session's transaction.
    bool failed = false;

    // A key points at the model of the record it is stored with (which keeps that model alive): an
    // entry is replaced whole, never given a record of another model object under an old key.
    void track(IdentityKey key, Record rec) {
        identity.erase(key);
        identity.emplace(std::move(key), std::move(rec));
    }

    // What the next flush writes, in the order it writes it: inserts in the order the records were
    // added, then updates of tracked records in the order they were changed (two sessions that change
    // the same rows in the same order then lock them in the same order), then deletes.
    std::vector<Planned> plan(Dialect d) const {
        std::vector<Planned> out;
        for (auto& rec : pending) {
            const ModelPtr& model = rec.model();
            auto& cols = model->columns();
            auto& state = Internal::state(rec);
            Insert ins(model);
            std::vector<std::string> all;
            for (std::size_t i = 0; i < cols.size(); ++i) {
                all.push_back(cols[i].name);
                const Value& v = state.values[i];
                // Columns never set and still null are left to the database (defaults, generated keys).
                if (v.is_null() && (!state.changed(i) || cols[i].autoincrement)) continue;
                ins.value(cols[i].name, v);
            }
            ins.returning(all);
            auto c = compile(ins, d);
            out.push_back({Planned::Op::Insert, rec, std::move(c.sql), std::move(c.params)});
        }
        std::vector<Record> changed;
        for (auto& [key, rec] : identity)
            if (rec.is_modified()) changed.push_back(rec);
        std::sort(changed.begin(), changed.end(), [](const Record& a, const Record& b) {
            return Internal::changed_at(a) < Internal::changed_at(b);
        });
        for (auto& rec : changed) {
            Update up(rec.model());
            for (auto& name : rec.modified_columns()) up.value(name, rec.get(name));
            up.where(pk_condition(rec.model(), rec.primary_key_values()));
            auto c = compile(up, d);
            out.push_back({Planned::Op::Update, rec, std::move(c.sql), std::move(c.params)});
        }
        for (auto& rec : deleted) {
            auto c =
                compile(Delete(rec.model()).where(pk_condition(rec.model(), rec.primary_key_values())), d);
            out.push_back({Planned::Op::Delete, rec, std::move(c.sql), std::move(c.params)});
        }
        return out;
    }

    // Records what a planned statement wrote (`owner`: the session).
    void written(Planned& p, detail::RawResult& raw, const void* owner) {
        Record& rec = p.rec;
        switch (p.op) {
            case Planned::Op::Insert: {
                auto& cols = rec.table().columns();
                if (!raw.rows.empty()) {
                    auto& row = raw.rows.front();
                    for (std::size_t i = 0; i < row.size() && i < cols.size(); ++i)
                        Internal::set_raw(rec, i, cols[i].type.coerce(std::move(row[i])));
                }
                Internal::clear_modified(rec);
                Internal::set_state(rec, Record::State::Persistent, owner);
                std::erase_if(pending, [&](const Record& r) { return r.same(rec); });
                auto pk = rec.primary_key_values();
                if (!has_null(pk)) track(identity_key(rec.table(), pk), rec);
                break;
            }
            case Planned::Op::Update:
                Internal::clear_modified(rec);
                break;
            case Planned::Op::Delete:
                identity.erase(identity_key(rec.table(), rec.primary_key_values()));
                Internal::set_state(rec, Record::State::Deleted, nullptr);
                std::erase_if(deleted, [&](const Record& r) { return r.same(rec); });
                break;
        }
    }

    bool dirty() const {
        if (!pending.empty() || !deleted.empty()) return true;
        for (auto& [k, r] : identity)
            if (r.is_modified()) return true;
        return false;
    }
};

AsyncSession::AsyncSession(Engine bind, SessionOptions options)
    : bind_(std::move(bind)), options_(options), st_(std::make_unique<State>()) {
    if (!bind_) throw ArgumentError("a session needs an engine (bind)");
}

AsyncSession::~AsyncSession() {
    forget_all();
    // A transaction still open is rolled back by the pool before the connection is reused.
}

bool AsyncSession::in_transaction() const noexcept {
    return st_->lease && !st_->lease->conn().broken() && st_->lease->conn().in_transaction();
}

void AsyncSession::forget_all() {
    for (auto& r : st_->pending) Internal::set_state(r, Record::State::Transient, nullptr);
    for (auto& [k, r] : st_->identity) Internal::set_state(r, Record::State::Detached, nullptr);
    for (auto& r : st_->deleted)
        if (r.state() != Record::State::Deleted) Internal::set_state(r, Record::State::Detached, nullptr);
    st_->pending.clear();
    st_->deleted.clear();
    st_->identity.clear();
}

asio::awaitable<detail::Lease*> AsyncSession::connection() {
    if (!st_->lease) st_->lease = co_await bind_.driver().pool().acquire();
    co_return st_->lease.get();
}

asio::awaitable<detail::Lease*> AsyncSession::write_turn() {
    // The connection first, then the turn, as every writer takes them (see detail::take_write_turn).
    detail::Lease* lease = co_await connection();
    co_await detail::take_write_turn(*lease);
    co_return lease;
}

asio::awaitable<detail::RawResult> AsyncSession::statement(std::string sql, Params params, Access access) {
    if (st_->failed) detail::refuse(false);
    // A session that holds a connection reads on it: besides its transaction (a snapshot, uncommitted
    // writes) and its temporary tables, a connection carries what its statements left there, which
    // another connection answers differently (last_insert_rowid(), changes(), settings such as
    // case_sensitive_like).
    if (access != Access::Write && !st_->lease && bind_.driver().loop_reads()) {
        if (auto raw = co_await read_here(sql, params)) co_return std::move(*raw);
    }
    detail::Lease* lease = co_await connection();
    detail::CallOptions options;
    if (access != Access::Read && !options_.autocommit && !lease->conn().in_transaction()) {
        if (access == Access::Unknown) {
            // Literal SQL that only reads (the health check's SELECT 1) runs as a read: it must not
            // queue behind writers for a turn it does not need.
            options.only_reads = true;
            auto raw = co_await detail::call(lease->conn(), sql, params, options, st_->failed);
            if (raw.ran) co_return raw;
            options.only_reads = false;
        }
        // A session opens its transaction at its first write: on SQLite it takes the write lock right
        // there, so a read later in the transaction can never find its snapshot made stale by another
        // connection's commit (which SQLite could only answer by failing the next write). The BEGIN
        // goes with the statement: a short write transaction costs two trips to the database, not three.
        lease = co_await write_turn();
        options.begin = lease->dialect() == Dialect::SQLite ? "BEGIN IMMEDIATE" : "BEGIN";
    }
    co_return co_await detail::call(lease->conn(), std::move(sql), std::move(params), options, st_->failed);
}

asio::awaitable<std::optional<detail::RawResult>> AsyncSession::read_here(const std::string& sql,
                                                                          const Params& params) {
    // A task already cancelled is refused on the worker path, before anything runs.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return std::nullopt;
    auto why = detail::LoopReadConnection::Outcome::NotARead;
    if (auto raw = bind_.driver().loop_reads()->try_read(sql, params, &why)) co_return raw;
    if (why == detail::LoopReadConnection::Outcome::NotARead) co_return std::nullopt;
    // A query this thread could not answer (the database held, a long read, an error) runs on a pooled
    // connection lent for it alone: the session still holds none afterwards, so its next read is this
    // thread's again. One that SQLite finds is no mere read keeps the connection and goes the way of
    // every statement.
    struct GiveBack {
        std::unique_ptr<detail::Lease>& lease;
        bool keep = false;
        ~GiveBack() {
            if (!keep) lease.reset();
        }
    } lent{st_->lease};
    detail::Lease* lease = co_await connection();
    detail::CallOptions probe;
    probe.only_reads = true;
    auto raw = co_await detail::call(lease->conn(), sql, params, probe, st_->failed);
    if (!raw.ran) {
        lent.keep = true;
        co_return std::nullopt;
    }
    co_return raw;
}

asio::awaitable<Result> AsyncSession::run(const CompiledStatement& c, Access access, bool track) {
    auto raw = co_await statement(c.sql, c.params, access);
    if (!track) co_return detail::make_result(std::move(raw), c);
    // Room for a page of new records at once, not grown bucket array by bucket array.
    if (c.entity) st_->identity.reserve(st_->identity.size() + raw.rows.size());
    co_return detail::make_result(std::move(raw), c,
                                  [this](Record rec, std::vector<Value>& values) -> Record {
                                      auto key = row_key(rec.table(), values);
                                      if (!key) return rec;
                                      auto it = st_->identity.find(*key);
                                      if (it != st_->identity.end()) {
                                          Internal::refresh_unmodified(it->second, values);
                                          return it->second;
                                      }
                                      Internal::set_state(rec, Record::State::Persistent, this);
                                      st_->identity.emplace(std::move(*key), rec);
                                      return rec;
                                  });
}

asio::awaitable<Result> AsyncSession::execute(Statement stmt) {
    // Compiled before the first suspension: the statement may be a temporary of the caller.
    auto c = compile(stmt, bind_.dialect());
    if (options_.autoflush && st_->dirty()) co_await flush();
    co_return co_await run(c, c.read_only ? Access::Read : Access::Write);
}

asio::awaitable<Result> AsyncSession::execute(std::string_view sql, Params params) {
    auto c = compile_text(sql, std::move(params), bind_.dialect());
    if (options_.autoflush && st_->dirty()) co_await flush();
    co_return co_await run(c, Access::Unknown);
}

void AsyncSession::add(Record record) {
    const void* owner = Internal::session(record);
    if (owner == this) return;  // already pending or tracked here
    if (owner) throw ArgumentError("record belongs to another session");
    if (record.state() == Record::State::Persistent || record.state() == Record::State::Detached) {
        // A loaded record brought back: track it for updates.
        auto pk = record.primary_key_values();
        if (has_null(pk)) throw ArgumentError("record has no primary key value");
        Internal::set_state(record, Record::State::Persistent, this);
        st_->track(identity_key(record.table(), pk), record);
        return;
    }
    Internal::set_state(record, Record::State::Pending, this);
    st_->pending.push_back(std::move(record));
}

void AsyncSession::add_all(std::vector<Record> records) {
    for (auto& r : records) add(std::move(r));
}

void AsyncSession::delete_(Record record) {
    if (record.state() == Record::State::Pending && Internal::session(record) == this) {
        std::erase_if(st_->pending, [&](const Record& r) { return r.same(record); });
        Internal::set_state(record, Record::State::Transient, nullptr);
        return;
    }
    if (has_null(record.primary_key_values()))
        throw ArgumentError("cannot delete a record without primary key value");
    st_->deleted.push_back(std::move(record));
}

asio::awaitable<void> AsyncSession::flush() {
    if (!st_->dirty()) co_return;
    for (auto& p : st_->plan(bind_.dialect())) {
        auto raw = co_await statement(std::move(p.sql), std::move(p.params), Access::Write);
        st_->written(p, raw, this);
    }
}

bool AsyncSession::commit_in_one_job() {
    // A session that holds a connection keeps its writes on it (its settings, its temporary tables).
    return !options_.autocommit && !st_->lease && st_->dirty() && bind_.driver().runs_units();
}

asio::awaitable<void> AsyncSession::commit() {
    if (st_->failed) detail::refuse(true);
    if (commit_in_one_job()) {
        // Nothing written yet: the whole unit of work is one transaction run as one job on a worker,
        // which holds the write turn only while it runs (never while a loop comes round to this
        // session). When it fails, SQLite stored none of it and the session's changes stay pending.
        auto planned = st_->plan(bind_.dialect());
        std::vector<detail::UnitStatement> unit;
        unit.reserve(planned.size());
        for (auto& p : planned) unit.push_back({std::move(p.sql), std::move(p.params)});
        auto results = co_await bind_.driver().run_unit(std::move(unit));
        for (std::size_t i = 0; i < planned.size(); ++i) st_->written(planned[i], results[i], this);
    } else {
        co_await flush();
    }
    if (st_->lease) {
        auto& conn = st_->lease->conn();
        try {
            co_await detail::end_transaction(conn, true);
        } catch (...) {
            // A COMMIT that failed and took the transaction with it: the session's work is gone.
            if (!conn.broken() && !conn.in_transaction()) st_->failed = true;
            throw;
        }
    }
    if (options_.expire_on_commit) {
        for (auto& [k, r] : st_->identity) Internal::set_state(r, Record::State::Detached, nullptr);
        st_->identity.clear();
    }
}

asio::awaitable<void> AsyncSession::rollback() {
    forget_all();
    st_->failed = false;
    if (!st_->lease) co_return;
    if (st_->lease->conn().broken()) {
        // The link failed: the server ends the transaction when the connection goes, which the pool
        // does with a broken connection.
        st_->lease.reset();
        co_return;
    }
    co_await detail::end_transaction(st_->lease->conn(), false);
}

asio::awaitable<void> AsyncSession::close() {
    forget_all();
    st_->failed = false;
    if (!st_->lease) co_return;
    std::unique_ptr<detail::Lease> lease = std::move(st_->lease);
    try {
        co_await detail::end_transaction(lease->conn(), false);
    } catch (...) {
        // The connection is in an unknown state: the pool drops it.
        lease->conn().discard = true;
        throw;
    }
}

asio::awaitable<std::optional<Record>> AsyncSession::get(ModelPtr model, Value pk) {
    std::vector<Value> key;
    key.push_back(std::move(pk));
    auto r = co_await get(std::move(model), std::move(key));
    co_return r;
}

asio::awaitable<std::optional<Record>> AsyncSession::get(ModelPtr model, std::vector<Value> pk) {
    if (!model) throw ArgumentError("get of a null model");
    Expr cond = pk_condition(model, pk);
    auto it = st_->identity.find(identity_key(*model, pk));
    if (it != st_->identity.end()) co_return it->second;
    Result r = co_await execute(select(model).where(cond));
    co_return r.first_record();
}

asio::awaitable<void> AsyncSession::refresh(Record& record) {
    auto pk = record.primary_key_values();
    if (has_null(pk)) throw ArgumentError("cannot refresh a record without primary key value");
    auto c = compile(select(record.model()).where(pk_condition(record.model(), pk)), bind_.dialect());
    auto raw = co_await statement(std::move(c.sql), std::move(c.params), Access::Read);
    if (raw.rows.empty()) throw NoResultFound();
    auto& cols = record.table().columns();
    auto& row = raw.rows.front();
    for (std::size_t i = 0; i < row.size() && i < cols.size(); ++i)
        row[i] = cols[i].type.coerce(std::move(row[i]));
    Internal::load(record, std::move(row));
}

asio::awaitable<void> AsyncSession::load_relation(Record& record, std::string_view name,
                                                  std::optional<Expr> where) {
    const Relationship* rel = record.table().find_relationship(name);
    if (!rel)
        throw AttributeError(
            fmt::format("'{}' record has no relationship '{}'", record.table().name(), name));
    ModelPtr target = rel->target.lock();
    if (!target) throw ArgumentError(fmt::format("relationship '{}' has no target table", name));
    if (rel->on.empty()) throw ArgumentError(fmt::format("relationship '{}' has no join columns", name));
    Select s = select(target);
    for (auto& [local, remote] : rel->on) {
        const Value& v = record.get(local);
        if (v.is_null()) {
            record.set_related(name, {});
            co_return;
        }
        s.where(target->c(remote) == v);
    }
    if (where) s.where(*where);
    for (auto& item : rel->order_by) {
        std::string col = item;
        bool desc = false;
        if (auto sp = item.find(' '); sp != std::string::npos) {
            col = item.substr(0, sp);
            std::string dir = item.substr(sp + 1);
            for (auto& ch : dir) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            desc = dir == "desc";
        }
        s.order_by(desc ? target->c(col).desc() : target->c(col).asc());
    }
    // Related records are new handles, not the session's tracked ones: a relation loaded in both
    // directions would otherwise make two records own each other and never be freed.
    auto c = compile(s, bind_.dialect());
    if (options_.autoflush && st_->dirty()) co_await flush();
    Result r = co_await run(c, Access::Read, false);
    std::vector<Record> recs = r.records();
    if (!rel->many && recs.size() > 1) recs.erase(recs.begin() + 1, recs.end());
    record.set_related(name, std::move(recs));
}

async_sessionmaker::async_sessionmaker(Options options) : options_(std::move(options)) {
    if (!options_.bind) throw ArgumentError("async_sessionmaker needs an engine (bind)");
}

std::unique_ptr<AsyncSession> async_sessionmaker::operator()() const {
    SessionOptions o{options_.expire_on_commit, options_.autoflush, options_.autocommit};
    if (options_.class_) return options_.class_(options_.bind, o);
    return std::make_unique<AsyncSession>(options_.bind, o);
}

}  // namespace taloran::sql
