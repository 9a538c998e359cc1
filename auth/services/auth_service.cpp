#include "auth/services/auth_service.hpp"

#include "auth/entity_table/t_auth_token.hpp"
#include "auth/meta_config.hpp"
#include "auth/services/token_codec.hpp"
#include "core/config/app_config.hpp"
#include "core/exception/service_exception.hpp"
#include "core/logger/logging_.hpp"
#include "core/tools/tenantgate.hpp"
#include "platform/runtime/context.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/session.hpp"
#include "platform/web/exceptions.hpp"

#include <sodium.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace taloran_auth {

namespace asio = boost::asio;
namespace json = boost::json;
namespace sql = taloran::sql;
namespace web = taloran::web;
namespace rt = taloran::rt;
using taloran_core::AppConfig;
using taloran_core::AsyncSessionService;
using taloran_core::AuthError;
using taloran_core::logging;
using taloran_core::TenantManager;

const std::string kTokenUrl = "/" + std::string(kAuthRouterPath) + "/token";
web::OAuth2PasswordBearer oauth2_scheme({.tokenUrl = kTokenUrl});

namespace {

using Clock = std::chrono::steady_clock;

// ---- passwords ----

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

// Hashing holds 64 MiB for a tenth of a second: two threads bound both the memory and the time taken
// from the event loops, which never run a hash themselves (`hash_password` is synchronous by contract;
// a loop awaits `hash_password_off_loop`).
asio::thread_pool& hash_pool() {
    static auto* pool = new asio::thread_pool(2);
    return *pool;
}

// Runs `f` on the hash pool and resumes the awaiting coroutine on its own executor with the result (or
// the error).
template <class F>
auto offload(F f) {
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        [](auto handler, F fn) {
            asio::post(hash_pool(), [fn = std::move(fn), handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                R value{};
                try {
                    value = fn();
                } catch (...) {
                    error = std::current_exception();
                }
                auto ex = asio::get_associated_executor(handler);
                asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                    std::move(handler)(error, std::move(value));
                });
            });
        },
        asio::use_awaitable, std::move(f));
}

// A hash that no password is known for: an unknown user name costs one verification too.
const std::string& dummy_hash() {
    static const std::string hash = AuthService::hash_password(random_token_id(24));
    return hash;
}

// ---- tokens ----

struct TokenClaims {
    std::string username;
    std::string type;
    std::string jti;
    std::string sid;
    std::int64_t version = 0;
    std::int64_t expires_at = 0;
};

// The claims of the request's access token, shared with the verified-token cache that holds them.
const rt::ContextVar<std::shared_ptr<const TokenClaims>> current_token("auth_token");

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

TokenClaims claims_of(const json::object& claims) {
    TokenClaims c;
    auto text = [&](std::string_view name) {
        auto it = claims.find(name);
        if (it == claims.end() || !it->value().is_string())
            throw TokenError("claim " + std::string(name) + " missing");
        return std::string(it->value().get_string());
    };
    c.username = text("sub");
    c.type = text("typ");
    c.jti = text("jti");
    c.sid = text("sid");
    auto ver = claims.find("ver");
    if (ver == claims.end() || !ver->value().is_int64()) throw TokenError("claim ver missing");
    c.version = ver->value().get_int64();
    const json::value& exp = claims.at("exp");  // a number: the decoder checked it
    c.expires_at = exp.is_int64() ? exp.get_int64() : static_cast<std::int64_t>(exp.to_number<double>());
    return c;
}

// What checking a token needs of the configuration, read once per loaded configuration and per event
// loop: the secret's prepared key with the tokens verified under it, and the refresh interval. A load
// replaces the whole configuration snapshot, so the snapshot's identity says whether anything here may
// have changed; on a change all of it, the verified tokens included, is built again.
class TokenState {
  public:
    // The state for the configuration as it is now.
    static TokenState& current() {
        thread_local std::unique_ptr<TokenState> state;
        Snapshot now(AppConfig.auth());
        if (!state || !state->snapshot_.same(now)) state = std::make_unique<TokenState>(std::move(now));
        return *state;
    }

