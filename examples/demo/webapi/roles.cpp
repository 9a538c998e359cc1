// Administration of the demo, for the default administrator roles only: "POST /api/roles" gives a user
// a role through the permission service, "PUT /api/users/{username}/tenant" moves a user to a tenant.
// Both work on the "Auth" data source, where the users live.
#include "examples/demo/webapi/roles.hpp"

#include "auth/auth/guardroute.hpp"
#include "auth/engine/policyengine.hpp"
#include "auth/entity_table/t_auth_user.hpp"
#include "auth/services/auth_service.hpp"
#include "auth/services/policysvc.hpp"
#include "core/config/app_config.hpp"
#include "core/exception/service_exception.hpp"
#include "core/schemas/response.hpp"
#include "platform/runtime/modules.hpp"

#include <boost/describe/class.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace taloran_demo {

namespace web = taloran::web;
namespace sql = taloran::sql;
namespace json = boost::json;
namespace model = taloran::model;
using taloran_auth::AuthRouter;
using taloran_auth::AuthUser;
using taloran_auth::PermissionService;
using taloran_core::AppConfig;
using taloran_core::ResponseUtil;
using taloran_core::ValidError;

struct RoleGrant {
    std::string username;
    std::string role;
    static model::FieldRules model_fields() {
        return {{"username", {.min_length = 1}}, {"role", {.min_length = 1}}};
    }
};
BOOST_DESCRIBE_STRUCT(RoleGrant, (), (username, role))

struct TenantMove {
    std::int64_t tenant_id = 0;
    static model::FieldRules model_fields() { return {{"tenant_id", {.ge = 1}}}; }
};
BOOST_DESCRIBE_STRUCT(TenantMove, (), (tenant_id))

namespace {

using Session = web::Depends<&AuthRouter::get_async_session>;

// The roles a user may be given: those the routes declared and the default administrator roles.
std::vector<std::string> known_roles() {
    std::vector<std::string> roles;
    for (const auto& [role, objects] : AuthRouter::permission_rules) roles.push_back(role);
    for (auto& role : AppConfig.auth().default_admin_roles())
        if (std::find(roles.begin(), roles.end(), role) == roles.end()) roles.push_back(std::move(role));
    return roles;
}

// A user of any tenant: administration crosses tenants, so this read goes around the tenant guard.
web::awaitable<sql::Record> find_user(taloran_core::AsyncSession& db, const std::string& username) {
    const sql::Model& users = AuthUser::table();
    sql::Select stmt = sql::select(users);
    stmt.where(users->c("username") == username).limit(1);
    sql::Result found = co_await db.execute(std::move(stmt));
    auto user = found.first_record();
    if (!user) throw ValidError({.message = "用户不存在", .fields = "username", .status_code = 404});
    co_return std::move(*user);
}

web::awaitable<json::value> grant_role(web::Json<RoleGrant> body, Session db) {
    auto roles = known_roles();
    if (std::find(roles.begin(), roles.end(), body->role) == roles.end())
        throw ValidError({.message = "角色不存在", .fields = "role", .errors = body->role});
    co_await find_user(*db, body->username);
    PermissionService::AddRoleForUser grant{.user = body->username, .role = body->role};
    co_await PermissionService().add_role_for_user(std::move(grant));
    co_return ResponseUtil::success({.data = json::object{{"username", body->username}, {"role", body->role}},
                                     .message = "已授予角色 " + body->role});
}

web::awaitable<json::value> move_user(web::Path<"username"> username, web::Json<TenantMove> body,
                                      Session db) {
    sql::Record user = co_await find_user(*db, *username);
    // Moving a user between tenants is a write that crosses tenants, so it goes around the tenant guard
    // on purpose; only administrators reach it.
    user.set("tenant_id", body->tenant_id);
    // Committed before this process forgets the user: a request of the user meanwhile would otherwise
    // read the old tenant again and keep it.
    co_await (*db).commit();
    taloran_auth::AuthService::forget_user(*username);
    co_return ResponseUtil::success(
        {.data = json::object{{"username", *username}, {"tenant_id", body->tenant_id}},
         .message = "已调整租户"});
}

std::string admin_role() {
    auto roles = AppConfig.auth().default_admin_roles();
    return roles.empty() ? "admin" : roles.front();
}

}  // namespace

web::awaitable<void> prepare_policy_table() {
    if (AppConfig.environment().is_prod()) co_return;
    taloran_auth::PermissionEngine engine;
    if (!co_await engine._check_table_exists()) co_await engine.adapter()->create_table();
}

web::awaitable<void> seed_roles() {
    PermissionService perms;
    for (const auto& [role, objects] : AuthRouter::permission_rules)
        for (const auto& [obj, acts] : objects)
            for (const auto& act : acts) {
                PermissionService::AddPermission row{.role = role, .obj = obj, .act = act};
                co_await perms.add_permission(std::move(row));
            }
    PermissionService::AddRoleForRole editor_reads{.parent_role = "editor", .child_role = "viewer"};
    co_await perms.add_role_for_role(std::move(editor_reads));
    for (const auto& role : AppConfig.auth().default_admin_roles()) {
        PermissionService::AddRoleForRole admin_edits{.parent_role = role, .child_role = "editor"};
        co_await perms.add_role_for_role(std::move(admin_edits));
    }
    for (const auto& user : AppConfig.auth().default_admin_users())
        for (const auto& role : AppConfig.auth().default_admin_roles()) {
            PermissionService::AddRoleForUser binding{.user = user, .role = role};
            co_await perms.add_role_for_user(std::move(binding));
        }
}

TALORAN_MODULE("taloran_demo.webapi.roles", [](taloran::rt::Module& m) {
    auto router = std::make_shared<AuthRouter>(
        taloran_auth::AuthRouterOptions{.db_config_name = "Auth", .prefix = "/api", .tags = {"管理"}});
    const std::string role = admin_role();
    router->post("/roles", {.auth_role = role, .summary = "授予用户角色"}, grant_role);
    router->put("/users/{username}/tenant", {.auth_role = role, .summary = "调整用户租户"}, move_user);
    m.define<AuthRouter, web::APIRouter>("admin_router", router);
});

}  // namespace taloran_demo
