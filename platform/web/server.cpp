#include "platform/web/server.hpp"

#include "platform/web/wire.hpp"

#include "platform/runtime/context.hpp"
#include "platform/runtime/loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <thread>

namespace taloran::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace rt = taloran::rt;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t first_read = 4 * 1024;
constexpr std::size_t read_chunk = 64 * 1024;

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point no_deadline = Clock::time_point::max();

struct Connection {
    Connection(tcp::socket s, asio::io_context::executor_type l) : socket(std::move(s)), loop(l) {}
    tcp::socket socket;
    asio::io_context::executor_type loop;  // the connection's loop, unwrapped: requests' executors wrap it
    bool idle = true;  // waiting for the first byte of a request; touched on the connection's loop only
    // When the operation under way gives up: its loop's sweep then closes the connection. Set before each
    // read or write and cleared after it, on the connection's loop only.
    Clock::time_point deadline = no_deadline;
    std::size_t slot = 0;  // in its loop's watch
    std::string head;      // the head of the response being written; its room is kept between responses

    void close() {
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }
};

// The connections of one loop and the deadlines of their reads and writes. One timer per loop sweeps
// them now and then, instead of a timer armed around every operation: giving an operation its deadline
// is a store, not a system call, at the price of a timeout taking up to one sweep interval longer. The
// timer sleeps while the loop has no connection. Touched on its loop only.
struct Watch {
    explicit Watch(asio::io_context& l) : loop(l), timer(l, no_deadline) {}
    asio::io_context& loop;
    asio::steady_timer timer;
    std::vector<Connection*> connections;
    bool stopped = false;

    void add(Connection& c) {
        c.slot = connections.size();
        connections.push_back(&c);
        if (connections.size() == 1) timer.cancel();  // wakes the sweep from its sleep
    }
    void remove(Connection& c) {
        connections[c.slot] = connections.back();
        connections[c.slot]->slot = c.slot;
        connections.pop_back();
    }
    // Keeps a connection in the watch for as long as its task lives.
    struct Entry {
        std::shared_ptr<Watch> watch;
        Connection& c;
        Entry(std::shared_ptr<Watch> w, Connection& conn) : watch(std::move(w)), c(conn) { watch->add(c); }
        ~Entry() { watch->remove(c); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
    };
};

awaitable<void> sweep(std::shared_ptr<Watch> w, Clock::duration interval) {
    while (!w->stopped) {
        w->timer.expires_at(w->connections.empty() ? no_deadline : Clock::now() + interval);
        co_await w->timer.async_wait(tuple_awaitable);  // cancelled: a connection came, or the server stops
        const auto now = Clock::now();
        for (Connection* c : w->connections)
            if (c->deadline <= now) {
                c->deadline = no_deadline;
                c->close();  // the operation under way ends with an error, and the connection with it
            }
    }
}

}  // namespace

struct Server::Impl {
    Impl(App& a, ServerOptions o) : app(a), opt(std::move(o)) {}

    App& app;
    ServerOptions opt;
    std::unique_ptr<rt::LoopPool> pool;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    bool running = false;

    // Connections, and the stages of start and stop that other threads wait for.
    std::mutex conn_mutex;
    std::condition_variable conn_cv;
    std::set<std::shared_ptr<Connection>> connections;
    bool started = false;  // the lifespan's start-up is over, well or not
    std::exception_ptr start_error;
    bool lifespan_done = false;
    bool stop_requested = false;  // by a first signal
    bool forced = false;          // by a second signal: the loops are stopped, wait for nothing

    std::unique_ptr<asio::steady_timer> stop_timer;
    bool has_lifespan = false;
    std::vector<std::shared_ptr<Watch>> watches;  // one per loop

