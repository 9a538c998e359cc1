// PostgreSQL behind the driver interface: libpq in non-blocking mode, its socket waited on with Asio on
// the loop of whichever task holds the connection. No thread per query; only `run_sync` callables run
// on a small worker pool (with libpq switched to blocking mode for their duration).
#include "platform/sql/detail/driver.hpp"
#include "platform/sql/engine.hpp"
#include "platform/sql/errors.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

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
    if (state == "40001" || state == "40P01") throw TransactionConflict(std::move(msg), state);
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
            case kBool:
                return text == "t";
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
            case kFloat8:
                return std::strtod(std::string(text).c_str(), nullptr);
            case kNumeric:
                return Numeric{std::string(text)};
            case kDate:
                return Date::parse(text);
            case kTime:
                return TimeOfDay::parse(text);
            case kTimestamp:
                return DateTime::parse(text);
            case kJson:
            case kJsonb:
                return Json{std::string(text)};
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
            default:
                break;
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
                case Value::Kind::Bool:
                    t = v.as_bool() ? "true" : "false";
                    break;
                case Value::Kind::Double: {
                    double d = v.as_double();
                    t = std::isnan(d)   ? "NaN"
                        : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity")
                                        : fmt::format("{}", d);
                    break;
                }
                case Value::Kind::Text:
                    t = v.as_text();
                    break;
                default:
                    t = v.to_string();
                    break;
            }
            // Text goes as a C string: a NUL inside would silently cut it short.
            if (t.find('\0') != std::string::npos)
                throw DataError("a text value contains a NUL character, which PostgreSQL cannot store");
            values[i] = t.c_str();
        }
    }
};

// The SQLSTATE a connection-phase failure stands for. libpq keeps only the text of the server's
// refusal while connecting; its wording is fixed by the server, in the language of the server's own
// messages (English unless configured otherwise).
std::string connect_state(std::string_view msg) {
    auto has = [&](std::string_view s) { return msg.find(s) != std::string_view::npos; };
    if (has("starting up") || has("shutting down") || has("recovery mode") ||
        has("not yet accepting connections") || has("not accepting connections"))
        return "57P03";
    if (has("too many clients") || has("remaining connection slots")) return "53300";
    if (has("password authentication failed") || has("authentication failed")) return "28P01";
    if (has("no pg_hba.conf entry")) return "28000";
    if (has("database \"") && has("does not exist")) return "3D000";
    return "08001";
}

// Host names resolved with Asio (off the loop thread, which libpq's getaddrinfo would block) and
// handed to libpq as `hostaddr`, one entry per address so libpq still tries each in turn.
struct ConnectParams {
    std::vector<std::string> keys, values;
};

bool is_ip_literal(const std::string& h) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(h, ec);
    return !ec;
}

std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

std::string join_list(const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
}

asio::awaitable<ConnectParams> resolve_params(const std::string& conninfo) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    if (!opts) {
        std::string msg = err ? trim(err) : "out of memory";
        if (err) PQfreemem(err);
        throw ArgumentError(fmt::format("invalid PostgreSQL connection string: {}", msg));
    }
    ConnectParams p;
    std::string host, hostaddr, port;
    for (auto* o = opts; o->keyword; ++o) {
        if (!o->val) continue;
        std::string k = o->keyword;
        if (k == "host")
            host = o->val;
        else if (k == "hostaddr")
            hostaddr = o->val;
        else if (k == "port")
            port = o->val;
        else {
            p.keys.push_back(k);
            p.values.push_back(o->val);
        }
    }
    PQconninfoFree(opts);
    if (!host.empty() && hostaddr.empty()) {
        auto hosts = split_list(host);
        auto ports = split_list(port);
        std::vector<std::string> out_hosts, out_addrs, out_ports;
        auto ex = co_await asio::this_coro::executor;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const std::string& h = hosts[i];
            std::string pt = ports.size() == hosts.size() ? ports[i] : ports.empty() ? "" : ports[0];
            if (h.empty() || h[0] == '/' || h[0] == '@' || is_ip_literal(h)) {
                // A socket folder or an address: nothing to look up.
                out_hosts.push_back(h);
                out_addrs.push_back(is_ip_literal(h) ? h : "");
                out_ports.push_back(pt);
                continue;
            }
            asio::ip::tcp::resolver resolver(ex);
            asio::ip::tcp::resolver::results_type found;
            try {
                found = co_await resolver.async_resolve(h, "", asio::use_awaitable);
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted) throw;
                if (hosts.size() == 1)
                    throw OperationalError(fmt::format("could not translate host name \"{}\" to address: {}",
                                                       h, e.code().message()),
                                           "08001");
                continue;  // libpq would skip it too, and try the next host
            }
            for (auto& entry : found) {
                out_hosts.push_back(h);
                out_addrs.push_back(entry.endpoint().address().to_string());
                out_ports.push_back(pt);
            }
        }
        if (out_hosts.empty())
            throw OperationalError(fmt::format("could not translate host names \"{}\" to addresses", host),
                                   "08001");
        host = join_list(out_hosts);
        hostaddr = join_list(out_addrs);
        bool any_port = std::any_of(out_ports.begin(), out_ports.end(), [](auto& x) { return !x.empty(); });
        port = any_port ? join_list(out_ports) : "";
    }
    if (!host.empty()) p.keys.push_back("host"), p.values.push_back(host);
    if (!hostaddr.empty()) p.keys.push_back("hostaddr"), p.values.push_back(hostaddr);
    if (!port.empty()) p.keys.push_back("port"), p.values.push_back(port);
    co_return p;
}

