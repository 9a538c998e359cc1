// Start-up checks that act only outside production (`environment.is_prod` false): the schema of each
// metadata configuration brought in line with its data source, and the default administrator accounts.
//
//     auto [metadata, message] = co_await check_metadata_to_database(MetaConfig.Registry->metadata, "Auth");
//     co_await check_admin_user();
//
// In production neither check opens a session: the schema check answers at once with the metadata it
// was given and PROD_MESSAGE, the account check returns without a line. The flag is read at every call.
// Neither check touches the authentication package unless it runs past that test.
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

// Outside production, creates each account of `auth.default_admin_users` that the data source "Auth"
// lacks (display name = user name, password = the hash of `auth.default_admin_password`), in list order,
// in one session as the user "系统初始化" of the default tenant; existing accounts are only reported.
// Debug lines: "正在检查默认账户...", then "<name padded to the longest configured name> 已存在" or
// "创建 - <name>". With no initial password configured (missing or empty) no account is created: each
// missing one is reported in a warning that names the setting. Errors roll the session back and reach
// the caller.
boost::asio::awaitable<void> check_admin_user();

}  // namespace taloran_app
