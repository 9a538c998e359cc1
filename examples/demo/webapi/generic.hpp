// The demo's generic data routes ("/api/generic/{schema_path}/{entity_path}") and the catalogue they
// stand on: the data source "Meta" describes the demo's own tables under the schema path "demo", with
// the notes under the entity path "notes".
#pragma once

#include <boost/asio/awaitable.hpp>

namespace taloran_demo {

// Outside production: creates the catalogue's tables in "Meta" where missing and adds the rows the
// demo's catalogue lacks (its schema, its notes table), as the user "系统初始化". Rows that exist are
// left as they are, so a path changed in the catalogue stays changed. In production the catalogue is
// taken as it is. Run before the generic metadata service's initialize.
boost::asio::awaitable<void> fill_demo_catalogue();

}  // namespace taloran_demo
