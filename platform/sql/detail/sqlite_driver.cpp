// SQLite behind the driver interface. Blocking sqlite3 calls run on the pool's worker threads (on the
// caller's thread only for an engine made without workers, `sqlite_inline`), except the reads that a
// thread's own connection answers within their time budget without waiting (loop_reads.hpp).
#include "platform/sql/detail/driver.hpp"
#include "platform/sql/detail/loop_reads.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/schema.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <list>
#include <mutex>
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
        throw TransactionConflict(
            msg + " (another connection committed after this transaction read: retry it)", code);
    switch (rc & 0xff) {
        case SQLITE_CONSTRAINT:
            throw IntegrityError(msg, code);
        case SQLITE_TOOBIG:
        case SQLITE_MISMATCH:
            throw DataError(msg, code);
        case SQLITE_ERROR:
        case SQLITE_RANGE:
        case SQLITE_MISUSE:
        case SQLITE_AUTH:
            throw ProgrammingError(msg, code);
        default:
            throw OperationalError(msg, code);
    }
}

// Whether an error is SQLite's answer to a lock that another connection holds.
bool is_busy(const SqlError& err) {
    int code = 0;
    try {
        code = std::stoi(err.code()) & 0xff;
    } catch (const std::exception&) {
    }
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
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

// What the connections of this process to one database file share about its write-ahead log.
// Automatic checkpoints are off on them: a checkpoint syncs the database file, and run inside a COMMIT
// it would hold the write gate, and every writer queued behind it, for that long. Once a commit leaves
// kCheckpointPages in the log that no checkpoint copied yet, a PASSIVE checkpoint runs on a worker, on
// a connection of its own; one at a time. It runs beside the writers, so it may end a few commits
// short of the log's end; the log restarts from its beginning only after a checkpoint that copied all
// of it. So the job copies the rest holding the engine's write gate when the gate is free, and a log
// past kRestartPages has the next commit do it (on a worker, while its transaction still holds the
// gate): without restarts the log would grow without bound under steady writes.
struct WalState {
    explicit WalState(std::string p) : path(std::move(p)) {}
    ~WalState() {
        if (db) sqlite3_close_v2(db);
    }
    const std::string path;
    std::atomic<bool> running{false};
    // Checkpoints begun.
    std::atomic<std::uint64_t> started{0};
    // The next commit finishes the checkpoint, under the write gate.
    std::atomic<bool> catch_up{false};
    // Checkpoints ended.
    std::atomic<std::uint64_t> done{0};
    // Pages of the log the last checkpoint copied.
    std::atomic<int> copied{0};
    // The checkpoints' own connection (only ever used by the one running checkpoint).
    sqlite3* db = nullptr;

    static constexpr int kCheckpointPages = 1000;
    // A log this long restarts at the next commit (which pays for that with a checkpoint that syncs
    // while it holds the write gate); a shorter one only when the gate happens to be free.
    static constexpr int kRestartPages = 4000;
    // A log this long while a checkpoint still runs beside the writers (its syncs slowed by a loaded
    // disk) stops growing: the next commit waits for that checkpoint and finishes the work.
    static constexpr int kHoldPages = 5000;

    static std::shared_ptr<WalState> of(const std::string& path) {
        static std::mutex mu;
        static std::unordered_map<std::string, std::weak_ptr<WalState>> all;
        std::lock_guard lk(mu);
        std::erase_if(all, [](const auto& kv) { return kv.second.expired(); });
        auto& slot = all[path];
        auto s = slot.lock();
        if (!s) slot = s = std::make_shared<WalState>(path);
        return s;
    }

    // Waits (a worker only) while a checkpoint copies, up to two seconds. One claimed but not begun
    // (queued behind the caller's own job, perhaps) is not waited for.
    void wait_for_checkpoint() const {
        for (int i = 0;
             i < 20000 && started.load(std::memory_order_acquire) != done.load(std::memory_order_acquire);
             ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

    // After a commit that left `pages` in the log: whether a checkpoint is due.
    bool due(int pages) const {
        int done_pages = copied.load(std::memory_order_acquire);
        // Fewer pages than were copied: the log restarted since.
        return (pages >= done_pages ? pages - done_pages : pages) >= kCheckpointPages;
    }

    // PASSIVE checkpoints on `conn` (a pool connection that just committed, its transaction's gate
    // still held), or on the state's own connection (null), finishing what commits added meanwhile
    // under `gate` (null: the engine has none); the caller has set `running`.
    void checkpoint(sqlite3* conn, const std::shared_ptr<WriteGate>& gate) {
        started.fetch_add(1, std::memory_order_acq_rel);
        bool own = !conn;
        if (own) {
            if (!db) {
                if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                    nullptr) == SQLITE_OK) {
                    // Opens the log: a checkpoint on a connection that never read does nothing.
                    sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
                } else {
                    sqlite3_close_v2(db);
                    db = nullptr;
                }
            }
            conn = db;
        }
        int log = 0, done_pages = 0;
        if (conn &&
            sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done_pages) ==
                SQLITE_OK &&
            own) {
            // Commits went on meanwhile (the count above is of the log when the checkpoint began): the
            // rest is copied with the writers of this engine kept out, or by the next of them.
            if (gate && gate->try_acquire()) {
                sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done_pages);
                gate->release();
            } else if (log >= kRestartPages) {
                catch_up.store(true, std::memory_order_release);
            }
        }
        copied.store(std::max(done_pages, 0), std::memory_order_release);
        done.fetch_add(1, std::memory_order_acq_rel);
        running.store(false, std::memory_order_release);
    }
};