// Blocking: opens a connection of its own to the server.
void send_cancel(PGcancel& cancel) {
    char err[256];
    PQcancel(&cancel, err, sizeof err);
}

class PgConnection final : public Connection {
  public:
    PgConnection(PGconn* c, Workers* workers) : conn_(c), workers_(workers) {}
    ~PgConnection() override {
        settle();
        // A statement abandoned without its cancellation (its loop was torn down): ask the server to
        // stop it, so its work and locks do not linger until it notices the closed socket.
        if (inflight_ && cancel_) send_cancel(*cancel_);
        PQfinish(conn_);
    }

    static asio::awaitable<std::unique_ptr<Connection>> open(std::string conninfo, int timeout_ms,
                                                             Workers* workers) {
        using boost::asio::experimental::awaitable_operators::operator||;
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer deadline(ex, std::chrono::milliseconds(timeout_ms));
        std::variant<ConnectParams, std::monostate> resolved =
            co_await (resolve_params(conninfo) || deadline.async_wait(asio::use_awaitable));
        if (resolved.index() == 1)
            throw OperationalError(
                fmt::format("timeout while looking up the address of the PostgreSQL server in '{}'",
                            mask_url_password(conninfo)),
                "08001");
        auto& params = std::get<0>(resolved);
        std::vector<const char*> keys, values;
        for (std::size_t i = 0; i < params.keys.size(); ++i) {
            keys.push_back(params.keys[i].c_str());
            values.push_back(params.values[i].c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        PGconn* c = PQconnectStartParams(keys.data(), values.data(), 0);
        if (!c) throw OperationalError("could not allocate a PostgreSQL connection");
        auto conn = std::make_unique<PgConnection>(c, workers);
        if (PQstatus(c) == CONNECTION_BAD) conn->fail_connect();
        PQsetnonblocking(c, 1);
        // Server notices ("already exists, skipping") are not errors; libpq would print them to stderr.
        PQsetNoticeProcessor(
            c, [](void*, const char*) {}, nullptr);
        PostgresPollingStatusType st = PGRES_POLLING_WRITING;
        while (st != PGRES_POLLING_OK) {
            if (st == PGRES_POLLING_FAILED) conn->fail_connect();
            // The socket can change while libpq tries the addresses of a host in turn.
            asio::posix::stream_descriptor sd(ex, PQsocket(c));
            auto type = st == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                                    : asio::posix::stream_descriptor::wait_write;
            std::variant<std::monostate, std::monostate> which;
            try {
                which = co_await (sd.async_wait(type, asio::use_awaitable) ||
                                  deadline.async_wait(asio::use_awaitable));
            } catch (...) {
                sd.release();
                throw;
            }
            sd.release();
            if (which.index() == 1)
                throw OperationalError(
                    fmt::format("timeout while connecting to PostgreSQL at {}", conn->address()), "08001");
            st = PQconnectPoll(c);
        }
        if (PGcancel* cancel = PQgetCancel(c))
            conn->cancel_ = std::shared_ptr<PGcancel>(cancel, &PQfreeCancel);
        co_return conn;
    }

    asio::awaitable<RawResult> execute(std::string sql, Params params, CallOptions options) override {
        if (dead_)
            throw OperationalError("the connection was given up after a cancelled statement that did not end",
                                   "08003");
        // Which statements only read is the server's to know: the caller opens a transaction.
        if (options.only_reads) {
            RawResult unrun;
            unrun.ran = false;
            co_return unrun;
        }
        if (options.begin) co_await execute(options.begin, {}, {});
        auto ex = co_await asio::this_coro::executor;
        while (pending_cancels_->load(std::memory_order_acquire) > 0) {
            asio::steady_timer tick(ex, std::chrono::milliseconds(1));
            co_await tick.async_wait(asio::use_awaitable);
        }
        ParamBuffer pb(params);
        const bool first_of_transaction = std::exchange(begun_, false);
        if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, pb.values.data(),
                               pb.lengths.data(), pb.formats.data(), 0))
            fail_connection();
        inflight_ = true;
        // Registered with the caller's loop for this statement only: the connection moves between
        // loops (and loops come and go) as the pool hands it out.
        asio::posix::stream_descriptor sd(ex, PQsocket(conn_));
        struct Release {
            asio::posix::stream_descriptor& sd;
            ~Release() { sd.release(); }
        } release{sd};
        RawResult out;
        std::exception_ptr error;
        bool cancelled = false;
        try {
            co_await pump(sd, out, error);
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted) throw;
            cancelled = true;
        }
        if (cancelled) {
            // A time limit or a cancelled task: the statement must end on the server, and its results
            // be read, before the connection can serve anything else. This wait itself is not
            // cancellable (a second cancellation would leave the connection in an unknown state), but
            // it is bounded: a statement that outlives it makes the connection unusable.
            co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
            bool ended = co_await cancel_and_wait(sd, out, error);
            inflight_ = !ended;
            // The cancel dooms the transaction. When the statement was its first, nothing is lost by
            // ending it: the session goes on as if the statement had never been sent.
            if (ended && first_of_transaction && PQtransactionStatus(conn_) == PQTRANS_INERROR) {
                RawResult ignored;
                std::exception_ptr rollback_error;
                if (PQsendQuery(conn_, "ROLLBACK")) {
                    inflight_ = true;
                    ended = co_await within_grace(sd, ignored, rollback_error);
                    inflight_ = !ended;
                }
            }
            co_await asio::this_coro::reset_cancellation_state();
            if (!ended) dead_ = true;
            if (!ended || error) throw boost::system::system_error(asio::error::operation_aborted);
        }
        inflight_ = false;
        if (error) std::rethrow_exception(error);
        // A transaction begun through the toolkit is opened by a statement of its own.
        begun_ = sql.rfind("BEGIN", 0) == 0;
        co_return out;
    }

    RawResult execute_sync(const std::string& sql, const Params& params) override {
        check_interrupted();
        if (dead_)
            throw OperationalError("the connection was given up after a cancelled statement that did not end",
                                   "08003");
        while (pending_cancels_->load(std::memory_order_acquire) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ParamBuffer pb(params);
        PQsetnonblocking(conn_, 0);
        struct Restore {
            PGconn* c;
            ~Restore() { PQsetnonblocking(c, 1); }
        } restore{conn_};
        PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                   pb.values.data(), pb.lengths.data(), pb.formats.data(), 0);
        if (!r) fail_connection();
        RawResult out;
        std::exception_ptr error;
        collect(r, out, error);
        if (error) std::rethrow_exception(error);
        return out;
    }

    bool broken() const noexcept override {
        return busy_.load(std::memory_order_acquire) || inflight_ || dead_ ||
               PQstatus(conn_) != CONNECTION_OK;
    }
    bool in_transaction() const noexcept override { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }
    bool transaction_failed() const noexcept override {
        return PQtransactionStatus(conn_) == PQTRANS_INERROR;
    }

    bool alive() noexcept override {
        // An idle connection has nothing to read; a server that went away left its farewell (an
        // ErrorResponse, which outside a statement is always FATAL: 57P01 and the like) and the end of
        // the stream, maybe not both yet. TLS may leave records of its own: libpq reads those.
        for (int round = 0; round < 2; ++round) {
            if (PQstatus(conn_) != CONNECTION_OK) return false;
            char b;
            ssize_t n = ::recv(PQsocket(conn_), &b, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            if (b == 'E' && !PQsslInUse(conn_)) return false;
            if (!PQconsumeInput(conn_)) return false;
        }
        return PQstatus(conn_) == CONNECTION_OK;
    }

  protected:
    void interrupt() noexcept override {
        // PQcancel opens a connection of its own and waits for it: never on the canceller's loop. The
        // request is counted until the server has taken it: one that arrives after the statement it
        // meant has ended would cancel the connection's next one, so no statement starts before then.
        if (!cancel_) return;
        auto cancel = cancel_;
        auto pending = pending_cancels_;
        pending->fetch_add(1, std::memory_order_acq_rel);
        try {
            std::thread([cancel, pending] {
                send_cancel(*cancel);
                pending->fetch_sub(1, std::memory_order_acq_rel);
            }).detach();
        } catch (...) {
            pending->fetch_sub(1, std::memory_order_acq_rel);
        }
    }

  private:
    // Reads the statement's results to their end.
    asio::awaitable<void> pump(asio::posix::stream_descriptor& sd, RawResult& out,
                               std::exception_ptr& error) {
        for (;;) {
            int f = PQflush(conn_);
            if (f == 0) break;
            if (f < 0) fail_connection();
            co_await sd.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
        }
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
    }

    // Asks the server to cancel the running statement and reads what it sends until the statement
    // ended. False when that took longer than kCancelGrace, or the link failed meanwhile.
    asio::awaitable<bool> cancel_and_wait(asio::posix::stream_descriptor& sd, RawResult& out,
                                          std::exception_ptr& error) {
        if (!cancel_) co_return false;
        auto cancel = cancel_;
        std::function<void()> send = [cancel] { send_cancel(*cancel); };
        try {
            if (workers_)
                co_await run_on(*workers_, std::move(send));
            else
                send();
        } catch (const std::exception&) {
            co_return false;
        }
        co_return co_await within_grace(sd, out, error);
    }

    // Reads the results of what was sent, for at most kCancelGrace; false when that did not suffice or
    // the link failed.
    asio::awaitable<bool> within_grace(asio::posix::stream_descriptor& sd, RawResult& out,
                                       std::exception_ptr& error) {
        using boost::asio::experimental::awaitable_operators::operator||;
        try {
            asio::steady_timer grace(co_await asio::this_coro::executor, kCancelGrace);
            auto which = co_await (pump(sd, out, error) || grace.async_wait(asio::use_awaitable));
            co_return which.index() == 0;
        } catch (const std::exception&) {
            co_return false;
        }
    }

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
            default:
                break;
        }
    }

    std::string address() const {
        const char* host = PQhost(conn_);
        const char* port = PQport(conn_);
        std::string h = host && *host ? host : "localhost";
        if (h.find(':') != std::string::npos && h[0] != '/') h = "[" + h + "]";
        return port && *port ? h + ":" + port : h;
    }

    // A failure while connecting: its SQLSTATE and the address that refused.
    [[noreturn]] void fail_connect() {
        std::string msg = trim(PQerrorMessage(conn_));
        std::string addr = address();
        if (msg.find(PQhost(conn_) ? PQhost(conn_) : "\x01") == std::string::npos)
            msg = fmt::format("connection to server at {} failed: {}", addr, msg);
        throw_for_state(connect_state(msg), std::move(msg));
    }

    // A failure of an established connection (lost link: 08006).
    [[noreturn]] void fail_connection() {
        std::string msg = trim(PQerrorMessage(conn_));
        if (PQstatus(conn_) != CONNECTION_OK) {
            msg = fmt::format("{} (server at {})", msg, address());
            throw OperationalError(std::move(msg), "08006");
        }
        throw OperationalError(std::move(msg));
    }

    PGconn* conn_;
    Workers* workers_;
    std::shared_ptr<PGcancel> cancel_;
    // Cancel requests sent from a thread of their own that the server has not taken yet (shared: the
    // thread may outlive the connection).
    std::shared_ptr<std::atomic<int>> pending_cancels_ = std::make_shared<std::atomic<int>>(0);
    // A statement was sent and its results are not all read.
    bool inflight_ = false;
    // The state is unknown (a cancelled statement did not end): never used again.
    bool dead_ = false;
    // The last statement opened a transaction.
    bool begun_ = false;
    // How long a cancelled statement may take to end before its connection is given up.
    static constexpr auto kCancelGrace = std::chrono::seconds(5);
};

class PgDriver final : public Driver {
  public:
    PgDriver(std::string conninfo, const DriverOptions& o) {
        int timeout_ms = o.connect_timeout_ms;
        pool_ = std::make_shared<ConnectionPool>(
            Dialect::PostgreSQL, o.pool_size,
            [conninfo, timeout_ms](ConnectionPool& pool) {
                return PgConnection::open(conninfo, timeout_ms, pool.workers());
            },
            // Threads for run_sync callables and cancel requests only.
            2, std::chrono::microseconds(0), o.pool_timeout);
    }
    Dialect dialect() const noexcept override { return Dialect::PostgreSQL; }
    ConnectionPool& pool() override { return *pool_; }
    std::shared_ptr<ConnectionPool> pool_ptr() override { return pool_; }
    void close() override { pool_->dispose(); }

  private:
    std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace

std::unique_ptr<Driver> make_pg_driver(const std::string& conninfo, const DriverOptions& options) {
    return std::make_unique<PgDriver>(conninfo, options);
}

}  // namespace taloran::sql::detail
