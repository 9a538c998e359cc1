/*
 * Implements AuthRouter: it wires login, role and permission checks in when a route is declared,
 * and runs them when a request arrives. _declare updates the router's current role, object and
 * action, appends the dependencies and calls add_auth_data_rule, which records a rule for prefix
 * plus path and fills the default-policy table. On each request, every checker finds its rule
 * through get_data_rule_from_request and asks the permission service about the current user; when
 * no rule matches, no_rule raises PermError.
 */
#include "auth/auth/guardroute.hpp"

#include "core/exception/service_exception.hpp"
#include "platform/runtime/modules.hpp"

#include <algorithm>
#include <stdexcept>

namespace taloran_auth {

namespace web = taloran::web;
using taloran_core::PermError;
using taloran_core::ServiceError;

namespace {

// Treats none and the empty text alike, so an empty role, object or action never counts as set.
bool non_empty(const std::optional<std::string>& s) {
    return s && !s->empty();
}

[[noreturn]] void no_rule(std::string message, const web::Request& request) {
    throw PermError({.message = std::move(message),
                     .errors = "没有匹配的访问规则: " + request.method + " " + request.path});
}

}  // namespace

AuthRouter::AuthRouter(AuthRouterOptions o)
    : web::APIRouter({.prefix = std::move(o.prefix),
                      .tags = std::move(o.tags),
                      .dependencies = std::move(o.dependencies)}),
      default_role(std::move(o.default_role)),
      auth_role(std::move(o.auth_role)),
      auth_obj(std::move(o.auth_obj)),
      auth_act(std::move(o.auth_act)),
      db_config(std::move(o.db_config_name)) {
    // Each setting of the configuration replaces an option only when it is non-empty; for example,
    // RouterPath "notes" gives the prefix "/notes", while "/notes" is kept as it is.
    if (const taloran_core::MetaConfigSetting* config = o.mete_config) {
        if (!config->EngineName.empty()) db_config = config->EngineName;
        if (!config->RouterPath.empty())
            prefix = config->RouterPath.front() == '/' ? config->RouterPath : "/" + config->RouterPath;
        if (config->RouterTags && !config->RouterTags->empty()) tags = *config->RouterTags;
    }
}

web::RouteOptions AuthRouter::_declare(const std::string& path, const std::vector<std::string>& methods,
                                       AuthRouteOptions o) {
    // Role and object change only when the declaration names them, but the action is replaced even
    // by none, so a declaration without auth_act gets no permission check.
    if (non_empty(o.auth_role)) auth_role = o.auth_role;
    if (non_empty(o.auth_obj)) auth_obj = o.auth_obj;
    auth_act = o.auth_act;

    std::vector<web::Dependency> dependencies = std::move(o.dependencies);
    std::string summary = std::move(o.summary);
    if (o.auth) {
        dependencies.push_back(web::depends<&AuthRouter::_get_current_user>());
        // The test uses the declaration's own role, not the role carried over on the router, so a
        // role check is added only where a role is named.
        if (non_empty(o.auth_role)) {
            dependencies.push_back(web::depends<&AuthRouter::_role_checker>());
            add_auth_data_rule(path, methods);
            summary += "（必须拥有 " + *o.auth_role + " 角色）";
        }
        if (non_empty(auth_obj) && non_empty(auth_act)) {
            dependencies.push_back(web::depends<&AuthRouter::_permission_checker>());
            add_auth_data_rule(path, methods);
        }
    }
    return web::RouteOptions{.summary = std::move(summary),
                             .description = std::move(o.description),
                             .tags = std::move(o.tags),
                             .dependencies = std::move(dependencies),
                             .include_in_schema = o.include_in_schema,
                             .status_code = o.status_code,
                             .response_class = o.response_class,
                             .name = std::move(o.name),
                             .deprecated = o.deprecated,
                             .response_description = std::move(o.response_description)};
}

void AuthRouter::add_auth_data_rule(const std::string& path, const std::vector<std::string>& methods) {
    if (methods.empty())
        throw std::invalid_argument("add_auth_data_rule: methods must hold at least one method");
    // The pattern joins the router's prefix and the path: prefix "/notes" and path "/{note_id}"
    // give "/notes/{note_id}". A joined path that does not begin with "/" throws
    // std::invalid_argument.
    data_rules.emplace_back(
        AuthDataRule::Options{.method = methods.front(),
                              .pattern = AuthDataRule::convert_path_to_regex(prefix + path),
                              .data_role = auth_role,
                              .data_act = auth_act,
                              .data_obj = auth_obj});
    if (!non_empty(default_role) || !non_empty(auth_obj) || !non_empty(auth_act)) return;
    // operator[] creates the role and object entries on first use, and the find keeps each action
    // only once per object.
    ActionList& actions = permission_rules[*default_role][*auth_obj];
    if (std::find(actions.begin(), actions.end(), *auth_act) == actions.end()) actions.push_back(*auth_act);
}

web::awaitable<void> AuthRouter::get_async_session(web::Yield<taloran_core::AsyncSession> yield) {
    // Only routes that depend on a session fail when no data source name is set; the router itself
    // is built either way.
    if (!non_empty(db_config))
        throw ServiceError({.message = "使用AuthRouter.get_async_session,构造函数必须设置 db_config_name"});
    co_await taloran_core::AsyncSessionService::get_async_session(*db_config, std::move(yield));
}

web::awaitable<AuthUserResponse> AuthRouter::_get_current_user(
    web::Depends<&AuthService::get_current_user> user) {
    co_return *user;
}

web::awaitable<bool> AuthRouter::_role_checker(web::Request& request,
                                               web::Depends<&AuthService::get_permission> permission_service,
                                               web::Depends<&AuthService::get_current_user> current_user) {
    const AuthDataRule* rule = get_data_rule_from_request({.request = request, .data_rules = data_rules});
    // When no rule matches, or the matching rule has no role, the request is refused rather than
    // let through.
    if (!rule || !non_empty(rule->data_role)) no_rule("非法访问，没有角色授权", request);
    co_return co_await permission_service->has_role(current_user->username, *rule->data_role);
}

bool AuthRouter::_permission_checker(web::Request& request,
                                     web::Depends<&AuthService::get_permission> permission_service,
                                     web::Depends<&AuthService::get_current_user> current_user) {
    const AuthDataRule* rule = get_data_rule_from_request({.request = request, .data_rules = data_rules});
    if (!rule || !non_empty(rule->data_obj) || !non_empty(rule->data_act))
        no_rule("非法访问，没有权限授权", request);
    return permission_service->has_permission(current_user->username, *rule->data_obj, *rule->data_act);
}

const AuthDataRule* get_data_rule_from_request(DataRuleLookup lookup) {
    const web::Request& request = lookup.request;
    // A linear scan in declaration order against raw_path: when two rules with the same method
    // both match, the earlier one is returned.
    for (const AuthDataRule& rule : lookup.data_rules)
        if (rule.method == request.method && rule.pattern.search(request.raw_path)) return &rule;
    return nullptr;
}

// Registration only imports the rule, auth service and session modules that this module depends
// on, and defines nothing itself.
TALORAN_MODULE("taloran_auth.auth.guardroute", [](taloran::rt::Module&) {
    taloran::rt::import_module("taloran_auth.auth.auth_data_rule");
    taloran::rt::import_module("taloran_auth.services.auth_service");
    taloran::rt::import_module("taloran_core.services.sessionhub");
});

}  // namespace taloran_auth
