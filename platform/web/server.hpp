// Serving an App over HTTP/1.1 on N event-loop threads.
//
//     web::Server server(app, {.host = "127.0.0.1", .port = 0, .threads = 4});
//     server.start();                 // binds, runs the lifespan's start-up, accepts
//     std::uint16_t port = server.port();
//     ...
//     server.stop();                  // graceful: finishes in-flight requests, runs the lifespan's shutdown
//
// Every request runs as its own task with a fresh context (context variables of one request are never seen
// by another). Keep-alive, header and body limits (431 and 413), a read timeout against slow clients, and 400
// for malformed requests.
#pragma once

#include "platform/web/app.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace taloran::web {

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8000;  // 0: an ephemeral port, see Server::port()
    unsigned threads = 0;       // 0: one per core
    std::size_t header_limit = 16 * 1024;
    std::size_t body_limit = 1024 * 1024;
    std::chrono::milliseconds read_timeout{30'000};      // to receive one whole request
    std::chrono::milliseconds idle_timeout{60'000};      // between requests on a kept-alive connection
    std::chrono::milliseconds shutdown_timeout{10'000};  // for in-flight requests to finish at stop
};

// The server could not take its address: `part()` says which part of it to change (a host that does not
// resolve or is not this machine's; a port that is taken or needs privileges), `code()` why.
class BindError : public std::runtime_error {
  public:
    enum class Part { host, port, unknown };
    BindError(std::string host, std::uint16_t port, std::error_code code, Part part);
    const std::string& host() const noexcept { return host_; }
    std::uint16_t port() const noexcept { return port_; }
    const std::error_code& code() const noexcept { return code_; }
    Part part() const noexcept { return part_; }

  private:
    std::string host_;
    std::uint16_t port_;
    std::error_code code_;
    Part part_;
};

class Server {
  public:
    Server(App& app, ServerOptions options = {});
    ~Server();  // stops if still running
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds, runs the lifespan's start-up and starts accepting. Throws BindError when the address cannot be
    // taken (before the start-up runs), or the start-up's error.
    void start();
    std::uint16_t port() const noexcept;
    // Stops accepting, closes idle connections, lets in-flight requests finish (up to shutdown_timeout), runs
    // the lifespan's shutdown and joins the loop threads. Idempotent; call from any thread but a loop thread.
    void stop();
    // start(), then `on_started` (if any), then serve until SIGINT or SIGTERM, then stop(). A second signal
    // during the stop ends it at once: requests in flight are cut off and the lifespan's shutdown is skipped.
    void run(std::function<void(Server&)> on_started = {});

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace taloran::web