    explicit TokenState(taloran_core::AuthSettings settings)
        : snapshot_(std::move(settings)),
          tokens_(snapshot_.jwt_secret()),
          refresh_(read_refresh_interval()) {}

    // The claims of a valid token; TokenError otherwise.
    std::shared_ptr<const TokenClaims> verify(std::string_view token) {
        return tokens_.verify(token, now_seconds(), [](const json::object& claims) {
            return std::make_shared<const TokenClaims>(claims_of(claims));
        });
    }
    Clock::duration refresh_interval() const noexcept { return refresh_; }

  private:
    struct Snapshot : taloran_core::AuthSettings {
        explicit Snapshot(AuthSettings s) : AuthSettings(std::move(s)) {}
        bool same(const Snapshot& other) const noexcept { return snapshot_ == other.snapshot_; }
    };
    static Clock::duration read_refresh_interval() {
        std::int64_t s = AppConfig.has("auth.token_state_refresh_seconds")
                             ? AppConfig.get_int("auth.token_state_refresh_seconds")
                             : 2;
        return std::chrono::seconds(std::max<std::int64_t>(0, s));
    }

    Snapshot snapshot_;  // held, so its identity cannot be taken by a later one
    VerifiedTokens<std::shared_ptr<const TokenClaims>> tokens_;
    Clock::duration refresh_;
};

[[noreturn]] void unauthorized(std::string_view why) {
    // The reason stays in the log; the client learns only that its token is not accepted.
    logging.debug("令牌被拒绝: {}", why);
    web::Headers h;
    h.set("www-authenticate", "Bearer");
    throw web::HTTPException(401, "无效或过期的认证令牌", std::move(h));
}

// ---- users and revocations: the in-memory view ----

struct CachedUser {
    AuthUserResponse user;
    std::int64_t token_version = 0;
    Clock::time_point loaded;
};

CachedUser cached_from(const sql::Record& row) {
    CachedUser c;
    c.user = sql::from_record<AuthUserResponse>(row);
    c.token_version = row.get("token_version").as_int();
    c.loaded = Clock::now();
    return c;
}

struct View {
    std::shared_mutex mutex;
    std::unordered_map<std::string, CachedUser> users;
    std::unordered_map<std::string, std::int64_t> revoked;  // token or login id -> expiry
    std::int64_t last_row = 0;
    bool loaded = false;
    Clock::time_point synced;
    Clock::time_point purged;
    std::atomic<bool> syncing{false};
};

constexpr std::int64_t kLookBack = 256;
constexpr Clock::duration kPurgeInterval = std::chrono::minutes(10);

View& view() {
    static auto* v = new View;
    return *v;
}

// Far more users than any one process serves at once; past it the cache starts again.
constexpr std::size_t kMaxCachedUsers = 100000;

Clock::duration refresh_interval() {
    return TokenState::current().refresh_interval();
}

void remember_user(const CachedUser& c) {
    View& v = view();
    std::unique_lock lock(v.mutex);
    if (v.users.size() >= kMaxCachedUsers) v.users.clear();
    v.users[c.user.username] = c;
}

void revoke_locally(const std::string& id, std::int64_t expires_at) {
    View& v = view();
    std::unique_lock lock(v.mutex);
    v.revoked[id] = expires_at;
}

bool is_revoked(const TokenClaims& c) {
    View& v = view();
    std::shared_lock lock(v.mutex);
    return v.revoked.contains(c.jti) || v.revoked.contains(c.sid);
}

bool is_revoked_id(const std::string& id) {
    View& v = view();
    std::shared_lock lock(v.mutex);
    return v.revoked.contains(id);
}

// A refresh of a login that was under way as the login ended issues its pair a little later: on a
// process whose view did not have the end yet (at most a refresh interval old), or whose write waited
// for the database. The end outlasts those tokens by this much and that interval.
constexpr std::int64_t kLateRefreshSeconds = 60;

