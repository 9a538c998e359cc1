#include "platform/sql/engine.hpp"

#include "platform/sql/detail/driver.hpp"
#include "platform/sql/detail/internal.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace taloran::sql {

struct Engine::Impl {
    std::string masked_url;
    Dialect dialect;
    std::unique_ptr<detail::Driver> driver;
    ~Impl() {
        if (driver) driver->close();
    }
};

std::string mask_url_password(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    std::size_t auth_begin = scheme_end + 3;
    std::size_t auth_end = url.find_first_of("/?#", auth_begin);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string_view userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, auth_begin));
    out += userinfo.substr(0, colon);
    out += ":***";
    out += url.substr(auth_begin + at);
    return out;
}

Engine create_async_engine(std::string_view url, EngineOptions options) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        throw ArgumentError(fmt::format("not a database URL: '{}'", mask_url_password(url)));
    std::string scheme(url.substr(0, scheme_end));
    if (auto plus = scheme.find('+'); plus != std::string::npos) scheme.resize(plus);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string_view rest = url.substr(scheme_end + 3);

    auto impl = std::make_shared<Engine::Impl>();
    impl->masked_url = mask_url_password(url);
    if (scheme == "sqlite") {
        // sqlite:// and sqlite:///:memory: are in-memory; sqlite:///rel/path, sqlite:////abs/path.
        std::string_view target = rest;
        if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
        if (!target.empty() && target.front() != '/')
            throw ArgumentError(fmt::format("SQLite URL takes no host: '{}'", impl->masked_url));
        if (!target.empty()) target.remove_prefix(1);
        bool memory = target.empty() || target == ":memory:";
        std::size_t pool = options.pool_size ? options.pool_size : (memory ? 1 : 5);
        // An in-memory database lives in one connection: every session shares it.
        if (memory) pool = 1;
        std::size_t workers = options.sqlite_inline    ? 0
                              : options.worker_threads ? options.worker_threads
                                                       : pool;
        impl->dialect = Dialect::SQLite;
        detail::DriverOptions o;
        o.pool_size = pool;
        o.pool_timeout = options.pool_timeout;
        o.workers = workers;
        o.busy_timeout_ms = static_cast<int>(options.busy_timeout.count());
        o.loop_reads = options.sqlite_loop_reads;
        o.loop_read_budget = options.sqlite_loop_read_budget;
        impl->driver = detail::make_sqlite_driver(std::string(target), memory, o);
    } else if (scheme == "postgresql" || scheme == "postgres") {
        std::string conninfo = "postgresql://" + std::string(rest);
        impl->dialect = Dialect::PostgreSQL;
        detail::DriverOptions o;
        // Every loop of the process draws on the one pool: one that loads them all keeps every
        // connection busy, and a connection given back waits for a loop to come round to the next
        // task in line. Twice the cores keeps that wait off the path (measured: with 10 on 8 cores a
        // list answered a fifth less at 128 connections than at 16).
        o.pool_size = options.pool_size ? options.pool_size
                                        : std::max<std::size_t>(10, 2 * std::thread::hardware_concurrency());
        o.pool_timeout = options.pool_timeout;
        o.connect_timeout_ms = static_cast<int>(options.connect_timeout.count());
        impl->driver = detail::make_pg_driver(conninfo, o);
    } else {
        throw ArgumentError(fmt::format("unsupported database URL scheme '{}'", scheme));
    }
    return Engine(std::move(impl));
}

std::string Engine::url() const {
    return impl_ ? impl_->masked_url : std::string();
}

const char* Engine::dialect_name() const {
    return dialect() == Dialect::PostgreSQL ? "postgresql" : "sqlite";
}

Dialect Engine::dialect() const {
    if (!impl_) throw ArgumentError("empty engine");
    return impl_->dialect;
}

bool Engine::supports_schemas() const {
    return dialect() == Dialect::PostgreSQL;
}

detail::Driver& Engine::driver() const {
    if (!impl_) throw ArgumentError("empty engine");
    return *impl_->driver;
}

asio::awaitable<AsyncConnection> Engine::connect() const {
    auto lease = co_await driver().pool().acquire();
    co_return AsyncConnection(std::move(lease));
}

asio::awaitable<void> Engine::dispose() const {
    close();
    co_return;
}

void Engine::close() const {
    if (impl_) impl_->driver->close();
}