    // An eighth of the shortest timeout, so none runs over by more than that (within bounds).
    Clock::duration sweep_interval() const {
        auto shortest = std::min({opt.read_timeout, opt.idle_timeout, std::chrono::milliseconds(1000)});
        return std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(5),
                                           std::chrono::milliseconds(250));
    }
    const std::shared_ptr<Watch>& watch_of(asio::io_context& loop) const {
        for (const auto& w : watches)
            if (&w->loop == &loop) return w;
        throw std::logic_error("a loop without a watch");
    }

    void set(bool& flag, std::exception_ptr error = nullptr) {
        std::lock_guard lock(conn_mutex);
        flag = true;
        if (error) start_error = error;
        conn_cv.notify_all();
    }
    // Waits until `done()` or a forced stop; false when forced.
    template <class P>
    bool wait(P done) {
        std::unique_lock lock(conn_mutex);
        conn_cv.wait(lock, [&] { return done() || forced; });
        return done();
    }

    awaitable<void> run_lifespan() {
        co_await app.lifespan()(app, [this]() -> awaitable<void> {
            set(started);
            co_await stop_timer->async_wait(tuple_awaitable);
        });
    }

    // Accepts until the server stops. A failed round (the system out of descriptors or memory, say) is told
    // on standard error once per run of failures, and retried after a back-off that grows while the run
    // lasts: a server that quietly stops accepting, or spins on an error, is worse than one that waits
    // and says why. The end of the run is told too.
    awaitable<void> accept_loop() {
        constexpr std::chrono::milliseconds first_backoff{50}, longest_backoff{1000};
        auto backoff = first_backoff;
        bool failing = false;
        while (!stopping) {
            std::string failure;
            try {
                beast::error_code ec = co_await accept_one();
                if (!ec) {
                    if (failing) report("accepting connections again");
                    failing = false;
                    backoff = first_backoff;
                    continue;
                }
                if (stopping || ec == asio::error::operation_aborted) co_return;
                failure = ec.message();
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (!failing) report("cannot accept a connection (" + failure + "); retrying");
            failing = true;
            asio::steady_timer t(acceptor->get_executor(), backoff);
            co_await t.async_wait(tuple_awaitable);
            backoff = std::min(backoff * 2, longest_backoff);
        }
    }

    // Accepts one connection and starts its task.
    awaitable<beast::error_code> accept_one() {
        auto& loop = pool->context();
        auto [ec, socket] = co_await acceptor->async_accept(loop, tuple_awaitable);
        if (ec) co_return ec;
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto c = std::make_shared<Connection>(std::move(socket), loop.get_executor());
        {
            std::lock_guard lock(conn_mutex);
            if (stopping) {
                c->close();
                co_return ec;
            }
            connections.insert(c);
        }
        auto forget = [this, c] {
            c->close();
            std::lock_guard lock(conn_mutex);
            connections.erase(c);
            conn_cv.notify_all();
        };
        try {
            asio::co_spawn(loop.get_executor(), session(c, watch_of(loop)),
                           [forget](std::exception_ptr) { forget(); });
        } catch (...) {
            forget();  // a connection whose task never started must not hold up the stop
            throw;
        }
        co_return ec;
    }

    void report(const std::string& what) const {
        std::fprintf(stderr, "%s: %s:%u: %s\n", std::string(framework_name).c_str(), opt.host.c_str(),
                     static_cast<unsigned>(port), what.c_str());
    }

    awaitable<bool> write_status(Connection& c, int status) {
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = std::string(status_phrase(status));
        res.keep_alive(false);
        res.prepare_payload();
        c.deadline = Clock::now() + opt.read_timeout;
        auto [ec, n] = co_await http::async_write(c.socket, res, tuple_awaitable);
        c.deadline = no_deadline;
        co_return !ec;
    }

    // Reads one request into `reader`: true when it is complete, false when the connection must end (after
    // the answer an error is due). Waiting for a request's first byte counts against the idle timeout; from
    // then on the whole request against the read timeout, however slowly its bytes arrive.
    awaitable<bool> read_request(Connection& c, beast::flat_buffer& buffer, RequestReader& reader) {
        std::optional<Clock::time_point> deadline;
        for (;;) {
            switch (reader.step(buffer)) {
                case RequestReader::Event::done:
                    co_return true;
                case RequestReader::Event::failed:
                    if (reader.status() && co_await write_status(c, reader.status())) co_await linger(c);
                    co_return false;
                case RequestReader::Event::send_continue: {
                    http::response<http::empty_body> cont{http::status::continue_, 11};
                    c.deadline = Clock::now() + opt.read_timeout;
                    auto [ec, n] = co_await http::async_write(c.socket, cont, tuple_awaitable);
                    c.deadline = no_deadline;
                    if (ec) co_return false;
                    continue;
                }
                case RequestReader::Event::need_more:
                    break;
            }
            bool idle = !reader.started() && buffer.size() == 0;
            if (idle && stopping) co_return false;
            if (idle) {
                // An idle connection holds no large buffer: a big request's room is given back while it
                // waits.
                if (buffer.capacity() > 16 * 1024) buffer.shrink_to_fit();
                c.deadline = Clock::now() + opt.idle_timeout;
            } else {
                c.deadline = deadline ? *deadline : *(deadline = Clock::now() + opt.read_timeout);
            }
            c.idle = idle;
            // Most requests fit one small read; one that needs more (a body) gets room to arrive quickly.
            std::size_t room =
                std::max(buffer.capacity() - buffer.size(), reader.started() ? read_chunk : first_read);
            auto [ec, n] = co_await c.socket.async_read_some(buffer.prepare(room), tuple_awaitable);
            c.deadline = no_deadline;
            c.idle = false;
            buffer.commit(n);
            if (ec == asio::error::eof) {
                if (reader.end_of_stream() == RequestReader::Event::failed && reader.status())
                    co_await write_status(c, reader.status());
                co_return false;
            }
            if (ec) co_return false;  // timed out, reset or closed at stop: nothing to answer
        }
    }

    // After an error answer the client may still be sending: read and drop that for a moment, so closing does
    // not reset the connection before the client has read the answer.
    awaitable<void> linger(Connection& c) {
        beast::error_code ec;
        c.socket.shutdown(tcp::socket::shutdown_send, ec);
        if (stopping) co_return;
        c.deadline =
            Clock::now() + std::min<std::chrono::milliseconds>(opt.read_timeout, std::chrono::seconds(1));
        std::size_t dropped = 0;
        static thread_local char sink[16 * 1024];
        while (dropped < 1024 * 1024) {
            auto [rec, n] = co_await c.socket.async_read_some(asio::buffer(sink), tuple_awaitable);
            if (rec) break;
            dropped += n;
        }
        c.deadline = no_deadline;
    }

    awaitable<void> session(std::shared_ptr<Connection> c, std::shared_ptr<Watch> watch) {
        Watch::Entry watched(std::move(watch), *c);
        beast::flat_buffer buffer;
        std::string client_host;
        std::uint16_t client_port = 0;
        {
            beast::error_code ec;
            auto ep = c->socket.remote_endpoint(ec);
            if (!ec) client_host = ep.address().to_string(), client_port = ep.port();
        }
        const ReadLimits limits{.header_limit = opt.header_limit, .body_limit = opt.body_limit};
        for (;;) {
            if (stopping) break;
            RequestReader reader(limits);
            if (!co_await read_request(*c, buffer, reader)) co_return;
            auto& msg = reader.message();
            Request req;
            req.method = std::string(msg.method_string());
            if (!req.parse_target(msg.target(), true) || req.method.empty()) {
                if (co_await write_status(*c, 400)) co_await linger(*c);
                co_return;
            }
            // Views into the message, which outlives the request.
            for (const auto& f : msg) req.headers.add_borrowed(f.name_string(), f.value());
            req.body = std::move(msg.body());
            req.client_host = client_host;
            req.client_port = client_port;
            bool keep_alive = reader.keep_alive();
            bool head = msg.method() == http::verb::head;
            unsigned version = msg.version();

            // Each request is its own task with a fresh context: context variables never cross requests. The
            // task's executor wraps the loop's own, small enough to be stored without an allocation.
            Response res = co_await asio::co_spawn(asio::any_io_executor(rt::fresh_executor(c->loop)),
                                                   app.handle(req), asio::use_awaitable);
            if (stopping) keep_alive = false;
            if (!co_await write_response(*c, std::move(res), version, keep_alive, head)) co_return;
            if (!keep_alive) break;
        }
        co_await linger(*c);
    }

    // The head and the body go out together in one gathered write, the body from the handler's own
    // string; the general path (through Beast's message) is kept for the answers whose fields take part
    // in the framing.
    awaitable<bool> write_response(Connection& c, Response res, unsigned version, bool keep_alive,
                                   bool head) {
        c.head.clear();
        if (c.head.capacity() > 16 * 1024) c.head.shrink_to_fit();
        c.deadline = Clock::now() + opt.read_timeout;
        beast::error_code ec;
        if (format_response_head(c.head, res.status, version, res.headers, keep_alive, res.body.size())) {
            std::array<asio::const_buffer, 2> bytes{
                asio::buffer(c.head), asio::buffer(res.body.data(), head ? 0 : res.body.size())};
            std::tie(ec, std::ignore) = co_await asio::async_write(c.socket, bytes, tuple_awaitable);
        } else {
            ResponseMessage out = response_message(std::move(res), version, keep_alive, head);
            std::tie(ec, std::ignore) = co_await http::async_write(c.socket, out, tuple_awaitable);
        }
        c.deadline = no_deadline;
        co_return !ec;
    }
};

