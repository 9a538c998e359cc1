// JSON Web Tokens signed with HMAC-SHA256, as the authentication service issues and checks them.
//
//     std::string jwt = encode_hs256(claims, secret);
//     json::object claims = decode_hs256(jwt, secret, now);   // TokenError when anything is off
//
// Decoding is strict: three base64url parts without padding, a header whose "alg" is exactly "HS256"
// (the algorithm is pinned: "none", "HS512", "RS256" and the rest are refused whatever the signature
// says), no "crit" header, a signature compared in constant time, a payload object whose "exp" lies in
// the future, whose "iat" (required) and "nbf" (when given) do not lie in the future. Times are whole
// seconds since the epoch.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace taloran_auth {

// Why a token was refused; the text is for logs, never for the client.
class TokenError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string encode_hs256(const boost::json::object& claims, std::string_view secret);
boost::json::object decode_hs256(std::string_view token, std::string_view secret, std::int64_t now);

// The raw HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

std::string base64url_encode(std::string_view bytes);
// Refuses padding, characters outside the alphabet and impossible lengths (TokenError).
std::string base64url_decode(std::string_view text);

// `bytes` random bytes as lower-case hex (for token identifiers).
std::string random_token_id(std::size_t bytes = 16);

}  // namespace taloran_auth
