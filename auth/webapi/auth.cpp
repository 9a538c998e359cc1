#include "auth/webapi/auth.hpp"

#include "auth/engine/policyengine.hpp"
#include "auth/entity_table/t_auth_rule.hpp"
#include "auth/meta_config.hpp"
#include "auth/services/policysvc.hpp"
#include "core/config/app_config.hpp"
#include "core/exception/service_exception.hpp"
#include "core/schemas/response.hpp"
#include "core/services/data_service.hpp"
#include "core/tools/tenantgate.hpp"
#include "platform/model/reflect.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/web/exceptions.hpp"
#include "platform/web/security.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace taloran_auth {

namespace web = taloran::web;
namespace json = boost::json;
namespace model = taloran::model;
using taloran_core::AppConfig;
using taloran_core::AsyncSession;
using taloran_core::AuthError;
using taloran_core::DataService;
using taloran_core::QueryService;
using taloran_core::ResponseUtil;
using taloran_core::TenantManager;

namespace {

using Session = web::Depends<&AuthRouter::get_async_session>;
using CurrentUser = web::Depends<&AuthService::get_current_user>;

// Whether a stored policy row has `username`'s user subject as its subject (a role binding or a
// permission of its own).
web::awaitable<bool> has_stored_binding(AsyncSession& db, const std::string& username) {
    PermissionEngine holder;  // loaded: the rule table's schema is the one of the "Auth" database
    const taloran::sql::Model& rules = AuthRule::table();
    taloran::sql::Select bound = taloran::sql::select(rules);
    bound.where(rules->c("v0") == taloran::sql::Value(PermissionService::user_subject(username))).limit(1);
    taloran::sql::Result found = co_await db.execute(std::move(bound));
    co_return found.first_record().has_value();
}

web::awaitable<json::value> auth_register(web::Json<AuthUserRegister> register_model, Session db) {
    // An open route has no logged-in user; the data services read the context, so it comes first.
    TenantManager::set({.username = "用户注册", .tenant_id = AppConfig.get_default_tenant_id()});
    AuthUserRegister& body = *register_model;
    body.password = co_await AuthService::hash_password_off_loop(std::move(body.password));
    const taloran::sql::Model& users = AuthUser::table();
    // Arguments as named values: g++ 12 may destroy a temporary in an awaited call twice.
    std::optional<taloran::sql::Expr> same_name = users->c("username") == body.username;
    auto existing = co_await QueryService::query_columns_first(*db, users, std::move(same_name));
    // The stored policies bind the default administrator names to the administrator roles whether or not
    // such an account exists yet, so whoever chose one of those names would be an administrator. Only the
    // start-up check makes those accounts; here they are taken, whatever the database holds.
    const std::vector<std::string> reserved = AppConfig.has("auth.default_admin_users")
                                                  ? AppConfig.auth().default_admin_users()
                                                  : std::vector<std::string>{};
    // So is a name that any stored policy row binds (one an earlier configuration made an administrator,
    // say): a new account must not inherit what was granted before it existed. Asked for every name, so
    // the time taken does not tell which of the reasons refused it.
    const bool bound = co_await has_stored_binding(*db, body.username);
    if (existing || bound || std::find(reserved.begin(), reserved.end(), body.username) != reserved.end())
        throw AuthError(
            {.message = "注册失败！", .errors = "用户名'" + body.username + "'已被占用", .status_code = 400});
    taloran_core::CreateModel create_model(body);
    AuthUserResponse user =
        co_await DataService::create<AuthUserResponse>(*db, users, std::move(create_model));
    co_return ResponseUtil::success(
        {.data = model::to_json(user), .message = "用户 " + user.username + " 注册成功"});
}

web::awaitable<json::value> auth_login(web::Json<AuthLogin> login_model, Session db) {
    AuthToken token = co_await AuthService::login(*db, std::move(*login_model));
    co_return ResponseUtil::success({.data = model::to_json(token), .message = "登录成功"});
}

// The form's credentials with the limits of the JSON login: a password of any length would otherwise be
// verified (hashed) in full.
AuthLogin login_of_form(const web::OAuth2PasswordRequestForm& form) {
    try {
        return model::model_validate<AuthLogin>(
            json::object{{"username", form.username}, {"password", form.password}});
    } catch (const model::ValidationError& e) {
        std::vector<model::ErrorRecord> errors = e.errors();
        for (auto& r : errors) r.loc.insert(r.loc.begin(), std::string("body"));
        throw web::RequestValidationError(std::move(errors));
    }
}

web::awaitable<AuthToken> auth_token(web::Form<web::OAuth2PasswordRequestForm> form_data, Session db) {
    AuthLogin login = login_of_form(*form_data);
    co_return co_await AuthService::login(*db, std::move(login));
}

web::awaitable<AuthToken> auth_refresh(web::Json<taloran_core::TokenRefreshModel> refresh_model, Session db) {
    co_return co_await AuthService::refresh(*db, refresh_model->refresh_token);
}

web::awaitable<json::value> auth_logout() {
    co_await AuthService::logout();
    co_return ResponseUtil::success({.message = "用户退出成功"});
}

web::awaitable<json::value> auth_me_password(web::Json<AuthPassword> password_model, Session db,
                                             CurrentUser current_user) {
    co_await AuthService::modify_password(*db, std::move(*password_model), *current_user);
    co_return ResponseUtil::success({.message = "修改密码成功"});
}

std::shared_ptr<AuthRouter> build_controller() {
    const taloran_core::MetaConfigSetting& config = MetaConfig();
    auto router = std::make_shared<AuthRouter>(
        AuthRouterOptions{.db_config_name = config.EngineName,
                          .prefix = "/" + config.RouterPath,
                          .tags = config.RouterTags.value_or(std::vector<std::string>{})});
    router->post("/register", {.auth = false, .summary = "注册用户"}, auth_register);
    router->post("/login", {.auth = false, .summary = "用户登录 - json"}, auth_login);
    router->post("/token", {.auth = false, .summary = "用户登录 - OAuth2PasswordRequestForm"}, auth_token);
    router->post("/refresh", {.auth = false, .summary = "刷新Token"}, auth_refresh);
    router->post("/logout", {.summary = "用户退出"}, auth_logout);
    router->patch("/password", {.summary = "修改密码"}, auth_me_password);
    return router;
}

}  // namespace

const std::shared_ptr<AuthRouter>& Auth_ControllerPtr() {
    static const std::shared_ptr<AuthRouter> router = build_controller();
    return router;
}

AuthRouter& Auth_Controller() {
    return *Auth_ControllerPtr();
}

TALORAN_MODULE("taloran_auth.webapi.auth", [](taloran::rt::Module& m) {
    taloran::rt::import_module("taloran_auth.auth.guardroute");
    taloran::rt::import_module("taloran_auth.meta_config");
    m.define<AuthRouter, web::APIRouter>("Auth_Controller", Auth_ControllerPtr());
});

}  // namespace taloran_auth
