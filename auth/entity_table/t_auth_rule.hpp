// `AuthRule`: the table of the access-control policy, one row per policy row or role link.
//
//     sql::Model rules = AuthRule::table();   // t_auth_rule: id, ptype, v0 .. v5
//     rules->name();                          // "t_auth_rule"
//     rules->schema();                        // "auth" as declared; "" once the policy holder found
//                                             // that the "Auth" database has no schemas
//
// The model is one object for the whole process: a change of its schema is seen by every user,
// the policy storage adapter included. Rows are written and read only by that adapter; nothing else
// needs the columns.
#pragma once

#include "platform/sql/schema.hpp"

#include <string_view>

namespace taloran_auth {

class AuthRule {
  public:
    static constexpr std::string_view tablename = "t_auth_rule";
    // Where the table lives on a database with schemas.
    static constexpr std::string_view declared_schema = "auth";

    // The process-wide table model, made on first use.
    static const taloran::sql::Model& table();
};

}  // namespace taloran_auth
