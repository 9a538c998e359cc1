// SQLite behind the driver interface. Blocking sqlite3 calls run on the pool's worker threads; a read
// starts on the caller's loop under a time budget and moves to a worker when it outlasts it or meets a
// lock (see `try_here`).
#include "platform/sql/detail/driver.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/schema.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <list>
#include <thread>
#include <unordered_map>

namespace taloran::sql::detail {

namespace {

[[noreturn]] void throw_sqlite(sqlite3* db, int rc, std::string_view context = {}) {
    int ext = db ? sqlite3_extended_errcode(db) : rc;
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (!context.empty()) msg = fmt::format("{}: {}", context, msg);
    std::string code = std::to_string(ext);
    if (ext == SQLITE_BUSY_SNAPSHOT)
        throw TransactionConflict(msg + " (another connection committed after this transaction read: retry it)", code);
    switch (rc & 0xff) {
        case SQLITE_CONSTRAINT: throw IntegrityError(msg, code);
        case SQLITE_TOOBIG:
        case SQLITE_MISMATCH: throw DataError(msg, code);
        case SQLITE_ERROR:
        case SQLITE_RANGE:
        case SQLITE_MISUSE:
        case SQLITE_AUTH: throw ProgrammingError(msg, code);
        default: throw OperationalError(msg, code);
    }
}

// What a declared column type says about how to read its values back.
std::optional<ColumnType> decl_type(const char* decl) {
    if (!decl) return std::nullopt;
    std::string d;
    for (const char* p = decl; *p; ++p) d += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    auto starts = [&](const char* s) { return d.rfind(s, 0) == 0; };
    if (starts("BOOL")) return types::Boolean();
    if (starts("DATETIME") || starts("TIMESTAMP")) return types::DateTime();
    if (d == "DATE") return types::Date();
    if (d == "TIME") return types::Time();
    if (d == "JSON") return types::JSON();
    if (starts("NUMERIC") || starts("DECIMAL")) {
        ColumnType t = types::Numeric();
        auto comma = d.find(',');
        auto close = d.find(')');
        if (comma != std::string::npos && close != std::string::npos && close > comma) {
            try {
                t.scale = std::stoi(d.substr(comma + 1, close - comma - 1));
            } catch (...) {
            }
        }
        return t;
    }
    return std::nullopt;
}

class SqliteConnection final : public Connection {
public:
    SqliteConnection(const std::string& path, bool memory, int busy_timeout_ms, Workers* workers,
                     std::chrono::microseconds budget)
        : workers_(workers), busy_timeout_(busy_timeout_ms), budget_(budget) {
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        int rc = sqlite3_open_v2(memory ? ":memory:" : path.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw OperationalError(fmt::format("unable to open database '{}': {}", path, msg), std::to_string(rc));
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_handler(db_, &SqliteConnection::on_busy, this);
        exec_plain("PRAGMA foreign_keys = ON");
        if (!memory) {
            exec_plain("PRAGMA journal_mode = WAL");
            exec_plain("PRAGMA synchronous = NORMAL");
        }
    }

    ~SqliteConnection() override {
        settle();
        for (auto& e : cache_) sqlite3_finalize(e.stmt);
        sqlite3_close_v2(db_);
    }

    asio::awaitable<RawResult> execute(std::string sql, Params params) override {
        if (!workers_) co_return execute_sync(sql, params);
        // Tried on the caller's thread first when it may finish there within the budget. Not while a
        // worker job runs on this connection, nor with a BEGIN put off (the worker runs it with the
        // statement).
        if (budget_.count() > 0 && !busy_.load(std::memory_order_acquire) &&
            !deferred_begin_.load(std::memory_order_acquire)) {
            // A task already cancelled starts nothing, as on a worker.
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
            if (auto out = try_here(sql, params)) co_return std::move(*out);
        }
        // The call owns what it reads and what it returns (one allocation for both); the job refers to
        // nothing of this coroutine's frame.
        struct Call {
            SqliteConnection* conn;
            std::string sql;
            Params params;
            RawResult out;
        };
        auto call = std::make_shared<Call>(Call{this, std::move(sql), std::move(params), {}});
        std::function<void()> job = [call] { call->out = call->conn->execute_sync(call->sql, call->params); };
        co_await offload(workers_, std::move(job));
        co_return std::move(call->out);
    }

    RawResult execute_sync(const std::string& sql, const Params& params) override {
        // A deferred BEGIN runs first, in the same job; an error of it is this call's error.
        return *guarded([&]() -> std::optional<RawResult> {
            if (const char* begin = deferred_begin_.exchange(nullptr, std::memory_order_acq_rel)) run(begin, {});
            return run(sql, params);
        });
    }

    bool defer_begin(const char* sql) noexcept override {
        deferred_begin_.store(sql, std::memory_order_release);
        return true;
    }

    bool broken() const noexcept override { return busy_.load(std::memory_order_acquire); }
    bool in_transaction() const noexcept override {
        return deferred_begin_.load(std::memory_order_acquire) != nullptr || sqlite3_get_autocommit(db_) == 0;
    }

protected:
    void interrupt() noexcept override { sqlite3_interrupt(db_); }

private:
    // What a statement is, for where it may run.
    enum class Kind { Read, Other };

    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt;
        std::vector<std::optional<ColumnType>> types;
        // SQLite's count of re-compilations when `types` was read (-1: never read).
        int described_at = -1;
        Kind kind = Kind::Other;
    };


