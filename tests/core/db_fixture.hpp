// Shared helpers of the database tests of the core package: a private temporary folder, a
// configuration whose data sources point into it, and running coroutines to completion.
#pragma once

#include "core/config/app_config.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace taloran_core::testing {

namespace asio = boost::asio;

// A folder of its own per test, removed at the end (tests run in parallel processes).
class TempDir {
  public:
    TempDir() {
        static std::atomic<int> n{0};
        path_ = std::filesystem::temp_directory_path() /
                fmt::format("taloran-core-{}-{}", ::getpid(), n.fetch_add(1));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string sqlite_url(std::string_view file) const { return "sqlite:///" + (path_ / file).string(); }

  private:
    std::filesystem::path path_;
};

// The PostgreSQL server for the tests labelled "postgres", or nullopt.
inline std::optional<std::string> pg_url() {
    const char* url = std::getenv("TALORAN_TEST_PG_URL");
    if (!url || !*url) return std::nullopt;
    return std::string(url);
}

// A process-unique name (schemas on the shared PostgreSQL server, data-source names).
inline std::string unique_name(std::string_view prefix) {
    static std::atomic<int> n{0};
    return fmt::format("{}_{}_{}", prefix, ::getpid(), n.fetch_add(1));
}

// Runs a coroutine on a private loop and gives its result or error.
template <typename T>
T run(asio::awaitable<T> aw) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr ep;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        ep = e;
        if (!e) out.emplace(std::move(v));
    });
    io.run();
    if (ep) std::rethrow_exception(ep);
    return std::move(*out);
}

inline void run(asio::awaitable<void> aw) {
    asio::io_context io;
    std::exception_ptr ep;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { ep = e; });
    io.run();
    if (ep) std::rethrow_exception(ep);
}

}  // namespace taloran_core::testing