class SqliteConnection final : public Connection {
  public:
    SqliteConnection(const std::string& path, bool memory, int busy_timeout_ms, Workers* workers,
                     std::shared_ptr<WriteGate> gate)
        : workers_(workers), busy_timeout_(busy_timeout_ms), gate_(std::move(gate)) {
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        int rc = sqlite3_open_v2(memory ? ":memory:" : path.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw OperationalError(fmt::format("unable to open database '{}': {}", path, msg),
                                   std::to_string(rc));
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_handler(db_, &SqliteConnection::on_busy, this);
        try {
            exec_plain("PRAGMA foreign_keys = ON");
            if (!memory) {
                exec_plain("PRAGMA journal_mode = WAL");
                exec_plain("PRAGMA synchronous = NORMAL");
                if (workers_ && journal_is_wal()) {
                    wal_ = WalState::of(path);
                    sqlite3_wal_hook(db_, &SqliteConnection::on_wal, this);
                }
            }
        } catch (...) {
            // A database held by another connection past the busy timeout: no destructor closes it.
            sqlite3_close_v2(db_);
            throw;
        }
    }

    // A connection that one thread reads through, on that thread (loop_reads.hpp). It never writes
    // (query_only) and never waits for a lock: it has no busy handler, so a lock held by another
    // connection is SQLITE_BUSY at once. A statement still running `budget` after it began is
    // interrupted (the time is looked at every kProgressSteps steps of SQLite's virtual machine). Only
    // for a database file that exists and is in WAL, where readers do not block writers.
    struct LoopRead {
        std::chrono::microseconds budget;
    };
    SqliteConnection(const std::string& path, LoopRead loop)
        : workers_(nullptr), busy_timeout_(0), budget_(loop.budget) {
        int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
        try {
            if (rc != SQLITE_OK) throw_sqlite(db_, rc, path);
            sqlite3_extended_result_codes(db_, 1);
            exec_plain("PRAGMA foreign_keys = ON");
            exec_plain("PRAGMA query_only = 1");
            // Reads the file's header: busy when another connection holds the file exclusively.
            sqlite3_stmt* st = nullptr;
            rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &st, nullptr);
            if (rc == SQLITE_OK) rc = sqlite3_step(st);
            bool wal = rc == SQLITE_ROW &&
                       std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "wal";
            sqlite3_finalize(st);
            if (rc != SQLITE_ROW) throw_sqlite(db_, rc);
            if (!wal) throw OperationalError("not in WAL mode: reads stay on the workers");
        } catch (...) {
            sqlite3_close_v2(db_);
            throw;
        }
        sqlite3_progress_handler(db_, kProgressSteps, &SqliteConnection::on_progress, this);
    }

