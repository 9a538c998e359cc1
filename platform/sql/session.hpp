// Sessions: units of work over one engine.
//
// A session takes a pooled connection at its first statement that is not a read answered without one
// (see engine.hpp) and keeps it until `close`, reading on it from then on. Its transaction
// starts lazily: at the first statement that may write (a flush, an insert/update/delete, literal SQL
// that is not known to only read). Selects before that point, built with the toolkit or literal SQL
// that SQLite finds read-only, run outside a transaction, each with its own snapshot, the way
// PostgreSQL's default READ COMMITTED isolation sees them anyway; this saves two round trips for
// sessions that only read, and on SQLite a read does not queue behind writers (and may run on the
// calling thread: see engine.hpp). `commit` flushes and commits, `rollback` discards, `close` rolls
// back what is still open and gives the connection back. On an SQLite file whose writers take turns, a
// commit that comes before the session has run anything on a connection runs the whole flush and the
// COMMIT as one transaction in one worker job (see Driver::run_unit): it holds the write turn only
// while that job runs. When it fails nothing of it is stored, and the changes stay pending until
// `rollback`.
//
// Each session has a transaction of its own: no session's commit waits for, or fails with, another
// session's work (beyond SQLite's writers taking turns for the one write lock of a file). When the
// database ends the session's transaction on its own after an error in it (see engine.hpp), every
// later statement and the commit fail with OperationalError "25P02" until `rollback` (or `close`).
//
// Records added with `add` are inserted at the next flush (explicit, on commit, or before a query
// when autoflush is on); records loaded through the session are tracked, and attribute changes to
// them are written as UPDATEs at the next flush.
#pragma once

#include "platform/sql/engine.hpp"
#include "platform/sql/record.hpp"
#include "platform/sql/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace taloran::sql {

namespace detail {
struct RawResult;
}  // namespace detail

struct SessionOptions {
    // Forget loaded records at commit (they keep their values; later queries load fresh ones).
    bool expire_on_commit = true;
    // Flush pending changes before each query.
    bool autoflush = true;
    // No transaction: every statement commits on its own.
    bool autocommit = false;
};

class AsyncSession {
  public:
    explicit AsyncSession(Engine bind, SessionOptions options = {});
    virtual ~AsyncSession();
    AsyncSession(const AsyncSession&) = delete;
    AsyncSession& operator=(const AsyncSession&) = delete;

    const Engine& bind() const noexcept { return bind_; }
    const SessionOptions& options() const noexcept { return options_; }
    bool in_transaction() const noexcept;

    asio::awaitable<Result> execute(Statement stmt);
    // Literal SQL with "?" placeholders and their values.
    asio::awaitable<Result> execute(std::string_view sql, Params params = {});

    // Inserted at the next flush. Adding a record twice, or a record of another session, is refused.
    void add(Record record);
    void add_all(std::vector<Record> records);
    // Deleted at the next flush.
    void delete_(Record record);

    asio::awaitable<void> flush();
    asio::awaitable<void> commit();
    asio::awaitable<void> rollback();
    asio::awaitable<void> close();

    // The record with this primary key, or nullopt.
    asio::awaitable<std::optional<Record>> get(ModelPtr model, Value pk);
    asio::awaitable<std::optional<Record>> get(ModelPtr model, std::vector<Value> pk);
    // Reloads the record's columns from the database (throws NoResultFound when its row is gone).
    asio::awaitable<void> refresh(Record& record);
    // Loads the relationship `name` of `record` into the record: a list, or at most one record,
    // restricted by `where` (an expression over the related model) when given.
    asio::awaitable<void> load_relation(Record& record, std::string_view name,
                                        std::optional<Expr> where = {});

  private:
    struct State;
    // What a statement does, as far as the session knows before it runs.
    enum class Access { Read, Write, Unknown };
    asio::awaitable<detail::Lease*> connection();
    // The session's connection, holding the engine's turn to write (if it has a write gate).
    asio::awaitable<detail::Lease*> write_turn();
    // One statement on the session's connection (a read of a session that holds none perhaps without
    // one, see `read_here`); one that may write runs in the session's transaction, begun with it when
    // none is open.
    asio::awaitable<detail::RawResult> statement(std::string sql, Params params, Access access);
    // A read of a session that holds no connection, on this thread's own connection to the database
    // (the engine has them) or on a pooled one lent for it alone (nullopt: no query, it goes the way of
    // every statement).
    asio::awaitable<std::optional<detail::RawResult>> read_here(const std::string& sql, const Params& params);
    asio::awaitable<Result> run(const CompiledStatement& c, Access access, bool track = true);
    // Whether the commit can run the whole unit of work as one transaction in one worker job: nothing
    // run on a connection yet, on an SQLite engine whose writers take turns.
    bool commit_in_one_job();
    void forget_all();

    Engine bind_;
    SessionOptions options_;
    std::unique_ptr<State> st_;
};

// Makes sessions of one configuration. `class_` builds the session object (default: AsyncSession).
class async_sessionmaker {
  public:
    using SessionClass = std::function<std::unique_ptr<AsyncSession>(Engine, SessionOptions)>;
    struct Options {
        Engine bind{};
        SessionClass class_{};
        bool expire_on_commit = true;
        bool autoflush = true;
        bool autocommit = false;
    };

    explicit async_sessionmaker(Options options);
    std::unique_ptr<AsyncSession> operator()() const;
    const Engine& bind() const noexcept { return options_.bind; }
    const Options& options() const noexcept { return options_; }

  private:
    Options options_;
};

// The `class_` value for a session type derived from AsyncSession.
template <typename S>
async_sessionmaker::SessionClass session_class() {
    return [](Engine e, SessionOptions o) -> std::unique_ptr<AsyncSession> {
        return std::make_unique<S>(std::move(e), o);
    };
}

}  // namespace taloran::sql