    // Runs `body` (a statement or two of one call). The write gate goes as soon as the transaction
    // that holds it has ended (its COMMIT, a failed BEGIN, a transaction SQLite ended on an error),
    // right here: the next writer need not wait for this holder's loop to come round first.
    template <typename Body>
    std::optional<RawResult> guarded(Body body) {
        struct Ungate {
            SqliteConnection& c;
            ~Ungate() {
                if (c.write_token && sqlite3_get_autocommit(c.db_) && !c.deferred_begin_.load(std::memory_order_acquire))
                    c.write_token.reset();
            }
        } ungate{*this};
        return body();
    }

    // The statement on the caller's thread, if it can end there without waiting: a plain read, stopped
    // by the progress handler once it outlasts the budget. Null when it has to go to a worker instead:
    // it was stopped (its rows so far are dropped; it runs again there from the start), or it met a lock
    // (the busy handler gives up at once here; the worker waits). A read stopped this way leaves an
    // open transaction as it was: SQLite rolls back only for an interrupted write.
    std::optional<RawResult> try_here(const std::string& sql, const Params& params) {
        interrupted_.store(false, std::memory_order_relaxed);
        here_ = true;
        deadline_ = std::chrono::steady_clock::now() + budget_;
        struct Leave {
            SqliteConnection& c;
            ~Leave() {
                c.here_ = false;
                sqlite3_progress_handler(c.db_, 0, nullptr, nullptr);
            }
        } leave{*this};
        Entry* e = prepare(sql, true);
        if (!e || e->kind != Kind::Read) return std::nullopt;
        out_of_time_ = false;
        sqlite3_progress_handler(db_, kProgressSteps, &SqliteConnection::on_progress, this);
        return guarded([&] { return run(*e, params); });
    }

    static int on_progress(void* self) {
        auto* c = static_cast<SqliteConnection*>(self);
        if (std::chrono::steady_clock::now() < c->deadline_) return 0;
        c->out_of_time_ = true;
        return 1;
    }

    RawResult run(const std::string& sql, const Params& params) {
        check_interrupted();
        return *run(*prepare(sql, false), params);
    }

    // Null only on the caller's thread (`here_`): the statement must go to a worker (see `try_here`).
    std::optional<RawResult> run(Entry& e, const Params& params) {
        sqlite3_stmt* st = e.stmt;
        struct Reset {
            sqlite3_stmt* st;
            ~Reset() {
                sqlite3_reset(st);
                sqlite3_clear_bindings(st);
            }
        } reset{st};
        int expected = sqlite3_bind_parameter_count(st);
        if (expected != static_cast<int>(params.size()))
            throw ProgrammingError(
                fmt::format("statement expects {} parameters, {} were given", expected, params.size()));
        for (std::size_t i = 0; i < params.size(); ++i) bind(st, static_cast<int>(i + 1), params[i]);

        RawResult out;
        int rc = sqlite3_step(st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            if (here_ && must_move(rc)) return std::nullopt;
            throw_sqlite(db_, rc);
        }
        // A kept statement is compiled again by SQLite itself, inside the first step, when the schema
        // changed since: only then are its columns (count, names, declared types) those of today.
        describe(e);
        const int ncol = static_cast<int>(e.types.size());
        out.columns.reserve(ncol);
        for (int i = 0; i < ncol; ++i) out.columns.emplace_back(sqlite3_column_name(st, i));
        for (; rc == SQLITE_ROW; rc = sqlite3_step(st)) {
            std::vector<Value> row;
            row.reserve(ncol);
            for (int i = 0; i < ncol; ++i) {
                Value v = read(st, i);
                if (e.types[i]) v = e.types[i]->coerce(std::move(v));
                row.push_back(std::move(v));
            }
            out.rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) {
            if (here_ && must_move(rc)) return std::nullopt;
            throw_sqlite(db_, rc);
        }
        out.affected = sqlite3_stmt_readonly(st) ? -1 : sqlite3_changes(db_);
        return out;
    }

