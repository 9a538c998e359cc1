// Start-up checks that act only outside production (`environment.is_prod` false): the schema of each
// metadata configuration brought in line with its data source, and the default administrator accounts.
//
//     auto [metadata, message] = co_await check_metadata_to_database(MetaConfig.Registry->metadata, "Auth");
//
// In production neither check opens a session: the schema check answers at once with the metadata it
// was given and PROD_MESSAGE. The flag is read at every call.
#pragma once

#include "platform/sql/schema.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace taloran_app {

// The message of the schema check in production.
inline constexpr std::string_view PROD_MESSAGE = "发布模式，不检查数据库";

// Outside production, what DatabaseChecker::metadata_to_database answers for the two arguments,
// unchanged (missing schemas and tables created; the message says what was done). Errors of the
// synchroniser reach the caller.
boost::asio::awaitable<std::pair<taloran::sql::MetaData, std::string>> check_metadata_to_database(
    taloran::sql::MetaData source_metadata, std::string engine_name);

}  // namespace taloran_app