// How long the end of the login of `claims` must hold: until every token of that login has expired. A
// login gets tokens up to the moment it ends and none afterwards (but for a late refresh), so the longer
// of the two lifetimes from now covers them all; the presented token's own expiry counts too, for a
// token issued while the configuration gave longer lives.
std::int64_t login_end_expiry(const TokenClaims& claims) {
    const auto auth = AppConfig.auth();
    const std::int64_t life =
        std::max(auth.access_token_expire_minutes(), auth.refresh_token_expire_minutes()) * 60;
    const std::int64_t late =
        std::chrono::duration_cast<std::chrono::seconds>(refresh_interval()).count() + kLateRefreshSeconds;
    return std::max(now_seconds() + life + late, claims.expires_at);
}

sql::Record login_end_row(const TokenClaims& claims, std::int64_t expires_at) {
    sql::Record row(AuthRevokedToken::table());
    row.set("token_id", claims.sid);
    row.set("username", claims.username);
    row.set("expires_at", expires_at);
    return row;
}

// Commits the end of the login of `claims` through `db`. When another request stored the same end a
// moment ago, its row stays unless it ends sooner than this one (a row of an earlier configuration's
// shorter lives): then it is replaced by a new row, which other processes read as new.
asio::awaitable<void> store_login_end(taloran_core::AsyncSession& db, const TokenClaims& claims,
                                      std::int64_t expires_at) {
    for (const bool replace : {false, true}) {
        if (replace) {
            const sql::Model& table = AuthRevokedToken::table();
            sql::Delete shorter = sql::delete_(table);
            shorter.where(sql::and_(table->c("token_id") == sql::Value(claims.sid),
                                    table->c("expires_at") < sql::Value(expires_at)));
            co_await db.execute(std::move(shorter));
        }
        db.add(login_end_row(claims, expires_at));
        bool stored = true;
        try {
            co_await db.commit();
        } catch (const sql::IntegrityError&) {
            stored = false;
        }
        if (stored) co_return;
        co_await db.rollback();
    }
    // The row that stays ends no sooner than this one would have.
}

// Ends the login of `claims` through `db`, committed at once: the request that detected the reuse
// fails afterwards, and its failure must not take the end back with it. Stored before this process
// applies it: when the write fails (a busy database) nothing has changed, and the same request sent
// again finds the reuse again and ends the login then.
asio::awaitable<void> end_login(taloran_core::AsyncSession& db, const TokenClaims& claims) {
    const std::int64_t expires_at = login_end_expiry(claims);
    co_await db.rollback();  // whatever a refused insert of the spent token left
    co_await store_login_end(db, claims, expires_at);
    revoke_locally(claims.sid, expires_at);
    logging.warning("刷新令牌被重复使用，已结束用户 {} 的本次登录", claims.username);
}

enum class Known { fresh, revoked, stale };

// The check of a verified token against the in-memory view, under one shared lock and without
// suspending, when both the revocations and the token's user are fresh enough: `fresh` with the user,
// or `revoked`. `stale` when either must be read first (what `sync_revocations` and `user_state` do).
Known known_user(const TokenClaims& c, Clock::duration refresh, std::optional<CachedUser>& user) {
    View& v = view();
    const Clock::time_point now = Clock::now();
    std::shared_lock lock(v.mutex);
    if (!v.loaded || now - v.synced >= refresh) return Known::stale;
    if (v.revoked.contains(c.jti) || v.revoked.contains(c.sid)) return Known::revoked;
    auto it = v.users.find(c.username);
    if (it == v.users.end() || now - it->second.loaded >= refresh) return Known::stale;
    user = it->second;
    return Known::fresh;
}

sql::Select user_by_name(std::string_view username) {
    const sql::Model& users = AuthUser::table();
    sql::Select s = sql::select(users);
    s.where(users->c("username") == sql::Value(username));
    s.limit(1);
    return s;
}

const std::string& engine_name() {
    return MetaConfig().EngineName;
}

