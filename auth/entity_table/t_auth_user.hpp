// The user records of the authentication package: the table model `AuthUser` and the request and answer
// bodies of the authentication endpoints.
//
//     auto row = co_await QueryService::query_columns_first(db, AuthUser::table(),
//                                                           AuthUser::table()->c("username") == name);
//     AuthUserResponse user = co_await DataService::create<AuthUserResponse>(db, AuthUser::table(), body);
//
// `AuthUser` (table "t_auth_user", in the package's schema where the database has schemas): a unique
// user name, a display name, the Argon2id hash of the password (column "password"; the submitted text is
// never stored), the tenant, an active flag, the token version (raised when the password changes, so
// every token issued before is refused) and the audit columns the tenant guard stamps.
//
// Bodies validate their lengths when they are read from a request: a user name of 3 to 32 characters of
// letters, digits and "_.@-", a display name of at most 64 characters, a new password of 8 to 128.
// `AuthUserResponse`, the only user shape that leaves the server, carries no password or hash.
#pragma once

#include "platform/model/reflect.hpp"
#include "platform/sql/schema.hpp"

#include <boost/describe/class.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taloran_auth {

inline constexpr std::size_t kUsernameMin = 3;
inline constexpr std::size_t kUsernameMax = 32;
inline constexpr std::size_t kNameMax = 64;
inline constexpr std::size_t kPasswordMin = 8;
// Long enough for any passphrase, short enough that hashing a body is never the expensive part.
inline constexpr std::size_t kPasswordMax = 128;

class AuthUser {
  public:
    static constexpr std::string_view tablename = "t_auth_user";
    // The process-wide table model, declared in the package's registry on first use (which builds the
    // package's `MetaConfig`, so the configuration must be loaded).
    static const taloran::sql::Model& table();
};

// Body of "/register". `password` is replaced by its hash before the record is written.
struct AuthUserRegister {
    std::string username;
    std::optional<std::string> name;
    std::string password;
    static taloran::model::FieldRules model_fields();
};
BOOST_DESCRIBE_STRUCT(AuthUserRegister, (), (username, name, password))

// Body of "/login"; built from the form at "/token".
struct AuthLogin {
    std::string username;
    std::string password;
    static taloran::model::FieldRules model_fields();
};
BOOST_DESCRIBE_STRUCT(AuthLogin, (), (username, password))

// Body of "/password".
struct AuthPassword {
    std::string old_password;
    std::string new_password;
    static taloran::model::FieldRules model_fields();
};
BOOST_DESCRIBE_STRUCT(AuthPassword, (), (old_password, new_password))

// A user as answers show it, and the current user of a request.
struct AuthUserResponse {
    std::int64_t id = 0;
    std::string username;
    std::optional<std::string> name;
    std::optional<std::int64_t> tenant_id;
    bool is_active = true;
};
BOOST_DESCRIBE_STRUCT(AuthUserResponse, (), (id, username, name, tenant_id, is_active))

// Whether `username` is a user name a registration may choose (the rule the register body applies).
bool valid_username(std::string_view username) noexcept;

}  // namespace taloran_auth