// ---- results ----

namespace detail {

namespace {

// Whether `coerce` would give the value back as it is: the driver already read the column as its kind.
// Exact decimals are always passed through, to take the column's scale.
bool of_column_kind(const ColumnType& t, Value::Kind k) noexcept {
    using K = Value::Kind;
    switch (t.kind) {
        case TypeKind::Boolean:
            return k == K::Bool;
        case TypeKind::SmallInteger:
        case TypeKind::Integer:
        case TypeKind::BigInteger:
            return k == K::Int;
        case TypeKind::Float:
        case TypeKind::Double:
            return k == K::Double;
        case TypeKind::DateTime:
            return k == K::DateTime;
        case TypeKind::Date:
            return k == K::Date;
        case TypeKind::Time:
            return k == K::Time;
        case TypeKind::Numeric:
            return false;
        case TypeKind::Json:
            return k == K::Json;
        default:
            return true;
    }
}

void coerce(Value& v, const ColumnType* type) {
    if (type && !v.is_null() && !of_column_kind(*type, v.kind())) v = type->coerce(std::move(v));
}

void coerce_row(std::vector<Value>& row, const std::vector<const ColumnType*>& types) {
    for (std::size_t i = 0; i < row.size() && i < types.size(); ++i) coerce(row[i], types[i]);
}

void coerce_row(std::vector<Value>& row, const std::vector<Column>& columns) {
    for (std::size_t i = 0; i < row.size() && i < columns.size(); ++i) coerce(row[i], &columns[i].type);
}

}  // namespace

Result make_result(RawResult raw, const CompiledStatement& c,
                   const std::function<Record(Record, std::vector<Value>&)>& adopt) {
    std::shared_ptr<const std::vector<std::string>> cols =
        raw.names ? std::move(raw.names)
                  : std::make_shared<const std::vector<std::string>>(std::move(raw.columns));
    const bool entity = c.entity && c.entity->columns().size() == cols->size();
    if (!entity) {
        std::vector<const ColumnType*> types(cols->size(), nullptr);
        if (c.result_columns.size() == cols->size())
            for (std::size_t i = 0; i < cols->size(); ++i)
                if (auto& [table, name] = c.result_columns[i]; table)
                    if (auto* col = table->find_column(name)) types[i] = &col->type;
        std::vector<Row> rows;
        rows.reserve(raw.rows.size());
        for (auto& r : raw.rows) {
            coerce_row(r, types);
            rows.emplace_back(cols, std::move(r));
        }
        return Result(std::move(cols), std::move(rows), {}, raw.affected);
    }
    // A whole model: each row's values move into its record, and the result's rows are read from the
    // records when asked for. Where the session already tracks the row (`adopt` gives back its own
    // record, which may hold unsaved changes), the record as loaded stays the source of that row.
    std::vector<Record> records, sources;
    records.reserve(raw.rows.size());
    bool own_sources = false;
    for (auto& r : raw.rows) {
        coerce_row(r, c.entity->columns());
        Record rec = Record::Internal::loaded(c.entity, std::move(r));
        Record kept = adopt ? adopt(rec, Record::Internal::state(rec).values) : rec;
        if (!own_sources && !kept.same(rec)) {
            own_sources = true;
            sources.reserve(raw.rows.size());
            sources.assign(records.begin(), records.end());
        }
        if (own_sources) sources.push_back(std::move(rec));
        records.push_back(std::move(kept));
    }
    return Result::of_records(std::move(cols), std::move(records), std::move(sources), raw.affected);
}

}  // namespace detail

// ---- connections ----