// Reads the revocations written since the last look (all live ones the first time). Every request
// that finds the view older than the refresh interval starts a read unless one is under way; before the
// first read has succeeded, every request reads, so a process never accepts a token revoked before it
// started.
asio::awaitable<void> sync_revocations() {
    View& v = view();
    bool first;
    std::int64_t after;
    {
        std::shared_lock lock(v.mutex);
        first = !v.loaded;
        if (!first && Clock::now() - v.synced < refresh_interval()) co_return;
        after = v.last_row;
    }
    if (!first && v.syncing.exchange(true)) co_return;
    struct Reset {
        View& v;
        bool owns;
        ~Reset() {
            if (owns) v.syncing = false;
        }
    } reset{v, !first};

    const sql::Model& table = AuthRevokedToken::table();
    std::int64_t now = now_seconds();
    std::vector<sql::Record> rows;
    // Rows of expired tokens go now and then; any process may do it.
    bool purge = !first && Clock::now() - v.purged > kPurgeInterval;
    try {
        co_await AsyncSessionService().get_session(
            engine_name(), [&](taloran_core::AsyncSession& db) -> asio::awaitable<void> {
                if (purge) {
                    sql::Delete expired = sql::delete_(table);
                    expired.where(table->c("expires_at") <= sql::Value(now));
                    co_await db.execute(std::move(expired));
                }
                // Ids are handed out before commit, so a row may become visible after a higher one: every
                // look reaches back a little below the highest id seen (rows read twice change nothing).
                sql::Select s = sql::select(table);
                s.where(sql::and_(table->c("id") > sql::Value(after - kLookBack),
                                  table->c("expires_at") > sql::Value(now)));
                s.order_by(table->c("id"));
                sql::Result r = co_await db.execute(s);
                rows = r.records();
            });
    } catch (const std::exception& e) {
        if (first) throw;
        logging.warning("读取已注销令牌失败，沿用内存中的记录: {}", e.what());
        co_return;
    }
    std::unique_lock lock(v.mutex);
    for (auto& row : rows) {
        v.revoked[row.get("token_id").as_text()] = row.get("expires_at").as_int();
        v.last_row = std::max(v.last_row, row.get("id").as_int());
    }
    std::erase_if(v.revoked, [now](const auto& item) { return item.second <= now; });
    v.loaded = true;
    v.synced = Clock::now();
    if (purge || first) v.purged = v.synced;
}

// The user of a verified token, from the view when it is fresh enough, else from the database.
asio::awaitable<std::optional<CachedUser>> user_state(const std::string& username) {
    {
        View& v = view();
        std::shared_lock lock(v.mutex);
        auto it = v.users.find(username);
        if (it != v.users.end() && Clock::now() - it->second.loaded < refresh_interval())
            co_return it->second;
    }
    std::optional<CachedUser> found;
    co_await AsyncSessionService().get_session(
        engine_name(), [&](taloran_core::AsyncSession& db) -> asio::awaitable<void> {
            sql::Result r = co_await db.execute(user_by_name(username));
            if (auto row = r.first_record()) found = cached_from(*row);
        });
    if (found) remember_user(*found);
    co_return found;
}

// A pair for `u` in the login `sid` (the login's id, kept by every refresh of it).
AuthToken issue_pair(const CachedUser& u, const std::string& sid) {
    const auto auth = AppConfig.auth();
    const std::int64_t now = now_seconds();
    const std::int64_t access_life = auth.access_token_expire_minutes() * 60;
    const std::int64_t refresh_life = auth.refresh_token_expire_minutes() * 60;
    json::value tenant = u.user.tenant_id ? json::value(*u.user.tenant_id) : json::value(nullptr);
    json::object access{{"sub", u.user.username},
                        {"tid", tenant},
                        {"typ", "access"},
                        {"iat", now},
                        {"exp", now + access_life},
                        {"jti", random_token_id()},
                        {"sid", sid},
                        {"ver", u.token_version}};
    json::object refresh{{"sub", u.user.username},    {"typ", "refresh"},         {"iat", now},
                         {"exp", now + refresh_life}, {"jti", random_token_id()}, {"sid", sid},
                         {"ver", u.token_version}};
    const std::string secret = auth.jwt_secret();
    return AuthToken{.access_token = encode_hs256(access, secret),
                     .refresh_token = encode_hs256(refresh, secret),
                     .token_type = "bearer",
                     .expires_in = access_life};
}