    // Runs a statement that only reads, here and now (see `LoopRead`); partial rows of one that did
    // not end are dropped.
    LoopReadConnection::Outcome read_here(const std::string& sql, const Params& params, RawResult& out) {
        using Outcome = LoopReadConnection::Outcome;
        if (!begins_a_query(sql)) return Outcome::NotARead;
        deadline_ = std::chrono::steady_clock::now() + budget_;
        overran_ = false;
        try {
            Entry& e = *prepare(sql);
            if (e.kind != Kind::Read) return Outcome::NotARead;
            out = run(e, params);
            return Outcome::Ran;
        } catch (const SqlError& err) {
            out = {};
            if (overran_) return Outcome::OverBudget;
            return is_busy(err) ? Outcome::Busy : Outcome::Failed;
        } catch (...) {
            out = {};
            return overran_ ? Outcome::OverBudget : Outcome::Failed;
        }
    }

    ~SqliteConnection() override {
        settle();
        for (auto& e : cache_) sqlite3_finalize(e.stmt);
        sqlite3_close_v2(db_);
    }

    asio::awaitable<RawResult> execute(std::string sql, Params params, CallOptions options) override {
        if (!workers_) co_return run_job(sql, params, options);
        // The call owns what it reads and what it returns (one allocation for both); the job refers to
        // nothing of this coroutine's frame.
        struct Call {
            SqliteConnection* conn;
            std::string sql;
            Params params;
            CallOptions options;
            RawResult out;
        };
        auto call = std::make_shared<Call>(Call{this, std::move(sql), std::move(params), options, {}});
        std::function<void()> job = [call] {
            call->out = call->conn->run_job(call->sql, call->params, call->options);
        };
        co_await offload(workers_, std::move(job));
        co_return std::move(call->out);
    }

    RawResult execute_sync(const std::string& sql, const Params& params) override {
        return run_job(sql, params, {});
    }

    // A unit of work in one call, holding the engine's write gate (see Driver::run_unit). `stop` is the
    // caller's cancellation, checked between statements (one running is interrupted with `interrupt_now`).
    std::vector<RawResult> unit_sync(const std::vector<UnitStatement>& statements,
                                     const std::atomic<bool>& stop) {
        auto check = [&] {
            if (stop.load(std::memory_order_seq_cst)) throw OperationalError("interrupted", "57014");
        };
        std::vector<RawResult> out;
        out.reserve(statements.size());
        // A cancel of an earlier unit is that unit's; this one's, however early, is in `stop` (set first).
        interrupted_.store(false, std::memory_order_seq_cst);
        check();
        if (statements.size() == 1) {
            // One statement is a transaction of its own already, as atomic as BEGIN IMMEDIATE and
            // COMMIT around it make it, and it takes the write lock as it begins: two steps fewer
            // while the turn is held. An error leaves nothing of it stored.
            out.push_back(run(*prepare(statements.front().sql), statements.front().params));
            catch_up_checkpoint();
            return out;
        }
        run(*prepare("BEGIN IMMEDIATE"), {});
        try {
            for (auto& st : statements) {
                check();
                out.push_back(run(*prepare(st.sql), st.params));
            }
            run(*prepare("COMMIT"), {});
        } catch (...) {
            // SQLite may have ended the transaction itself (an interrupt, a full disk); a failed
            // COMMIT leaves it open. Either way none of it is stored once this has run.
            if (!sqlite3_get_autocommit(db_)) {
                try {
                    run(*prepare("ROLLBACK"), {});
                } catch (...) {
                    discard = true;  // in no known state: the pool drops it
                }
            }
            throw;
        }
        catch_up_checkpoint();
        return out;
    }

