// `AuthRouter`: the API router on which applications declare their routes, with login, role and
// permission checks wired in at declaration time (module `taloran_auth.auth.guardroute`).
//
//     AuthRouter notes({.default_role = "user", .auth_obj = "note", .db_config_name = "Demo",
//                       .prefix = "/notes", .tags = {"notes"}});
//     notes.get("", {.auth_act = "read", .summary = "列出笔记"},
//               [](web::Depends<&AuthRouter::get_async_session> db) -> web::awaitable<json::value> { ... });
//     notes.delete_("/{note_id}", {.auth_role = "admin", .summary = "删除笔记"}, handler);
//     notes.get("/public", {.auth = false}, handler);   // no login
//
// A declaration first takes a role or object it names as the router's current one (they carry over to
// later declarations) and the action it names, or none, as the router's current action (it never carries
// over). Unless `auth` is false the route then gets, after the declaration's own dependencies: the
// current user (every such route needs a login); the role checker when the declaration itself names a
// role (and the summary gets "（必须拥有 <role> 角色）"); the permission checker when the router's object
// and the declaration's action are both set. Each checker records the route's rule (`data_rules`), and a
// router with a default role adds the object and action under that role to the process-wide
// default-policy table `permission_rules`, which the application hands to the permission service at
// start-up.
//
// Per request, each checker takes the first rule of its router whose method equals the request's and
// whose pattern matches the request path, and asks the permission service for the current user (by
// user name). A refusal is `PermError` (403); a request for which no rule matches is refused the same
// way, so a route that asks for a check is never silently open. A router included into an application
// under a further prefix does not see that prefix in its rules: give the router its full prefix instead.
//
// Types: every role, object, action and data-source name is a text or none; other types do not
// compile. Declarations run while route modules load, before serving; afterwards the router and the
// table are only read, so no lock guards them.
#pragma once

#include "auth/auth/auth_data_rule.hpp"
#include "auth/services/auth_service.hpp"
#include "auth/services/permission_rules.hpp"
#include "core/meta/routecfg.hpp"
#include "core/services/sessionhub.hpp"
#include "platform/web/routing.hpp"

#include <optional>
#include <string>
#include <vector>

namespace taloran_auth {

struct AuthRouterOptions {
    std::optional<std::string> default_role = std::nullopt;
    std::optional<std::string> auth_role = std::nullopt;
    std::optional<std::string> auth_obj = std::nullopt;
    std::optional<std::string> auth_act = std::nullopt;
    std::optional<std::string> db_config_name = std::nullopt;
    // When given: its non-empty EngineName, RouterPath ("/" put in front when missing) and RouterTags
    // replace the data-source name, the prefix and the tags.
    const taloran_core::MetaConfigSetting* mete_config = nullptr;
    // The base router's options.
    std::string prefix = {};
    std::vector<std::string> tags = {};
    std::vector<taloran::web::Dependency> dependencies = {};
};

// A declaration: the access settings, then the base router's route options.
struct AuthRouteOptions {
    bool auth = true;
    std::optional<std::string> auth_role = std::nullopt;
    std::optional<std::string> auth_obj = std::nullopt;
    std::optional<std::string> auth_act = std::nullopt;
    std::string summary = {};
    std::string description = {};
    std::vector<std::string> tags = {};
    std::vector<taloran::web::Dependency> dependencies = {};
    bool include_in_schema = true;
    int status_code = 200;
    taloran::web::ResponseClass response_class = taloran::web::ResponseClass::JSON;
    std::string name = {};
    bool deprecated = false;
    std::string response_description = "Successful Response";
};

class AuthRouter : public taloran::web::APIRouter {
  public:
    template <class T>
    using awaitable = taloran::web::awaitable<T>;

    explicit AuthRouter(AuthRouterOptions options = {});

    // The default-policy table of the process: role -> object -> actions, filled by declarations.
    inline static PermissionRules permission_rules;

    std::optional<std::string> default_role;
    std::optional<std::string> auth_role;
    std::optional<std::string> auth_obj;
    std::optional<std::string> auth_act;
    std::optional<std::string> db_config;
    std::vector<AuthDataRule> data_rules;

    // Declares a route for `methods` (a rule records the first one only).
    template <class H>
    taloran::web::Route& api_route(std::string path, std::vector<std::string> methods,
                                   AuthRouteOptions options, H handler) {
        taloran::web::RouteOptions route = _declare(path, methods, std::move(options));
        return APIRouter::api_route(std::move(path), std::move(methods), std::move(route),
                                    std::move(handler));
    }

    template <class H>
    taloran::web::Route& get(std::string path, AuthRouteOptions options, H handler) {
        return api_route(std::move(path), {"GET"}, std::move(options), std::move(handler));
    }
    template <class H>
    taloran::web::Route& post(std::string path, AuthRouteOptions options, H handler) {
        return api_route(std::move(path), {"POST"}, std::move(options), std::move(handler));
    }
    template <class H>
    taloran::web::Route& put(std::string path, AuthRouteOptions options, H handler) {
        return api_route(std::move(path), {"PUT"}, std::move(options), std::move(handler));
    }
    template <class H>
    taloran::web::Route& patch(std::string path, AuthRouteOptions options, H handler) {
        return api_route(std::move(path), {"PATCH"}, std::move(options), std::move(handler));
    }
    template <class H>
    taloran::web::Route& delete_(std::string path, AuthRouteOptions options, H handler) {
        return api_route(std::move(path), {"DELETE"}, std::move(options), std::move(handler));
    }
    template <class H>
    taloran::web::Route& get(std::string path, H handler) {
        return get(std::move(path), AuthRouteOptions{}, std::move(handler));
    }
    template <class H>
    taloran::web::Route& post(std::string path, H handler) {
        return post(std::move(path), AuthRouteOptions{}, std::move(handler));
    }

    // Records the rule of the route being declared (method: the first of `methods`, which must not be
    // empty: std::invalid_argument) and adds the router's object and action to the default-policy table
    // under its default role, when all three are set.
    void add_auth_data_rule(const std::string& path, const std::vector<std::string>& methods);

    // Request dependencies, bound to this router.
    // A session of the router's data source for the rest of the request: committed after the handler
    // returned, rolled back when it threw, closed always. ServiceError without a data source.
    awaitable<void> get_async_session(taloran::web::Yield<taloran_core::AsyncSession> yield);
    awaitable<AuthUserResponse> _get_current_user(taloran::web::Depends<&AuthService::get_current_user> user);
    awaitable<bool> _role_checker(taloran::web::Request& request,
                                  taloran::web::Depends<&AuthService::get_permission> permission_service,
                                  taloran::web::Depends<&AuthService::get_current_user> current_user);
    bool _permission_checker(taloran::web::Request& request,
                             taloran::web::Depends<&AuthService::get_permission> permission_service,
                             taloran::web::Depends<&AuthService::get_current_user> current_user);

  private:
    // Steps 1 to 4 of a declaration: the router's settings, the dependencies, the rules, the summary.
    taloran::web::RouteOptions _declare(const std::string& path, const std::vector<std::string>& methods,
                                        AuthRouteOptions options);
};

struct DataRuleLookup {
    const taloran::web::Request& request;
    const std::vector<AuthDataRule>& data_rules;
};

// The first rule whose method equals the request's (exactly) and whose pattern matches the request
// path; nullptr when none does.
const AuthDataRule* get_data_rule_from_request(DataRuleLookup lookup);

}  // namespace taloran_auth
