/*
 * Defines the package's user and revoked-token table models and the field rules that the request
 * bodies validate against. Each table is built once in a function-local static and declared in the
 * registry of the package's MetaConfig. The same user-name check serves both the register body and
 * valid_username. The module initialiser imports meta_config first, then defines both tables,
 * which declares them at import.
 */
#include "auth/entity_table/t_auth_user.hpp"

#include "auth/entity_table/t_auth_token.hpp"
#include "auth/meta_config.hpp"
#include "platform/runtime/modules.hpp"

#include <boost/json/value.hpp>

#include <string>

namespace taloran_auth {

namespace sql = taloran::sql;
namespace model = taloran::model;
namespace json = boost::json;

namespace {

// The schema comes from MetaConfig's SchemaTable, or is empty when that has none. Calling this
// builds MetaConfig if it does not exist yet.
sql::TableOptions options_in_package(std::string comment) {
    return {.schema = MetaConfig().SchemaTable.value_or(""), .comment = std::move(comment)};
}

// Compares by ASCII range, so the locale plays no part and any byte of a non-ASCII character
// fails.
bool username_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '@' || c == '-';
}

}  // namespace

bool valid_username(std::string_view username) noexcept {
    // Length counts bytes: "ab" fails (2 < 3) and a 33-character name fails (33 > 32) before any
    // character is checked.
    if (username.size() < kUsernameMin || username.size() > kUsernameMax) return false;
    for (char c : username)
        if (!username_char(c)) return false;
    return true;
}

const sql::Model& AuthUser::table() {
    // Initialised once, even under concurrent first calls, and kept for the process. The username
    // column is sized by kUsernameMax, so the column and the body rule agree.
    static const sql::Model model = MetaConfig().RegistryModel.declare(
        sql::TableModel(std::string(tablename), options_in_package("用户"))
            .add_column(
                {.name = "id", .type = sql::types::BigInteger(), .primary_key = true, .autoincrement = true})
            .add_column({.name = "username",
                         .type = sql::types::String(static_cast<int>(kUsernameMax)),
                         .nullable = false,
                         .unique = true,
                         .comment = "用户名"})
            .add_column(
                {.name = "name", .type = sql::types::String(static_cast<int>(kNameMax)), .comment = "显示名"})
            .add_column({.name = "password",
                         .type = sql::types::String(255),
                         .nullable = false,
                         .comment = "密码哈希"})
            .add_column(
                {.name = "tenant_id", .type = sql::types::BigInteger(), .index = true, .comment = "租户"})
            .add_column(
                {.name = "is_active", .type = sql::types::Boolean(), .nullable = false, .default_ = true})
            .add_column({.name = "token_version",
                         .type = sql::types::Integer(),
                         .nullable = false,
                         .default_ = 0,
                         .comment = "令牌版本: 修改密码时加一"})
            .add_column({.name = "create_by", .type = sql::types::String(64)})
            .add_column({.name = "create_at", .type = sql::types::DateTime()})
            .add_column({.name = "update_by", .type = sql::types::String(64)})
            .add_column({.name = "update_at", .type = sql::types::DateTime()}));
    return model;
}

const sql::Model& AuthRevokedToken::table() {
    // token_id is unique and non-null, so a second insert of the same id fails at the database.
    static const sql::Model model = MetaConfig().RegistryModel.declare(
        sql::TableModel(std::string(tablename), options_in_package("已注销的令牌"))
            .add_column(
                {.name = "id", .type = sql::types::BigInteger(), .primary_key = true, .autoincrement = true})
            .add_column(
                {.name = "token_id", .type = sql::types::String(64), .nullable = false, .unique = true})
            .add_column({.name = "username", .type = sql::types::String(static_cast<int>(kUsernameMax))})
            .add_column(
                {.name = "expires_at", .type = sql::types::BigInteger(), .nullable = false, .index = true}));
    return model;
}

model::FieldRules AuthUserRegister::model_fields() {
    return {{"username",
             {.min_length = kUsernameMin,
              .max_length = kUsernameMax,
              .description = "3 到 32 个字母、数字或 _.@-",
              .validator =
                  [](json::value v) {
                      // Applies the character rule on top of the length bounds and returns the
                      // value unchanged when it passes.
                      if (!valid_username(v.as_string()))
                          throw model::ValueError("用户名只能包含字母、数字和 _.@-");
                      return v;
                  }}},
            {"name", {.max_length = kNameMax}},
            {"password", {.min_length = kPasswordMin, .max_length = kPasswordMax}}};
}

// Login has no character rule, only non-empty bounded lengths, so a malformed name reaches the
// lookup and fails there like an unknown one.
model::FieldRules AuthLogin::model_fields() {
    return {{"username", {.min_length = 1, .max_length = kUsernameMax}},
            {"password", {.min_length = 1, .max_length = kPasswordMax}}};
}

// The old password only needs to be non-empty; only the new one must meet kPasswordMin.
model::FieldRules AuthPassword::model_fields() {
    return {{"old_password", {.min_length = 1, .max_length = kPasswordMax}},
            {"new_password", {.min_length = kPasswordMin, .max_length = kPasswordMax}}};
}

// meta_config is imported first because both tables are declared in its registry.
TALORAN_MODULE("taloran_auth.entity_table.t_auth_user", [](taloran::rt::Module& m) {
    taloran::rt::import_module("taloran_auth.meta_config");
    m.define("AuthUser", std::make_shared<sql::Model>(AuthUser::table()));
    m.define("AuthRevokedToken", std::make_shared<sql::Model>(AuthRevokedToken::table()));
});

}  // namespace taloran_auth
