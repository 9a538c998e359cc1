// Shared helpers of the database tests of the core package: a private temporary folder, a
// configuration whose data sources point into it, and running coroutines to completion.
#pragma once

#include "core/config/app_config.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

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

using taloran_tests::TempDir;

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

using taloran_tests::run;

}  // namespace taloran_core::testing
