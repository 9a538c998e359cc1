/*
 * Implements the permission service by wrapping user and role names in their subjects and passing
 * rows to the shared enforcer. `initialize` seeds through the same add methods that callers use,
 * so the seeded rows are shaped exactly like later additions. Both grouping adds go through
 * `_add_grouping_policy`, which only orders the two subjects into a row. Both checks either return
 * true or throw.
 */
#include "auth/services/policysvc.hpp"

#include "core/config/app_config.hpp"
#include "core/exception/service_exception.hpp"
#include "core/logger/logging_.hpp"
#include "platform/runtime/modules.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace taloran_auth {

namespace asio = boost::asio;
using taloran_core::AppConfig;
using taloran_core::logging;
using taloran_core::PermError;

// Members initialise in declaration order, and `engine` precedes `_enforcer` in the class, so the
// reference is taken from a holder that is already constructed.
PermissionService::PermissionService() : engine(), _enforcer(engine.get_async_enforcer()) {}

asio::awaitable<void> PermissionService::initialize(PermissionRules permission_rules) const {
    // Awaited before any row is loaded or written, so both branches find the rule table in place.
    co_await engine.check_table();

    if (!AppConfig.auth().rebuild_auth_rule()) {
        logging.debug("正在载入规则...");
        co_await _enforcer.load_policy();
    } else {
        logging.debug("正在初始化规则...");

        logging.debug("角色权限: role - obj - act  ");
        std::vector<std::string> roles;
        for (const auto& [role, objects] : permission_rules) {
            // A role is recorded before its objects are walked, so a role with no objects or
            // actions is still linked under every administrator role; the find keeps each role
            // once.
            if (std::find(roles.begin(), roles.end(), role) == roles.end()) roles.push_back(role);
            for (const auto& [obj, acts] : objects)
                for (const auto& act : acts) {
                    // Example: {"editor": {"note": ["read", "write"]}} adds (role::editor, note,
                    // read), then (role::editor, note, write).
                    AddPermission row{.role = role, .obj = obj, .act = act};
                    co_await add_permission(std::move(row));
                }
        }

        logging.debug("角色继承: admin_role  <- role  ");
        // Example: administrator roles ["admin"] and table roles editor and viewer give the
        // grouping rows (role::admin, role::editor) and (role::admin, role::viewer).
        for (const auto& admin_role : AppConfig.auth().default_admin_roles())
            for (const auto& role : roles) {
                AddRoleForRole link{.parent_role = admin_role, .child_role = role};
                co_await add_role_for_role(std::move(link));
            }

        logging.debug("用户授权: admin_user  <- admin_role  ");
        for (const auto& admin_user : AppConfig.auth().default_admin_users())
            for (const auto& admin_role : AppConfig.auth().default_admin_roles()) {
                AddRoleForUser binding{.user = admin_user, .role = admin_role};
                co_await add_role_for_user(std::move(binding));
            }

        co_await save_policy();
    }

    // Both counts come from the enforcer's in-memory policy, whichever branch filled it.
    logging.debug("policy : " + std::to_string(_enforcer.get_policy().size()));
    logging.debug("grouping_policy : " + std::to_string(_enforcer.get_grouping_policy().size()));
}

asio::awaitable<bool> PermissionService::has_role(NameArg user, NameArg role) const {
    // Example: has_role("alice", "admin") asks whether "role::admin" is among the implicit roles
    // of "user::alice".
    std::string role_obj = role_subject(role);
    std::string user_obj = user_subject(user);
    std::vector<std::string> roles = co_await _enforcer.get_implicit_roles_for_user(user_obj);
    if (std::find(roles.begin(), roles.end(), role_obj) != roles.end()) co_return true;
    // A refusal is always a throw, so the awaitable never yields false.
    throw PermError(
        {.message = "非法访问，没有角色授权", .errors = "拒绝 " + user.text() + " - " + role.text() + " "});
}

bool PermissionService::has_permission(const NameArg& user, std::string_view obj,
                                       std::string_view act) const {
    // Only the user is prefixed, for example (user::alice, note, read); the object and action must
    // match the stored rows exactly.
    bool result = _enforcer.enforce(user_subject(user), obj, act);
    if (result) return true;
    throw PermError(
        {.message = "非法访问，没有权限授权",
         .errors = "拒绝 -> " + user.text() + " - " + std::string(obj) + " - " + std::string(act)});
}

asio::awaitable<void> PermissionService::add_permission(AddPermission args) const {
    // Named values, not temporaries inside the co_await: g++ 12 mishandles the latter.
    std::vector<std::string> rule{role_subject(args.role), std::move(args.obj), std::move(args.act)};
    co_await _enforcer.add_policy(std::move(rule));
}

asio::awaitable<void> PermissionService::add_role_for_user(AddRoleForUser args) const {
    // Example: user "alice" and role "editor" give (user::alice, role::editor).
    GroupingPolicy row{.p_obj = user_subject(args.user), .c_obj = role_subject(args.role)};
    co_await _add_grouping_policy(std::move(row));
}

asio::awaitable<void> PermissionService::add_role_for_role(AddRoleForRole args) const {
    // The parent comes first, as the member: parent "admin" and child "editor" give (role::admin,
    // role::editor), so admin gains what editor holds.
    GroupingPolicy row{.p_obj = role_subject(args.parent_role), .c_obj = role_subject(args.child_role)};
    co_await _add_grouping_policy(std::move(row));
}

asio::awaitable<void> PermissionService::_add_grouping_policy(GroupingPolicy args) const {
    std::vector<std::string> rule{std::move(args.p_obj), std::move(args.c_obj)};
    co_await _enforcer.add_grouping_policy(std::move(rule));
}

asio::awaitable<void> PermissionService::save_policy() const {
    co_await _enforcer.save_policy();
}

// Loading this module first imports the engine, logger, configuration and exception modules it
// depends on.
TALORAN_MODULE("taloran_auth.services.policysvc", [](taloran::rt::Module&) {
    taloran::rt::import_module("taloran_auth.engine.policyengine");
    taloran::rt::import_module("taloran_core.logger.logging_");
    taloran::rt::import_module("taloran_core.config.app_config");
    taloran::rt::import_module("taloran_core.exception.service_exception");
});

}  // namespace taloran_auth