    bool broken() const noexcept override { return busy_.load(std::memory_order_acquire); }
    bool in_transaction() const noexcept override { return sqlite3_get_autocommit(db_) == 0; }

    // Stops the unit running now, if any, a wait for a lock included (the busy handler reads the mark);
    // the next unit clears the mark as it starts.
    void interrupt_now() noexcept {
        interrupted_.store(true, std::memory_order_seq_cst);
        sqlite3_interrupt(db_);
    }

  protected:
    void interrupt() noexcept override { sqlite3_interrupt(db_); }

  private:
    // What a statement is: one that only reads may run outside a transaction (`only_reads`); a
    // commit's checkpoint follows one that wrote or ended a transaction.
    enum class Kind { Read, Write, End, Other };

    // One call on a worker.
    RawResult run_job(const std::string& sql, const Params& params, const CallOptions& options) {
        return guarded([&] {
            check_interrupted();
            Entry& e = *prepare(sql);
            if (options.only_reads && e.kind != Kind::Read) {
                RawResult unrun;
                unrun.ran = false;
                return unrun;
            }
            if (options.begin) {
                check_interrupted();
                run(*prepare(options.begin), {});
            }
            auto out = run(e, params);
            if (wrote_ && sqlite3_get_autocommit(db_) && (write_token || !gate_)) catch_up_checkpoint();
            return out;
        });
    }

