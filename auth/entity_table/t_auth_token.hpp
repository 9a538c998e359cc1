// `AuthRevokedToken`: the tokens that stopped working before their expiry (logout, refresh rotation),
// one row per token or token pair, kept until the token would have expired anyway.
//
// Columns: id (increasing, so other processes can read what is new since their last look), token_id
// (the token's "jti", or the pair's "sid"; unique, so two processes rotating one refresh token at the
// same moment cannot both succeed), username, expires_at (seconds since the epoch).
#pragma once

#include "platform/sql/schema.hpp"

#include <string_view>

namespace taloran_auth {

class AuthRevokedToken {
  public:
    static constexpr std::string_view tablename = "t_auth_revoked_token";
    // Declared in the package's registry on first use.
    static const taloran::sql::Model& table();
};

}  // namespace taloran_auth
