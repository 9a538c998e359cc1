// PostgreSQL behind the driver interface: libpq in non-blocking mode, its socket waited on with Asio on
// the loop of whichever task holds the connection. No thread per query; only `run_sync` callables run
// on a small worker pool (with libpq switched to blocking mode for their duration).
#include "platform/sql/detail/driver.hpp"
#include "platform/sql/errors.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace taloran::sql::detail {

namespace {

// Built-in type OIDs (pg_type.dat); stable across server versions.
enum : Oid {
    kBool = 16,
    kBytea = 17,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kOid = 26,
    kJson = 114,
    kFloat4 = 700,
    kFloat8 = 701,
    kDate = 1082,
    kTime = 1083,
    kTimestamp = 1114,
    kNumeric = 1700,
    kJsonb = 3802,
};

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

[[noreturn]] void throw_for_state(const std::string& state, std::string msg) {
    std::string cls = state.substr(0, 2);
    if (cls == "23") throw IntegrityError(std::move(msg), state);
    if (cls == "22") throw DataError(std::move(msg), state);
    if (cls == "42" || cls == "26" || cls == "34" || cls == "3D" || cls == "3F" || cls == "0A")
        throw ProgrammingError(std::move(msg), state);
    throw OperationalError(std::move(msg), state);
}

[[noreturn]] void throw_result_error(const PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
    std::string msg = primary ? primary : trim(PQresultErrorMessage(r));
    if (detail) msg += fmt::format("\nDETAIL:  {}", detail);
    throw_for_state(state ? state : "", std::move(msg));
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Value read_value(Oid type, const char* s, int len) {
    std::string_view text(s, static_cast<std::size_t>(len));
    try {
        switch (type) {
            case kBool: return text == "t";
            case kInt2:
            case kInt4:
            case kInt8:
            case kOid: {
                std::int64_t v = 0;
                auto r = std::from_chars(text.data(), text.data() + text.size(), v);
                if (r.ec == std::errc()) return v;
                break;
            }
            case kFloat4:
            case kFloat8: return std::strtod(std::string(text).c_str(), nullptr);
            case kNumeric: return Numeric{std::string(text)};
            case kDate: return Date::parse(text);
            case kTime: return TimeOfDay::parse(text);
            case kTimestamp: return DateTime::parse(text);
            case kJson:
            case kJsonb: return Json{std::string(text)};
            case kBytea: {
                if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
                    Blob b;
                    b.reserve((text.size() - 2) / 2);
                    for (std::size_t i = 2; i + 1 < text.size(); i += 2)
                        b.push_back(static_cast<std::uint8_t>(hexval(text[i]) * 16 + hexval(text[i + 1])));
                    return b;
                }
                break;
            }
            default: break;
        }
    } catch (const ValueError&) {
        // Values outside what the toolkit's types hold (infinity dates, BC years) stay text.
    }
    return std::string(text);
}

RawResult convert(PGresult* r) {
    RawResult out;
    int ncol = PQnfields(r), nrow = PQntuples(r);
    out.columns.reserve(ncol);
    std::vector<Oid> types(ncol);
    for (int c = 0; c < ncol; ++c) {
        out.columns.emplace_back(PQfname(r, c));
        types[c] = PQftype(r, c);
    }
    out.rows.reserve(nrow);
    for (int i = 0; i < nrow; ++i) {
        std::vector<Value> row;
        row.reserve(ncol);
        for (int c = 0; c < ncol; ++c) {
            if (PQgetisnull(r, i, c))
                row.emplace_back();
            else
                row.push_back(read_value(types[c], PQgetvalue(r, i, c), PQgetlength(r, i, c)));
        }
        out.rows.push_back(std::move(row));
    }
    const char* tuples = PQcmdTuples(r);
    if (tuples && *tuples && ncol == 0) out.affected = std::atoll(tuples);
    return out;
}

// Parameters in libpq's form: text for everything but bytes, which go as binary.
struct ParamBuffer {
    std::vector<std::string> texts;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;

    explicit ParamBuffer(const Params& params) {
        std::size_t n = params.size();
        texts.resize(n);
        values.resize(n);
        lengths.resize(n);
        formats.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const Value& v = params[i];
            if (v.is_null()) {
                values[i] = nullptr;
                continue;
            }
            if (v.kind() == Value::Kind::Blob) {
                const Blob& b = v.as_blob();
                values[i] = reinterpret_cast<const char*>(b.data());
                lengths[i] = static_cast<int>(b.size());
                formats[i] = 1;
                continue;
            }
            std::string& t = texts[i];
            switch (v.kind()) {
                case Value::Kind::Bool: t = v.as_bool() ? "true" : "false"; break;
                case Value::Kind::Double: {
                    double d = v.as_double();
                    t = std::isnan(d) ? "NaN" : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity") : fmt::format("{}", d);
                    break;
                }
                case Value::Kind::Text: t = v.as_text(); break;
                default: t = v.to_string(); break;
            }
            // Text goes as a C string: a NUL inside would silently cut it short.
            if (t.find('\0') != std::string::npos)
                throw DataError("a text value contains a NUL character, which PostgreSQL cannot store");
            values[i] = t.c_str();
        }
    }
};

class PgConnection final : public Connection {
public:
    explicit PgConnection(PGconn* c) : conn_(c) {}
    ~PgConnection() override {
        if (busy_) {
            // A statement was abandoned (its task cancelled): ask the server to stop it, so its work and
            // locks do not linger until it notices the closed socket.
            if (PGcancel* cancel = PQgetCancel(conn_)) {
                char err[256];
                PQcancel(cancel, err, sizeof err);
                PQfreeCancel(cancel);
            }
        }
        PQfinish(conn_);
    }