    // After a commit, while the write gate is still held: a log grown past what a checkpoint beside
    // the writers keeps up with gets this commit's checkpoint.
    void catch_up_checkpoint() {
        if (!wal_ || !wal_->catch_up.load(std::memory_order_acquire)) return;
        if (log_pages_ >= WalState::kHoldPages) wal_->wait_for_checkpoint();
        if (!wal_->running.exchange(true, std::memory_order_acq_rel)) {
            wal_->catch_up.store(false, std::memory_order_release);
            wal_->checkpoint(db_, nullptr);
        }
    }

    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt;
        std::vector<std::optional<ColumnType>> types;
        // The result's column names, handed to every result of the statement.
        std::shared_ptr<const std::vector<std::string>> names;
        // SQLite's count of re-compilations when `types` and `names` were read (-1: never read).
        int described_at = -1;
        Kind kind = Kind::Other;
        // Rows of the last run: room for as many is made at once in the next one.
        std::size_t rows_seen = 0;
    };

    // Runs `body` (a statement or two of one call). The write gate goes as soon as the transaction
    // that holds it has ended (its COMMIT, a failed BEGIN, a transaction SQLite ended on an error),
    // right here: the next writer need not wait for this holder's loop to come round first.
    template <typename Body>
    RawResult guarded(Body body) {
        struct Ungate {
            SqliteConnection& c;
            ~Ungate() {
                if (c.write_token && sqlite3_get_autocommit(c.db_)) c.write_token.reset();
            }
        } ungate{*this};
        return body();
    }

    // After every commit that wrote to the log, with its size in pages.
    static int on_wal(void* self, sqlite3*, const char*, int pages) {
        auto* c = static_cast<SqliteConnection*>(self);
        auto& w = *c->wal_;
        c->log_pages_ = pages;
        if (w.due(pages)) {
            if (!w.running.exchange(true, std::memory_order_acq_rel))
                c->workers_->post([state = c->wal_, gate = c->gate_] { state->checkpoint(nullptr, gate); });
            else if (pages >= WalState::kHoldPages)
                w.catch_up.store(true, std::memory_order_release);
        }
        return SQLITE_OK;
    }

    bool journal_is_wal() {
        sqlite3_stmt* st = nullptr;
        bool wal = false;
        if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            wal = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "wal";
        sqlite3_finalize(st);
        return wal;
    }

    RawResult run(Entry& e, const Params& params) {
        sqlite3_stmt* st = e.stmt;
        wrote_ = e.kind == Kind::Write || e.kind == Kind::End;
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
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw_sqlite(db_, rc);
        // A kept statement is compiled again by SQLite itself, inside the first step, when the schema
        // changed since: only then are its columns (count, names, declared types) those of today.
        describe(e);
        const int ncol = static_cast<int>(e.types.size());
        out.names = e.names;
        if (rc == SQLITE_ROW)
            out.rows.reserve(std::min<std::size_t>(std::max<std::size_t>(e.rows_seen, 1), kRowsHintMax));
        for (; rc == SQLITE_ROW; rc = sqlite3_step(st)) {
            std::vector<Value> row;
            row.reserve(ncol);
            for (int i = 0; i < ncol; ++i) row.push_back(read(st, i, e.types[i]));
            out.rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) throw_sqlite(db_, rc);
        e.rows_seen = out.rows.size();
        out.affected = sqlite3_stmt_readonly(st) ? -1 : sqlite3_changes(db_);
        return out;
    }

    // Waits for a lock held by another connection, in growing steps up to the busy timeout, as
    // SQLite's own handler does; but an interrupted call stops waiting at once (SQLite's handler would
    // sleep out the whole timeout behind sqlite3_interrupt).
    static int on_busy(void* self, int count) {
        auto* c = static_cast<SqliteConnection*>(self);
        static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
        auto now = std::chrono::steady_clock::now();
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

    // Read: a query that only reads, by SQLite's own account (it counts transaction control, ATTACH
    // and PRAGMA as read-only too, which may write or wait: those are Other). End: the holder's own
    // COMMIT or ROLLBACK. Write: anything that changes the database.
    static Kind kind_of(sqlite3_stmt* st, const std::string& sql) {
        if (sql == "COMMIT" || sql == "ROLLBACK") return Kind::End;
        if (!sqlite3_stmt_readonly(st)) return Kind::Write;
        return begins_a_query(sql) ? Kind::Read : Kind::Other;
    }

    // Whether the text starts as a query does (SELECT, WITH, VALUES).
    static bool begins_a_query(const std::string& sql) {
        std::size_t i = sql.find_first_not_of(" \t\r\n(");
        if (i == std::string::npos) return false;
        auto word = [&](std::string_view w) {
            if (sql.size() - i < w.size()) return false;
            for (std::size_t k = 0; k < w.size(); ++k)
                if (std::toupper(static_cast<unsigned char>(sql[i + k])) != w[k]) return false;
            return sql.size() - i == w.size() || !std::isalnum(static_cast<unsigned char>(sql[i + w.size()]));
        };
        return word("SELECT") || word("WITH") || word("VALUES");
    }

    // A loop connection's statement that has run out of its time (SQLite then ends it as interrupted).
    static int on_progress(void* self) {
        auto* c = static_cast<SqliteConnection*>(self);
        if (std::chrono::steady_clock::now() < c->deadline_) return 0;
        c->overran_ = true;
        return 1;
    }

    static void describe(Entry& e) {
        int reprepared = sqlite3_stmt_status(e.stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
        if (reprepared == e.described_at) return;
        int ncol = sqlite3_column_count(e.stmt);
        e.types.clear();
        e.types.reserve(ncol);
        auto names = std::make_shared<std::vector<std::string>>();
        names->reserve(ncol);
        for (int i = 0; i < ncol; ++i) {
            e.types.push_back(decl_type(sqlite3_column_decltype(e.stmt, i)));
            names->emplace_back(sqlite3_column_name(e.stmt, i));
        }
        e.names = std::move(names);
        e.described_at = reprepared;
    }

    void exec_plain(const char* sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
        if (err) sqlite3_free(err);
        if (rc != SQLITE_OK) throw_sqlite(db_, rc, sql);
    }

    // Statements are cached per connection (most recently used first), so a repeated query is
    // parsed once.
    Entry* prepare(const std::string& sql) {
        auto it = index_.find(sql);
        if (it != index_.end()) {
            cache_.splice(cache_.begin(), cache_, it->second);
            return &cache_.front();
        }
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()) + 1,
                                    SQLITE_PREPARE_PERSISTENT, &st, &tail);
        if (rc != SQLITE_OK) throw_sqlite(db_, rc);
        if (!st) throw ProgrammingError("empty statement");
        // One statement per call: a second statement hidden behind a semicolon is refused.
        for (const char* p = tail; p && *p; ++p)
            if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
                sqlite3_finalize(st);
                throw ProgrammingError("only one statement may be executed at a time");
            }
        cache_.push_front(Entry{sql, st, {}, {}, -1, kind_of(st, sql)});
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
                if constexpr (std::is_same_v<T, std::monostate>)
                    return sqlite3_bind_null(st, i);
                else if constexpr (std::is_same_v<T, bool>)
                    return sqlite3_bind_int(st, i, x ? 1 : 0);
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    return sqlite3_bind_int64(st, i, x);
                else if constexpr (std::is_same_v<T, double>)
                    return sqlite3_bind_double(st, i, x);
                else if constexpr (std::is_same_v<T, std::string>)
                    return sqlite3_bind_text64(st, i, x.data(), x.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                else if constexpr (std::is_same_v<T, Blob>)
                    return sqlite3_bind_blob64(st, i, x.data(), x.size(), SQLITE_TRANSIENT);
                else if constexpr (std::is_same_v<T, Numeric> || std::is_same_v<T, Json>)
                    return sqlite3_bind_text64(st, i, x.text.data(), x.text.size(), SQLITE_TRANSIENT,
                                               SQLITE_UTF8);
                else {
                    std::string s = x.to_string();
                    return sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                }
            },
            v.storage());
        if (rc != SQLITE_OK) throw_sqlite(db_, rc);
    }

    // A column's value as its declared type reads it (see `decl_type`). Dates and times are parsed
    // from SQLite's own copy of the text, without a text value of their own in between; text that
    // does not parse stays text, as `coerce` leaves it.
    //
    // Read through the column's sqlite3_value: one call into the statement per column instead of one
    // per question asked of it. SQLite calls such a value unprotected, which only matters to another
    // thread using the connection meanwhile; a connection serves one call at a time.
    static Value read(sqlite3_stmt* st, int i, const std::optional<ColumnType>& type) {
        sqlite3_value* v = sqlite3_column_value(st, i);
        if (!type) return read(v);
        if (sqlite3_value_type(v) == SQLITE_TEXT) {
            std::string_view text = text_of(v);
            switch (type->kind) {
                case TypeKind::DateTime:
                    if (auto t = DateTime::try_parse(text)) return *t;
                    return std::string(text);
                case TypeKind::Date:
                    if (auto t = Date::try_parse(text)) return *t;
                    return std::string(text);
                case TypeKind::Time:
                    if (auto t = TimeOfDay::try_parse(text)) return *t;
                    return std::string(text);
                default:
                    return type->coerce(std::string(text));
            }
        }
        return type->coerce(read(v));
    }

    static std::string_view text_of(sqlite3_value* v) {
        auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        if (!p) throw std::bad_alloc();  // the only way a text value has no text
        return {p, static_cast<std::size_t>(sqlite3_value_bytes(v))};
    }

    static Value read(sqlite3_value* v) {
        switch (sqlite3_value_type(v)) {
            case SQLITE_INTEGER:
                return static_cast<std::int64_t>(sqlite3_value_int64(v));
            case SQLITE_FLOAT:
                return sqlite3_value_double(v);
            case SQLITE_TEXT:
                return std::string(text_of(v));
            case SQLITE_BLOB: {
                auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
                return Blob(p, p + sqlite3_value_bytes(v));
            }
            default:
                return {};
        }
    }

    static constexpr std::size_t kCacheSize = 64;
    // The most rows made room for before the first is read (a long result grows as it comes).
    static constexpr std::size_t kRowsHintMax = 1024;
    sqlite3* db_ = nullptr;
    Workers* workers_;
    int busy_timeout_;
    // The engine's write gate, for checkpoints that finish holding it (null: none).
    std::shared_ptr<WriteGate> gate_;
    // Null unless the database is in WAL and its connections are this pool's.
    std::shared_ptr<WalState> wal_;
    // Pages in the log after this connection's last commit.
    int log_pages_ = 0;
    // The last statement wrote, or ended a transaction.
    bool wrote_ = false;
    std::chrono::steady_clock::time_point busy_since_;
    // A loop connection's time for one statement, the end of the running one's, and whether it ran out.
    static constexpr int kProgressSteps = 1000;
    std::chrono::microseconds budget_{0};
    std::chrono::steady_clock::time_point deadline_;
    bool overran_ = false;
    std::list<Entry> cache_;
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The connection that units of work run on (Driver::run_unit): used by the job holding the write gate
// only, opened by the first, replaced after the engine was disposed or when a failed rollback left it
// in no known state.
struct UnitConnection {
    std::string path;
    int busy_timeout_ms = 0;
    Workers* workers = nullptr;
    std::shared_ptr<WriteGate> gate;
    std::mutex mu;  // guards `conn` against an interrupt from a cancelling thread
    std::unique_ptr<SqliteConnection> conn;
    std::atomic<bool> stale{false};