[[noreturn]] void login_failed() {
    throw AuthError({.message = "登录失败！", .errors = "用户名或密码错误"});
}

[[noreturn]] void refresh_failed() {
    throw AuthError({.message = "刷新令牌失败！", .errors = "刷新令牌无效或已过期"});
}

}  // namespace

std::string AuthService::hash_password(std::string_view password) {
    ensure_sodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("password hashing failed (out of memory)");
    return std::string(out);
}

asio::awaitable<std::string> AuthService::hash_password_off_loop(std::string password) {
    auto hash = [password = std::move(password)] { return hash_password(password); };
    co_return co_await offload(std::move(hash));
}

bool AuthService::verify_password(std::string_view password, std::string_view hash) noexcept {
    if (sodium_init() < 0) return false;
    std::string encoded(hash);  // libsodium wants a terminated string
    return crypto_pwhash_str_verify(encoded.c_str(), password.data(), password.size()) == 0;
}

asio::awaitable<AuthToken> AuthService::login(taloran_core::AsyncSession& db, AuthLogin auth_login) {
    sql::Result r = co_await db.execute(user_by_name(auth_login.username));
    std::optional<sql::Record> row = r.first_record();
    std::optional<std::string> hash;
    if (row) hash = row->get("password").as_text();
    // Named, not a temporary in the awaited expression: g++ 12 would destroy that twice.
    auto check = [password = std::move(auth_login.password), hash = std::move(hash)] {
        return verify_password(password, hash ? *hash : dummy_hash()) && hash.has_value();
    };
    bool matches = co_await offload(std::move(check));
    if (!row || !matches || !row->get("is_active").as_bool()) login_failed();
    CachedUser user = cached_from(*row);
    remember_user(user);
    co_return issue_pair(user, random_token_id());
}

asio::awaitable<AuthToken> AuthService::refresh(taloran_core::AsyncSession& db, std::string refresh_token) {
    TokenClaims claims;
    try {
        // Checked in full, not remembered: a refresh token is spent by its one use.
        TokenTimes times;
        claims = claims_of(
            decode_hs256(refresh_token, HS256Key(AppConfig.auth().jwt_secret()), now_seconds(), times));
    } catch (const TokenError& e) {
        logging.debug("刷新令牌被拒绝: {}", e.what());
        refresh_failed();
    }
    if (claims.type != "refresh") refresh_failed();
    co_await sync_revocations();
    if (is_revoked_id(claims.sid)) refresh_failed();
    // A spent refresh token presented again was copied: whoever holds the login's newer tokens may be
    // the thief, so the whole login ends.
    if (is_revoked_id(claims.jti)) {
        co_await end_login(db, claims);
        refresh_failed();
    }

    sql::Result r = co_await db.execute(user_by_name(claims.username));
    std::optional<sql::Record> row = r.first_record();
    if (!row) refresh_failed();
    CachedUser user = cached_from(*row);
    remember_user(user);
    if (!user.user.is_active || user.token_version != claims.version) refresh_failed();

    // Spend the token: the row's unique id lets only one of two concurrent refreshes with it succeed,
    // on this process or another; the other is a second use, and ends the login.
    sql::Record spent(AuthRevokedToken::table());
    spent.set("token_id", claims.jti);
    spent.set("username", claims.username);
    spent.set("expires_at", claims.expires_at);
    db.add(spent);
    bool taken = false;
    try {
        co_await db.flush();
    } catch (const sql::IntegrityError&) {
        taken = true;
    }
    if (taken) {
        co_await end_login(db, claims);
        refresh_failed();
    }
    // Committed before this process counts the token as spent: when the commit fails, the token is
    // still unspent everywhere, so the client's retry is a refresh, not a reuse that ends its login.
    co_await db.commit();
    revoke_locally(claims.jti, claims.expires_at);
    co_return issue_pair(user, claims.sid);
}

