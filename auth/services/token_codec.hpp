// JSON Web Tokens signed with HMAC-SHA256, as the authentication service issues and checks them.
//
//     std::string jwt = encode_hs256(claims, secret);
//     json::object claims = decode_hs256(jwt, secret, now);   // TokenError when anything is off
//
//     VerifiedTokens<Claims> tokens(secret);                   // per thread, for checking many requests
//     const Claims& c = tokens.verify(jwt, now, [](const json::object& claims) { return Claims(claims); });
//
// Decoding is strict: three base64url parts without padding, a header whose "alg" is exactly "HS256"
// (the algorithm is pinned: "none", "HS512", "RS256" and the rest are refused whatever the signature
// says), no "crit" header, a signature compared in constant time, a payload object whose "exp" lies in
// the future, whose "iat" (required) and "nbf" (when given) do not lie in the future. Times are whole
// seconds since the epoch.
#pragma once

#include <sodium/crypto_auth_hmacsha256.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace taloran_auth {

// Why a token was refused; the text is for logs, never for the client.
class TokenError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An HMAC-SHA256 key whose key schedule is computed once: each MAC then costs the hashing of its data
// only, and allocates nothing.
class HS256Key {
  public:
    explicit HS256Key(std::string_view secret);
    HS256Key(const HS256Key&) = default;
    HS256Key& operator=(const HS256Key&) = default;
    ~HS256Key();  // wipes the key schedule
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac(std::string_view data) const;

  private:
    crypto_auth_hmacsha256_state keyed_;
};

// The times of a token's claims that decide, at each moment, whether it is valid.
struct TokenTimes {
    std::int64_t expires_at = 0;             // "exp"
    std::int64_t issued_at = 0;              // "iat"
    std::optional<std::int64_t> not_before;  // "nbf"
};

// TokenError unless a token with these times is valid at `now`.
void check_token_times(const TokenTimes& times, std::int64_t now);

std::string encode_hs256(const boost::json::object& claims, std::string_view secret);
boost::json::object decode_hs256(std::string_view token, std::string_view secret, std::int64_t now);
// The same with a prepared key; the claims' storage comes from `storage` (a monotonic resource on the
// caller's stack, say), and `times` receives the times checked.
boost::json::object decode_hs256(std::string_view token, const HS256Key& key, std::int64_t now,
                                 TokenTimes& times, boost::json::storage_ptr storage = {});

// The raw HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

std::string base64url_encode(std::string_view bytes);
// Refuses padding, characters outside the alphabet and impossible lengths (TokenError).
std::string base64url_decode(std::string_view text);

// `bytes` random bytes as lower-case hex (for token identifiers).
std::string random_token_id(std::size_t bytes = 16);

// The tokens accepted lately under one secret, with what was made of their claims: a token presented
// again skips the signature check and the parse of its claims, never the check of its times against
// the clock. Entries are keyed by the whole token text, so a token altered in any byte (or forged) is
// another key and is verified in full; only tokens that passed the full check are remembered, and
// what `extract` refused (TokenError) is not. The cache belongs to its secret: a new secret is a new
// VerifiedTokens, empty. Bounded by `capacity` entries (when full it starts again). Not thread-safe:
// keep one per thread.
template <class T>
class VerifiedTokens {
  public:
    explicit VerifiedTokens(std::string_view secret, std::size_t capacity = 1024)
        : key_(secret), capacity_(capacity) {}

    // What `extract(claims)` made of `token`'s claims when it was first verified; TokenError when the
    // token is not valid at `now`. The reference lives until the next call.
    template <class F>
    const T& verify(std::string_view token, std::int64_t now, F&& extract) {
        if (auto it = entries_.find(token); it != entries_.end()) {
            check_token_times(it->second.times, now);
            return it->second.value;
        }
        TokenTimes times;
        T value = [&] {
            // The claims live only as long as `extract` reads them: their storage is this frame's.
            unsigned char buffer[2048];
            boost::json::monotonic_resource scratch(buffer, sizeof buffer);
            boost::json::object claims = decode_hs256(token, key_, now, times, &scratch);
            return std::invoke(std::forward<F>(extract), std::as_const(claims));
        }();
        if (entries_.size() >= capacity_) entries_.clear();
        auto it = entries_.emplace(std::string(token), Entry{times, std::move(value)}).first;
        return it->second.value;
    }

    std::size_t size() const noexcept { return entries_.size(); }

  private:
    struct Entry {
        TokenTimes times;
        T value;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    HS256Key key_;
    std::size_t capacity_;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

}  // namespace taloran_auth