namespace {

// Gives the turn back once no transaction holds it. The driver does so itself as soon as the statement
// that ended the transaction has run; this is for a call that never ran (cancelled as it started).
struct TurnGuard {
    detail::Connection& conn;
    ~TurnGuard() { conn.release_write_turn(); }
};

// One statement of a connection. On a gated engine one that may write, outside a transaction, takes
// the writers' turn for itself (a transaction begun by `begin` holds it already). Literal SQL is asked
// first whether it only reads, which SQLite knows once it has compiled it: a read never waits for a turn.
asio::awaitable<detail::RawResult> run_statement(detail::Lease& lease, const CompiledStatement& c,
                                                 bool& failed) {
    auto& conn = lease.conn();
    if (c.read_only || failed || !lease.pool().write_gate() || conn.in_transaction())
        co_return co_await detail::call(conn, c.sql, c.params, {}, failed);
    detail::CallOptions probe;
    probe.only_reads = true;
    auto raw = co_await detail::call(conn, c.sql, c.params, probe, failed);
    if (raw.ran) co_return raw;
    // A connection waits for the turn holding its pooled connection: what it carries from statement to
    // statement (attached databases, temporary tables, settings) is its caller's.
    co_await detail::take_write_turn(lease);
    TurnGuard guard{conn};
    co_return co_await detail::call(conn, c.sql, c.params, {}, failed);
}

// A callable's statement, on a worker: the failed mark kept as `detail::call` keeps it, asking the
// database alone whether the transaction is still open (the connection reads as busy meanwhile).
detail::RawResult call_sync(detail::Connection& conn, const CompiledStatement& c, bool* failed) {
    if (failed && *failed) detail::refuse(false);
    const bool open = conn.in_transaction();
    try {
        return conn.execute_sync(c.sql, c.params);
    } catch (...) {
        if (failed && open && !conn.in_transaction()) *failed = true;
        throw;
    }
}

}  // namespace