    SqliteConnection& get() {
        {
            std::lock_guard lk(mu);
            if (conn && !conn->discard && !stale.exchange(false)) return *conn;
        }
        // Opened outside the lock: opening may wait for a lock of the file, and a cancelling thread (a
        // loop) must not wait for that to deliver its interrupt.
        auto fresh = std::make_unique<SqliteConnection>(path, false, busy_timeout_ms, workers, gate);
        std::unique_ptr<SqliteConnection> old;  // closed once the lock is let go
        std::lock_guard lk(mu);
        old = std::move(conn);
        conn = std::move(fresh);
        return *conn;
    }
    void interrupt() {
        std::lock_guard lk(mu);
        if (conn) conn->interrupt_now();
    }
    // Closes it now when no job runs on it, or has the next job replace it.
    void retire() {
        if (gate->try_acquire()) {
            std::unique_ptr<SqliteConnection> old;
            {
                std::lock_guard lk(mu);
                old = std::move(conn);
            }
            gate->release();
        } else {
            stale.store(true);
        }
    }
};

// The loop-read side of a connection of the SQLite file.
class SqliteLoopConnection final : public LoopReadConnection {
  public:
    SqliteLoopConnection(const std::string& path, std::chrono::microseconds budget)
        : conn_(path, SqliteConnection::LoopRead{budget}) {}
    Outcome try_read(const std::string& sql, const Params& params, RawResult& out) override {
        return conn_.read_here(sql, params, out);
    }