    static asio::awaitable<std::unique_ptr<Connection>> open(std::string conninfo, int timeout_ms) {
        PGconn* c = PQconnectStart(conninfo.c_str());
        if (!c) throw OperationalError("could not allocate a PostgreSQL connection");
        auto conn = std::make_unique<PgConnection>(c);
        if (PQstatus(c) == CONNECTION_BAD) throw OperationalError(trim(PQerrorMessage(c)));
        PQsetnonblocking(c, 1);
        // Server notices ("already exists, skipping") are not errors; libpq would print them to stderr.
        PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer deadline(ex, std::chrono::milliseconds(timeout_ms));
        PostgresPollingStatusType st = PGRES_POLLING_WRITING;
        while (st != PGRES_POLLING_OK) {
            if (st == PGRES_POLLING_FAILED) throw OperationalError(trim(PQerrorMessage(c)));
            // The socket can change while libpq tries the addresses of a host in turn.
            asio::posix::stream_descriptor sd(ex, PQsocket(c));
            auto type = st == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                                    : asio::posix::stream_descriptor::wait_write;
            // A using-declaration: the toolkit's own operator|| (for expressions) would hide a using-directive.
            using boost::asio::experimental::awaitable_operators::operator||;
            std::variant<std::monostate, std::monostate> which;
            try {
                which = co_await (sd.async_wait(type, asio::use_awaitable) || deadline.async_wait(asio::use_awaitable));
            } catch (...) {
                sd.release();
                throw;
            }
            sd.release();
            if (which.index() == 1) throw OperationalError("timeout while connecting to PostgreSQL");
            st = PQconnectPoll(c);
        }
        co_return conn;
    }

    asio::awaitable<RawResult> execute(std::string sql, Params params) override {
        ParamBuffer pb(params);
        auto ex = co_await asio::this_coro::executor;
        busy_ = true;
        if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, pb.values.data(),
                               pb.lengths.data(), pb.formats.data(), 0)) {
            busy_ = false;
            fail_connection();
        }
        // Registered with the caller's loop for this statement only: the connection moves between
        // loops (and loops come and go) as the pool hands it out.
        asio::posix::stream_descriptor sd(ex, PQsocket(conn_));
        struct Release {
            asio::posix::stream_descriptor& sd;
            ~Release() { sd.release(); }
        } release{sd};
        for (;;) {
            int f = PQflush(conn_);
            if (f == 0) break;
            if (f < 0) fail_connection();
            co_await sd.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
        }
        RawResult out;
        std::exception_ptr error;
        for (;;) {
            if (!PQconsumeInput(conn_)) fail_connection();
            if (PQisBusy(conn_)) {
                co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
                continue;
            }
            PGresult* r = PQgetResult(conn_);
            if (!r) break;
            collect(r, out, error);
        }
        busy_ = false;
        if (error) std::rethrow_exception(error);
        co_return out;
    }

    RawResult execute_sync(const std::string& sql, const Params& params) override {
        ParamBuffer pb(params);
        PQsetnonblocking(conn_, 0);
        struct Restore {
            PGconn* c;
            ~Restore() { PQsetnonblocking(c, 1); }
        } restore{conn_};
        PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, pb.values.data(),
                                   pb.lengths.data(), pb.formats.data(), 0);
        if (!r) fail_connection();
        RawResult out;
        std::exception_ptr error;
        collect(r, out, error);
        if (error) std::rethrow_exception(error);
        return out;
    }

    bool broken() const noexcept override { return busy_ || PQstatus(conn_) != CONNECTION_OK; }

private:
    static void collect(PGresult* r, RawResult& out, std::exception_ptr& error) {
        struct Clear {
            PGresult* r;
            ~Clear() { PQclear(r); }
        } clear{r};
        switch (PQresultStatus(r)) {
            case PGRES_TUPLES_OK:
            case PGRES_COMMAND_OK:
                if (!error) out = convert(r);
                break;
            case PGRES_FATAL_ERROR:
            case PGRES_BAD_RESPONSE:
                if (!error) {
                    try {
                        throw_result_error(r);
                    } catch (...) {
                        error = std::current_exception();
                    }
                }
                break;
            default: break;
        }
    }

    [[noreturn]] void fail_connection() {
        throw OperationalError(trim(PQerrorMessage(conn_)), PQstatus(conn_) == CONNECTION_OK ? "" : "08006");
    }

    PGconn* conn_;
    bool busy_ = false;
};

class PgDriver final : public Driver {
public:
    PgDriver(std::string conninfo, std::size_t pool_size, int timeout_ms) {
        pool_ = std::make_shared<ConnectionPool>(
            Dialect::PostgreSQL, pool_size,
            [conninfo, timeout_ms](ConnectionPool&) { return PgConnection::open(conninfo, timeout_ms); },
            // Threads for run_sync callables only.
            2);
    }
    Dialect dialect() const noexcept override { return Dialect::PostgreSQL; }
    ConnectionPool& pool() override { return *pool_; }
    std::shared_ptr<ConnectionPool> pool_ptr() override { return pool_; }
    void close() override { pool_->dispose(); }

private:
    std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace

std::unique_ptr<Driver> make_pg_driver(const std::string& conninfo, std::size_t pool_size, int connect_timeout_ms) {
    return std::make_unique<PgDriver>(conninfo, pool_size, connect_timeout_ms);
}

}  // namespace taloran::sql::detail
