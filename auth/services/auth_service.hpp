// `AuthService`: passwords, tokens and the current user of a request (module
// `taloran_auth.services.auth_service`).
//
//     std::string hash = AuthService::hash_password("s3cret-pass");            // Argon2id, encoded
//     std::string same = co_await AuthService::hash_password_off_loop("s3cret-pass");  // from a loop
//     AuthToken t = co_await AuthService::login(db, AuthLogin{"ann", "s3cret-pass"});
//     AuthToken u = co_await AuthService::refresh(db, t.refresh_token);       // t.refresh_token is spent
//     router.get("/me", {}, [](web::Depends<&AuthService::get_current_user> me) -> ... );
//
// Passwords: Argon2id through libsodium with its interactive limits; the encoded hash string (algorithm,
// parameters, salt, hash) is what the user table stores. Login, registration and password change hash
// and verify on a small pool of their own, so the event loops keep serving meanwhile and at most two
// hashes hold memory at once.
// A failed login gives the same error for an unknown name, an inactive user and a wrong password, and
// takes about the same time: an unknown name is verified against a dummy hash.
//
// Tokens: JWT, HS256 with `auth.jwt_secret`; an access token lives `auth.access_token_expire_minutes`, a
// refresh token `auth.refresh_token_expire_minutes`. Every token of one login carries the login's id
// ("sid"), kept by each refresh; each token has its own id ("jti") and carries the user's token version
// ("ver").
//   - refresh: the used refresh token is revoked (its "jti"), a new pair of the same login is issued;
//     a spent refresh token presented again ends the whole login (its "sid"): one of the two holders
//     copied it;
//   - logout: every token of the calling request's login is revoked (its "sid");
//   - password change: the user's token version goes up, so every earlier token is refused.
// Revocations are rows of `AuthRevokedToken` in the "Auth" data source, so they survive a restart and hold
// for every process on that database. A row is committed before the process applies it and before any
// answer says that the token or login ended; when the write fails (a busy database: 503) nothing has
// changed, and the same request sent again completes it. The end of a login lasts until every token of
// it has expired: the longer of the two lifetimes from the moment it ended (and a little more, for a
// refresh of it still under way then). Checking a request reads an in-memory view instead: a change made
// by this process enters it at once; rows written by other processes, and changes to a user's active
// flag or token version made elsewhere, are read again every `auth.token_state_refresh_seconds` seconds
// (default 2; 0 reads them on every request).
//
// `get_current_user` (a dependency): the Bearer token of the request must be an HS256 access token with a
// valid signature, "exp" in the future and "iat" not, not revoked, of an active user at the user's current
// token version. It puts the user's name and tenant into the request context
// (`TenantManager::set_from_token`) and answers the user. Anything else is the framework's 401 with
// "WWW-Authenticate: Bearer"; why a token was refused goes to the debug log, never to the client.
#pragma once

#include "auth/entity_table/t_auth_user.hpp"
#include "auth/services/policysvc.hpp"
#include "core/services/sessionhub.hpp"
#include "platform/web/security.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace taloran_auth {

// The token object of "/login", "/token" and "/refresh".
struct AuthToken {
    std::string access_token;
    std::string refresh_token;
    std::string token_type = "bearer";
    std::int64_t expires_in = 0;  // seconds the access token lives
};
BOOST_DESCRIBE_STRUCT(AuthToken, (), (access_token, refresh_token, token_type, expires_in))

// Where the OAuth2 password flow gets its token: "/" + the package's router path + "/token".
extern const std::string kTokenUrl;

// The Bearer token of a request; routes that depend on it state the OAuth2 password scheme in the
// OpenAPI document, so "Authorize" on the documentation page logs in against `kTokenUrl`.
extern taloran::web::OAuth2PasswordBearer oauth2_scheme;

class AuthService {
  public:
    template <class T>
    using awaitable = boost::asio::awaitable<T>;

    // The Argon2id hash of `password` (interactive limits), as libsodium encodes it. Blocks the calling
    // thread for the length of one hash.
    static std::string hash_password(std::string_view password);
    // The same hash, made on the pool that login and password change verify on: the awaiting event loop
    // goes on serving meanwhile.
    static awaitable<std::string> hash_password_off_loop(std::string password);
    // Whether `password` matches the encoded hash; false for a hash that is not one.
    static bool verify_password(std::string_view password, std::string_view hash) noexcept;

    // The token pair of an active user whose password matches; AuthError 401 otherwise.
    static awaitable<AuthToken> login(taloran_core::AsyncSession& db, AuthLogin auth_login);
    // A new pair of the same login for a valid, unspent refresh token of an active user; the token is
    // spent (its revocation is committed through `db`). AuthError 401 otherwise; for a spent token, after
    // its whole login was ended (committed through `db`; when that write fails, its error and no 401).
    static awaitable<AuthToken> refresh(taloran_core::AsyncSession& db, std::string refresh_token);
    // Revokes every token of the calling request's login (after `get_current_user` ran for the
    // request); writes through a session of its own, and changes nothing when that write fails.
    static awaitable<void> logout();
    // Replaces the password of `current_user` after checking the old one (AuthError 400 when it does
    // not match) and raises the user's token version, so every token issued before is refused.
    static awaitable<void> modify_password(taloran_core::AsyncSession& db, AuthPassword password_model,
                                           AuthUserResponse current_user);

    // The dependency that resolves the logged-in user of a request (see above).
    static awaitable<AuthUserResponse> get_current_user(taloran::web::Depends<&oauth2_scheme> token);
    // The permission object the router's checks ask: the permission service.
    static PermissionService get_permission();

    // Forgets what this process remembers of `username`, so that its next request reads the user's
    // row again: call it once a change to the row (tenant, active flag) is committed. Other processes
    // see the change within `auth.token_state_refresh_seconds`.
    static void forget_user(const std::string& username);

    // Test support: forget the in-memory view of users and revocations (as a restarted process would).
    static void _forget_state_for_testing();
};

}  // namespace taloran_auth
