// The sample catalogue: a schema "sample" that a new user can generate from at once.
//
// Three related tables (customers, their orders, the order lines), covering every column type the
// converters know, a primary key, a unique column, an index, foreign keys with update and delete rules
// and both directions of each relationship; a view of order totals; and rows the generator must leave
// out (an inactive column, an inactive constraint, an inactive table). Written to the workspace folders
// "frontend/src/views" and "backend".
#pragma once

#include "core/services/sessionhub.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace taloran_meta {

inline constexpr const char* kSampleSchema = "sample";

// Creates the catalogue's tables where they are missing (on the session's engine) and adds the
// sample schema through `db`, committing it. Refuses with ValidError, writing nothing, when the
// catalogue already holds a schema named "sample".
boost::asio::awaitable<void> seed_sample_catalog(taloran_core::AsyncSession& db);

}  // namespace taloran_meta
