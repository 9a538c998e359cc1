// The demo's roles: "viewer" may read notes, "editor" inherits "viewer" and may write them, and the
// default administrator roles inherit "editor".
#pragma once

#include <boost/asio/awaitable.hpp>

namespace taloran_demo {

// Outside production, creates the policy table of "Auth" when it is missing, so that a first start on an
// empty database can load the (empty) stored policy; in production a missing table stays an error, as
// every other missing table does. Run before the permission service's initialize.
boost::asio::awaitable<void> prepare_policy_table();

// Makes sure the stored policy holds the demo's roles: the rows the routes declared, the inheritance
// above and the default administrators' roles. Each row is added only when missing, so roles given
// to users since (POST /api/roles) survive a restart. Run after the permission service's initialize.
boost::asio::awaitable<void> seed_roles();

}  // namespace taloran_demo