  private:
    SqliteConnection conn_;
};

class SqliteDriver final : public Driver {
  public:
    SqliteDriver(std::string path, bool memory, const DriverOptions& o) {
        if (o.loop_reads && !memory && o.workers > 0)
            loop_ = std::make_unique<LoopReads>(
                [path, budget = o.loop_read_budget](
                    LoopReadConnection::Outcome& why) -> std::unique_ptr<LoopReadConnection> {
                    try {
                        return std::make_unique<SqliteLoopConnection>(path, budget);
                    } catch (const SqlError& err) {
                        why = is_busy(err) ? LoopReadConnection::Outcome::Busy
                                           : LoopReadConnection::Outcome::Failed;
                    } catch (const std::exception&) {
                        why = LoopReadConnection::Outcome::Failed;
                    }
                    return nullptr;
                });
        int busy_timeout_ms = o.busy_timeout_ms;
        pool_ = std::make_shared<ConnectionPool>(
            Dialect::SQLite, o.pool_size,
            [path, memory,
             busy_timeout_ms](ConnectionPool& pool) -> asio::awaitable<std::unique_ptr<Connection>> {
                auto* w = pool.workers();
                auto gate = pool.write_gate();
                if (!w) co_return std::make_unique<SqliteConnection>(path, memory, busy_timeout_ms, w, gate);
                // The job owns its result: if the opening task is cancelled meanwhile, the connection
                // still has a home until the job ends, and is closed with it.
                auto out = std::make_shared<std::unique_ptr<Connection>>();
                std::function<void()> open = [out, path, memory, busy_timeout_ms, w, gate] {
                    *out = std::make_unique<SqliteConnection>(path, memory, busy_timeout_ms, w, gate);
                };
                co_await run_on(*w, std::move(open));
                co_return std::move(*out);
            },
            o.workers, Workers::kSpin, o.pool_timeout);
        // One database, one write lock: writers of this engine take turns before they begin.
        if (!memory && o.pool_size > 1) {
            pool_->set_write_gate(std::make_shared<WriteGate>(std::chrono::milliseconds(busy_timeout_ms)));
            if (pool_->workers()) {
                units_ = std::make_shared<UnitConnection>();
                units_->path = path;
                units_->busy_timeout_ms = busy_timeout_ms;
                units_->workers = pool_->workers();
                units_->gate = pool_->write_gate();
            }
        }
    }
    Dialect dialect() const noexcept override { return Dialect::SQLite; }
    ConnectionPool& pool() override { return *pool_; }
    std::shared_ptr<ConnectionPool> pool_ptr() override { return pool_; }
    void close() override {
        pool_->dispose();
        if (units_) units_->retire();
        if (loop_) loop_->close();
    }
    bool runs_units() const noexcept override { return units_ != nullptr; }