    // What ends a statement on the caller's thread that a worker then runs again.
    bool must_move(int rc) const {
        return (rc & 0xff) == SQLITE_BUSY || (rc == SQLITE_INTERRUPT && out_of_time_);
    }

    // Waits for a lock held by another connection, in growing steps up to the busy timeout, as
    // SQLite's own handler does; but an interrupted call stops waiting at once (SQLite's handler would
    // sleep out the whole timeout behind sqlite3_interrupt).
    static int on_busy(void* self, int count) {
        auto* c = static_cast<SqliteConnection*>(self);
        static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
        auto now = std::chrono::steady_clock::now();
        if (c->here_) return 0;  // not on a loop: the statement goes to a worker, which waits
        if (count == 0) c->busy_since_ = now;
        if (c->interrupted_.load(std::memory_order_acquire)) return 0;
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - c->busy_since_).count();
        if (waited >= c->busy_timeout_) return 0;
        int delay = kDelays[std::min<int>(count, std::size(kDelays) - 1)];
        delay = static_cast<int>(std::min<long long>(delay, c->busy_timeout_ - waited));
        // In slices, so an interrupt is noticed within a millisecond or two.
        for (int slept = 0; slept < delay; slept += 2) {
            if (c->interrupted_.load(std::memory_order_acquire)) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(2, delay - slept)));
        }
        return 1;
    }

    // A read that may start on the caller's loop: read-only by SQLite's own account, and a query
    // (transaction control, ATTACH and PRAGMA count as read-only too, and may write or wait).
    static Kind kind_of(sqlite3_stmt* st, const std::string& sql) {
        if (!sqlite3_stmt_readonly(st)) return Kind::Other;
        std::size_t i = sql.find_first_not_of(" \t\r\n(");
        if (i == std::string::npos) return Kind::Other;
        auto word = [&](std::string_view w) {
            if (sql.size() - i < w.size()) return false;
            for (std::size_t k = 0; k < w.size(); ++k)
                if (std::toupper(static_cast<unsigned char>(sql[i + k])) != w[k]) return false;
            return sql.size() - i == w.size() || !std::isalnum(static_cast<unsigned char>(sql[i + w.size()]));
        };
        return word("SELECT") || word("WITH") || word("VALUES") ? Kind::Read : Kind::Other;
    }

    static void describe(Entry& e) {
        int reprepared = sqlite3_stmt_status(e.stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
        if (reprepared == e.described_at) return;
        int ncol = sqlite3_column_count(e.stmt);
        e.types.clear();
        e.types.reserve(ncol);
        for (int i = 0; i < ncol; ++i) e.types.push_back(decl_type(sqlite3_column_decltype(e.stmt, i)));
        e.described_at = reprepared;
    }

    void exec_plain(const char* sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
        if (err) sqlite3_free(err);
        if (rc != SQLITE_OK) throw_sqlite(db_, rc, sql);
    }

    // Statements are cached per connection (most recently used first), so a repeated query is
    // parsed once. Null only `here`, when reading the schema met a lock.
    Entry* prepare(const std::string& sql, bool here) {
        auto it = index_.find(sql);
        if (it != index_.end()) {
            cache_.splice(cache_.begin(), cache_, it->second);
            return &cache_.front();
        }
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()) + 1, SQLITE_PREPARE_PERSISTENT, &st,
                                    &tail);
        if (rc != SQLITE_OK) {
            if (here && (rc & 0xff) == SQLITE_BUSY) return nullptr;
            throw_sqlite(db_, rc);
        }
        if (!st) throw ProgrammingError("empty statement");
        // One statement per call: a second statement hidden behind a semicolon is refused.
        for (const char* p = tail; p && *p; ++p)
            if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
                sqlite3_finalize(st);
                throw ProgrammingError("only one statement may be executed at a time");
            }
        cache_.push_front(Entry{sql, st, {}, -1, kind_of(st, sql)});
        index_[sql] = cache_.begin();
        if (cache_.size() > kCacheSize) {
            auto& last = cache_.back();
            index_.erase(last.sql);
            sqlite3_finalize(last.stmt);
            cache_.pop_back();
        }
        return &cache_.front();
    }

    void bind(sqlite3_stmt* st, int i, const Value& v) {
        int rc = std::visit(
            [&](const auto& x) -> int {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::monostate>) return sqlite3_bind_null(st, i);
                else if constexpr (std::is_same_v<T, bool>) return sqlite3_bind_int(st, i, x ? 1 : 0);
                else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(st, i, x);
                else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(st, i, x);
                else if constexpr (std::is_same_v<T, std::string>)
                    return sqlite3_bind_text64(st, i, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                else if constexpr (std::is_same_v<T, Blob>)
                    return sqlite3_bind_blob64(st, i, x.data(), x.size(), SQLITE_TRANSIENT);
                else if constexpr (std::is_same_v<T, Numeric> || std::is_same_v<T, Json>)
                    return sqlite3_bind_text64(st, i, x.text.data(), x.text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                else {
                    std::string s = x.to_string();
                    return sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                }
            },
            v.storage());
        if (rc != SQLITE_OK) throw_sqlite(db_, rc);
    }

    static Value read(sqlite3_stmt* st, int i) {
        switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
            case SQLITE_FLOAT: return sqlite3_column_double(st, i);
            case SQLITE_TEXT: {
                auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                return std::string(p, sqlite3_column_bytes(st, i));
            }
            case SQLITE_BLOB: {
                auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
                return Blob(p, p + sqlite3_column_bytes(st, i));
            }
            default: return {};
        }
    }

    static constexpr std::size_t kCacheSize = 64;
    // VM steps between two looks at the clock: a few microseconds of work.
    static constexpr int kProgressSteps = 300;
    sqlite3* db_ = nullptr;
    Workers* workers_;
    int busy_timeout_;
    std::chrono::microseconds budget_;
    // Running on the caller's thread, until `deadline_`; `out_of_time_` once the budget stopped it.
    bool here_ = false;
    bool out_of_time_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point busy_since_;
    std::list<Entry> cache_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

