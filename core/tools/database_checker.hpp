// `DatabaseChecker`: brings a data source in line with a model registry's metadata at start-up.
//
//     auto [metadata, message] = co_await
//     DatabaseChecker::metadata_to_database(MetaConfig.Registry->metadata, "Auth"); if (!message.empty())
//     logging.info(message);
//
// It creates the schemas (where the database has them) and tables that are missing, in foreign-key
// order, in one transaction, and reports what it did in the message (empty when nothing was missing).
// It never drops or alters anything that exists: a column that an existing table lacks is only named
// in the message. The metadata comes back as it was given.
#pragma once

#include "platform/sql/schema.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

namespace taloran_core {

class DatabaseChecker {
  public:
    static boost::asio::awaitable<std::pair<taloran::sql::MetaData, std::string>> metadata_to_database(
        taloran::sql::MetaData metadata, std::string engine_name);
};

}  // namespace taloran_core