AsyncConnection::AsyncConnection(std::unique_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
AsyncConnection::AsyncConnection(AsyncConnection&&) noexcept = default;
AsyncConnection& AsyncConnection::operator=(AsyncConnection&&) noexcept = default;
AsyncConnection::~AsyncConnection() = default;

detail::Lease& AsyncConnection::lease() {
    if (!lease_) throw ArgumentError("connection is closed");
    return *lease_;
}

Dialect AsyncConnection::dialect() const {
    if (!lease_) throw ArgumentError("connection is closed");
    return lease_->dialect();
}

asio::awaitable<Result> AsyncConnection::execute(Statement stmt) {
    auto c = compile(stmt, dialect());
    auto raw = co_await run_statement(lease(), c, failed_);
    co_return detail::make_result(std::move(raw), c);
}

asio::awaitable<Result> AsyncConnection::execute(std::string_view sql, Params params) {
    auto c = compile_text(sql, std::move(params), dialect());
    auto raw = co_await run_statement(lease(), c, failed_);
    co_return detail::make_result(std::move(raw), c);
}

asio::awaitable<void> AsyncConnection::begin() {
    auto& conn = lease().conn();
    if (failed_) detail::refuse(false);
    if (conn.in_transaction()) throw ArgumentError("a transaction is already open on this connection");
    // On a gated engine the transaction takes the writers' turn and SQLite's write lock as it begins,
    // as a session's does: its writes never wait inside SQLite's busy handler, holding a worker.
    bool gated = co_await detail::take_write_turn(*lease_);
    if (!gated) {
        co_await detail::begin_transaction(conn);
        co_return;
    }
    TurnGuard guard{conn};
    co_await detail::begin_transaction(conn, "BEGIN IMMEDIATE");
}

asio::awaitable<void> AsyncConnection::commit() {
    auto& conn = lease().conn();
    if (failed_) detail::refuse(true);
    try {
        co_await detail::end_transaction(conn, true);
    } catch (...) {
        // A COMMIT that failed and took the transaction with it.
        if (!conn.broken() && !conn.in_transaction()) failed_ = true;
        throw;
    }
}

asio::awaitable<void> AsyncConnection::rollback() {
    auto& conn = lease().conn();
    failed_ = false;
    co_await detail::end_transaction(conn, false);
}

bool AsyncConnection::in_transaction() const noexcept {
    return lease_ && !lease_->conn().broken() && lease_->conn().in_transaction();
}

asio::awaitable<void> AsyncConnection::close() {
    if (!lease_) co_return;
    std::unique_ptr<detail::Lease> lease = std::move(lease_);
    failed_ = false;
    try {
        co_await detail::end_transaction(lease->conn(), false);
    } catch (...) {
        // The connection is in an unknown state: the pool drops it.
        lease->conn().discard = true;
        throw;
    }
}

asio::awaitable<void> AsyncConnection::run_sync_erased(std::function<void(SyncConnection&)> fn) {
    auto& l = lease();
    if (failed_) detail::refuse(false);
    detail::Connection* conn = &l.conn();
    Dialect d = l.dialect();
    // The callable's statements keep the failed mark as `execute` does, even where the callable catches
    // their errors. The job owns its copy: a connection dropped mid-call is waited for after this frame.
    auto failed = std::make_shared<bool>(false);
    std::function<void()> job = [conn, d, failed, fn = std::move(fn)] {
        SyncConnection sc(*conn, d, failed.get());
        fn(sc);
    };
    try {
        co_await conn->offload(l.pool().workers(), std::move(job));
    } catch (...) {
        if (*failed) failed_ = true;
        throw;
    }
    if (*failed) failed_ = true;
}

Result SyncConnection::execute(const Statement& stmt) {
    auto c = compile(stmt, dialect_);
    return detail::make_result(call_sync(conn_, c, failed_), c);
}

Result SyncConnection::execute(std::string_view sql, Params params) {
    auto c = compile_text(sql, std::move(params), dialect_);
    return detail::make_result(call_sync(conn_, c, failed_), c);
}

// ---- inspection ----

bool Inspector::has_table(std::string_view table, std::string_view schema) {
    if (conn_.dialect() == Dialect::PostgreSQL) {
        return !conn_
                    .execute(
                        "SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
                        "c.relnamespace "
                        "WHERE c.relname = ? AND n.nspname = COALESCE(CAST(? AS text), current_schema()) "
                        "AND c.relkind IN ('r', 'p', 'v', 'm', 'f')",
                        {std::string(table), schema.empty() ? Value() : Value(std::string(schema))})
                    .empty();
    }
    std::string master = schema.empty() ? "sqlite_master" : quote_identifier(schema) + ".sqlite_master";
    return !conn_
                .execute("SELECT 1 FROM " + master + " WHERE type IN ('table', 'view') AND name = ?",
                         {std::string(table)})
                .empty();
}

bool Inspector::has_schema(std::string_view schema) {
    auto names = get_schema_names();
    return std::find(names.begin(), names.end(), schema) != names.end();
}

std::vector<std::string> Inspector::get_schema_names() {
    std::vector<std::string> out;
    Result r = conn_.dialect() == Dialect::PostgreSQL
                   ? conn_.execute(
                         "SELECT nspname FROM pg_catalog.pg_namespace WHERE nspname NOT LIKE 'pg\\_%' "
                         "AND nspname <> 'information_schema' ORDER BY nspname")
                   : conn_.execute("SELECT name FROM pragma_database_list ORDER BY seq");
    for (auto& row : r.all()) out.push_back(row[0].as_text());
    return out;
}

std::vector<std::string> Inspector::get_table_names(std::string_view schema) {
    std::vector<std::string> out;
    Result r;
    if (conn_.dialect() == Dialect::PostgreSQL) {
        r = conn_.execute(
            "SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
            "c.relnamespace "
            "WHERE n.nspname = COALESCE(CAST(? AS text), current_schema()) AND c.relkind IN ('r', 'p') ORDER "
            "BY c.relname",
            {schema.empty() ? Value() : Value(std::string(schema))});
    } else {
        std::string master = schema.empty() ? "sqlite_master" : quote_identifier(schema) + ".sqlite_master";
        r = conn_.execute("SELECT name FROM " + master +
                          " WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
    }
    for (auto& row : r.all()) out.push_back(row[0].as_text());
    return out;
}

std::vector<ColumnInfo> Inspector::get_columns(std::string_view table, std::string_view schema) {
    std::vector<ColumnInfo> out;
    if (conn_.dialect() == Dialect::PostgreSQL) {
        auto r = conn_.execute(
            "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), NOT a.attnotnull "
            "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
            "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
            "WHERE c.relname = ? AND n.nspname = COALESCE(CAST(? AS text), current_schema()) "
            "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
            {std::string(table), schema.empty() ? Value() : Value(std::string(schema))});
        for (auto& row : r.all()) out.push_back({row[0].as_text(), row[1].as_text(), row[2].as_bool()});
    } else {
        auto r =
            conn_.execute("SELECT name, type, \"notnull\" FROM pragma_table_info(?, ?) ORDER BY cid",
                          {std::string(table), schema.empty() ? Value("main") : Value(std::string(schema))});
        for (auto& row : r.all()) out.push_back({row[0].as_text(), row[1].as_text(), row[2].as_int() == 0});
    }
    return out;
}

}  // namespace taloran::sql