namespace {
std::string bind_message(const std::string& host, std::uint16_t port, const std::error_code& code) {
    std::string address = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "cannot listen on " + address + ":" + std::to_string(port) + ": " + code.message();
}
}  // namespace

BindError::BindError(std::string host, std::uint16_t port, std::error_code code, Part part)
    : std::runtime_error(bind_message(host, port, code)),
      host_(std::move(host)),
      port_(port),
      code_(code),
      part_(part) {}

Server::Server(App& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() {
    try {
        stop();
    } catch (...) {
    }
}

std::uint16_t Server::port() const noexcept {
    return impl_->port;
}

void Server::start() {
    auto& s = *impl_;
    if (s.running) throw std::logic_error("server already started");
    if (!s.pool) s.pool = std::make_unique<rt::LoopPool>(s.opt.threads);
    {
        std::lock_guard lock(s.conn_mutex);
        s.started = s.lifespan_done = s.forced = false;
        s.start_error = nullptr;
    }
    s.stopping = false;
    auto& loop0 = s.pool->context(0);
    s.acceptor = std::make_unique<tcp::acceptor>(loop0);
    {
        // Failures name the address and the part of it to change, not the library's call site.
        using Part = BindError::Part;
        tcp::resolver resolver(loop0);
        beast::error_code ec;
        auto results = resolver.resolve(s.opt.host, std::to_string(s.opt.port), tcp::resolver::passive, ec);
        if (ec || results.empty())
            throw BindError(s.opt.host, s.opt.port, ec ? ec : asio::error::host_not_found, Part::host);
        tcp::endpoint ep = results.begin()->endpoint();
        s.acceptor->open(ep.protocol(), ec);
        if (!ec) s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) s.acceptor->bind(ep, ec);
        if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) s.port = s.acceptor->local_endpoint(ec).port();
        if (ec) {
            beast::error_code ignored;
            s.acceptor->close(ignored);
            Part part = ec == asio::error::address_in_use || ec == asio::error::access_denied ? Part::port
                        : ec == boost::system::errc::address_not_available                    ? Part::host
                                                                                              : Part::unknown;
            throw BindError(s.opt.host, s.opt.port, ec, part);
        }
    }

    s.has_lifespan = static_cast<bool>(s.app.lifespan());
    if (s.has_lifespan) {
        s.stop_timer = std::make_unique<asio::steady_timer>(loop0, asio::steady_timer::time_point::max());
        asio::co_spawn(asio::any_io_executor(rt::fresh_executor(loop0.get_executor())), s.run_lifespan(),
                       [&s](std::exception_ptr e) {
                           bool serving;
                           {
                               std::lock_guard lock(s.conn_mutex);
                               serving = s.started;
                           }
                           if (!serving) {
                               s.set(s.started, e ? e
                                                  : std::make_exception_ptr(std::runtime_error(
                                                        "the lifespan hook returned without serving")));
                               s.set(s.lifespan_done);
                               return;
                           }
                           if (e) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& ex) {
                                   std::fprintf(stderr, "%s: error in lifespan shutdown: %s\n",
                                                std::string(framework_name).c_str(), ex.what());
                               } catch (...) {
                               }
                           }
                           s.set(s.lifespan_done);
                       });
    } else {
        s.set(s.started);
        s.set(s.lifespan_done);
    }
    s.watches.clear();
    for (std::size_t i = 0; i < s.pool->size(); ++i) {
        auto w = std::make_shared<Watch>(s.pool->context(i));
        asio::co_spawn(s.pool->context(i), sweep(w, s.sweep_interval()), asio::detached);
        s.watches.push_back(std::move(w));
    }
    s.pool->start();
    std::exception_ptr error;
    if (!s.wait([&s] { return s.started; }))
        error = std::make_exception_ptr(std::runtime_error("stopped by a signal while starting"));
    else
        error = s.start_error;
    if (error) {
        s.pool->stop();
        s.pool->join();
        std::rethrow_exception(error);
    }
    // Only what is not an ordinary error gets past the loop's own handling: say that accepting has ended.
    asio::co_spawn(loop0, s.accept_loop(), [&s](std::exception_ptr e) {
        if (e && !s.stopping) s.report("stopped accepting connections after an unexpected error");
    });
    s.running = true;
}