class SqliteDriver final : public Driver {
public:
    SqliteDriver(std::string path, bool memory, const DriverOptions& o) {
        int busy_timeout_ms = o.busy_timeout_ms;
        auto budget = o.loop_budget;
        pool_ = std::make_shared<ConnectionPool>(
            Dialect::SQLite, o.pool_size,
            [path, memory, busy_timeout_ms, budget](ConnectionPool& pool) -> asio::awaitable<std::unique_ptr<Connection>> {
                auto* w = pool.workers();
                if (!w) co_return std::make_unique<SqliteConnection>(path, memory, busy_timeout_ms, w, budget);
                // The job owns its result: if the opening task is cancelled meanwhile, the connection
                // still has a home until the job ends, and is closed with it.
                auto out = std::make_shared<std::unique_ptr<Connection>>();
                std::function<void()> open = [out, path, memory, busy_timeout_ms, w, budget] {
                    *out = std::make_unique<SqliteConnection>(path, memory, busy_timeout_ms, w, budget);
                };
                co_await run_on(*w, std::move(open));
                co_return std::move(*out);
            },
            o.workers, o.spin, o.pool_timeout);
        // One database, one write lock: writers of this engine take turns before they begin.
        if (!memory && o.pool_size > 1) pool_->set_write_gate(std::make_shared<WriteGate>(std::chrono::milliseconds(busy_timeout_ms)));
    }
    Dialect dialect() const noexcept override { return Dialect::SQLite; }
    ConnectionPool& pool() override { return *pool_; }
    std::shared_ptr<ConnectionPool> pool_ptr() override { return pool_; }
    void close() override { pool_->dispose(); }

private:
    std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace

std::unique_ptr<Driver> make_sqlite_driver(const std::string& path, bool memory, const DriverOptions& options) {
    return std::make_unique<SqliteDriver>(path, memory, options);
}

}  // namespace taloran::sql::detail
