// The reference for the load script: the least a Beast server can do for the same requests. N threads
// share one acceptor, every connection is kept alive, and every request gets the "/hello" message.
//
//     bench_bare_responder PORT THREADS
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
const std::string hello = R"({"message":"hello"})";

asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buffer, req, tuple);
        if (ec) break;
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.keep_alive(req.keep_alive());
        res.body() = hello;
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, tuple);
        if (wec || !res.keep_alive()) break;
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& loops) {
    for (std::size_t next = 0;; ++next) {
        auto& loop = *loops[next % loops.size()];
        auto [ec, socket] = co_await acceptor.async_accept(loop, tuple);
        if (ec) co_return;
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(loop, session(std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: bench_bare_responder PORT THREADS\n", stderr);
        return 2;
    }
    unsigned short port = static_cast<unsigned short>(std::stoi(argv[1]));
    unsigned threads = static_cast<unsigned>(std::stoi(argv[2]));
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (unsigned i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    tcp::acceptor acceptor(*loops[0], {asio::ip::make_address("127.0.0.1"), port});
    asio::signal_set signals(*loops[0], SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) {
        for (auto& l : loops) l->stop();
    });
    asio::co_spawn(*loops[0], listen(acceptor, loops), asio::detached);
    std::vector<std::thread> pool;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& l : loops) guards.push_back(asio::make_work_guard(*l));
    for (auto& l : loops) pool.emplace_back([&l] { l->run(); });
    for (auto& t : pool) t.join();
    return 0;
}