void Server::stop() {
    auto& s = *impl_;
    if (!s.running) return;
    s.running = false;
    s.stopping = true;
    asio::post(s.pool->context(0), [&s] {
        beast::error_code ec;
        s.acceptor->close(ec);
    });
    auto close_connections = [&s](bool only_idle) {
        std::lock_guard lock(s.conn_mutex);
        for (const auto& c : s.connections)
            asio::post(c->socket.get_executor(), [c, only_idle] {
                if (!only_idle || c->idle) c->close();
            });
    };
    close_connections(true);
    {
        std::unique_lock lock(s.conn_mutex);
        auto done = [&s] { return s.connections.empty() || s.forced; };
        if (!s.conn_cv.wait_for(lock, s.opt.shutdown_timeout, done)) {
            lock.unlock();
            close_connections(false);
            lock.lock();
            s.conn_cv.wait_for(lock, std::chrono::seconds(5), done);
        }
    }
    for (const auto& w : s.watches)
        asio::post(w->loop, [w] {
            w->stopped = true;
            w->timer.cancel();
        });
    if (s.has_lifespan) asio::post(s.pool->context(0), [&s] { s.stop_timer->cancel(); });
    s.wait([&s] { return s.lifespan_done; });
    s.pool->stop();
    s.pool->join();
    // After a forced stop the connections' tasks never ran to their end: let them go with the loops'
    // queues when the pool is restarted or destroyed.
    std::lock_guard lock(s.conn_mutex);
    s.connections.clear();
}

void Server::run(std::function<void(Server&)> on_started) {
    auto& s = *impl_;
    if (!s.pool) s.pool = std::make_unique<rt::LoopPool>(s.opt.threads);
    // The signals are taken before serving starts, so an early Ctrl-C also stops cleanly; a second one
    // stops the loops at once and ends the waits of the clean stop.
    rt::StopSignals signals(
        *s.pool, [&s](int) { s.set(s.stop_requested); }, [&s] { s.set(s.forced); });
    start();
    if (on_started) on_started(*this);
    s.wait([&s] { return s.stop_requested; });
    stop();
}

}  // namespace taloran::web