    asio::awaitable<std::vector<RawResult>> run_unit(std::vector<UnitStatement> statements) override {
        if (!units_) co_return co_await Driver::run_unit(std::move(statements));
        // The job owns what it reads and what it returns; it refers to nothing of this frame.
        struct Call {
            std::shared_ptr<UnitConnection> units;
            std::vector<UnitStatement> statements;
            std::vector<RawResult> out;
            std::atomic<bool> stop{false};
        };
        auto call = std::make_shared<Call>();
        call->units = units_;
        call->statements = std::move(statements);
        std::function<void()> job = [call] {
            call->out = call->units->get().unit_sync(call->statements, call->stop);
        };
        // Reaches only this job's statements: the gate is this job's until it has ended.
        std::function<void()> cancel = [call] {
            call->stop.store(true, std::memory_order_seq_cst);
            call->units->interrupt();
        };
        std::function<std::exception_ptr()> locked = [] {
            return std::make_exception_ptr(OperationalError("database is locked", "5"));
        };
        WriteGate& gate = *pool_->write_gate();
        co_await run_admitted(*pool_->workers(), gate, std::move(job), std::move(cancel), nullptr,
                              gate.timeout(), std::move(locked));
        co_return std::move(call->out);
    }

    LoopReads* loop_reads() noexcept override { return loop_.get(); }

  private:
    std::shared_ptr<ConnectionPool> pool_;
    std::shared_ptr<UnitConnection> units_;
    std::unique_ptr<LoopReads> loop_;
};

}  // namespace

std::unique_ptr<Driver> make_sqlite_driver(const std::string& path, bool memory,
                                           const DriverOptions& options) {
    // SQLite counts each allocation of its own under a process-wide mutex, for sqlite3_memory_used(),
    // which nothing here asks: every read of a page allocates, on every loop at once. Off before the
    // library first initialises (it refuses once it has, which changes nothing).
    static std::once_flag quiet;
    std::call_once(quiet, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    return std::make_unique<SqliteDriver>(path, memory, options);
}

}  // namespace taloran::sql::detail