asio::awaitable<void> AuthService::logout() {
    std::optional<std::shared_ptr<const TokenClaims>> token = current_token.get();
    if (!token || !*token) unauthorized("logout without an authenticated request");
    const TokenClaims& claims = **token;
    const std::int64_t expires_at = login_end_expiry(claims);
    // Stored before this process applies it, so an answer that the login ended outlives a restart, and a
    // write that fails (a busy database) leaves the token working for the same request sent again.
    auto store = [&](taloran_core::AsyncSession& db) -> asio::awaitable<void> {
        co_await store_login_end(db, claims, expires_at);
    };
    co_await AsyncSessionService().get_session(engine_name(), store);
    revoke_locally(claims.sid, expires_at);
}

asio::awaitable<void> AuthService::modify_password(taloran_core::AsyncSession& db,
                                                   AuthPassword password_model,
                                                   AuthUserResponse current_user) {
    sql::Result r = co_await db.execute(user_by_name(current_user.username));
    std::optional<sql::Record> row = r.first_record();
    if (!row) throw AuthError({.message = "修改密码失败！", .errors = "用户不存在"});
    std::string old_hash = row->get("password").as_text();
    auto check = [password = std::move(password_model.old_password), old_hash] {
        return verify_password(password, old_hash);
    };
    bool matches = co_await offload(std::move(check));
    if (!matches) throw AuthError({.message = "修改密码失败！", .errors = "原密码错误", .status_code = 400});
    std::string new_hash = co_await hash_password_off_loop(std::move(password_model.new_password));
    row->set("password", new_hash);
    row->set("token_version", row->get("token_version").as_int() + 1);
    TenantManager::set_field_with_user_and_tenant(*row);
    co_await db.flush();
    remember_user(cached_from(*row));
}

asio::awaitable<AuthUserResponse> AuthService::get_current_user(web::Depends<&oauth2_scheme> token) {
    std::shared_ptr<const TokenClaims> claims;
    Clock::duration refresh;
    try {
        TokenState& state = TokenState::current();  // this loop's: used before the first suspension only
        claims = state.verify(*token);
        refresh = state.refresh_interval();
    } catch (const TokenError& e) {
        unauthorized(e.what());
    }
    if (claims->type != "access") unauthorized("not an access token");
    std::optional<CachedUser> user;
    switch (known_user(*claims, refresh, user)) {
        case Known::revoked:
            unauthorized("revoked");
        case Known::fresh:
            break;
        case Known::stale:
            co_await sync_revocations();
            if (is_revoked(*claims)) unauthorized("revoked");
            user = co_await user_state(claims->username);
            break;
    }
    if (!user) unauthorized("no such user");
    if (!user->user.is_active) unauthorized("user inactive");
    if (user->token_version != claims->version) unauthorized("issued before the password changed");
    TenantManager::set_from_token({.username = user->user.username, .tenant_id = user->user.tenant_id});
    current_token.set(std::move(claims));
    co_return std::move(user->user);
}

PermissionService AuthService::get_permission() {
    return PermissionService();
}

void AuthService::forget_user(const std::string& username) {
    View& v = view();
    std::unique_lock lock(v.mutex);
    v.users.erase(username);
}

void AuthService::_forget_state_for_testing() {
    View& v = view();
    std::unique_lock lock(v.mutex);
    v.users.clear();
    v.revoked.clear();
    v.last_row = 0;
    v.loaded = false;
}

TALORAN_MODULE("taloran_auth.services.auth_service", [](rt::Module& m) {
    rt::import_module("taloran_auth.entity_table.t_auth_user");
    rt::import_module("taloran_core.tools.tenantgate");
    m.define("AuthService", std::make_shared<AuthService>());
});

}  // namespace taloran_auth
