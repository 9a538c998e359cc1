// A small application for the end-to-end tests and the load benchmark of the authentication package:
// the authentication endpoints, a router whose routes need a login, a role or a permission, and an open
// "/hello", served until SIGINT or SIGTERM.
//
//     taloran-auth-e2e-server --config-dir DIR
//
// DIR/app.yaml names the "Auth" data source and the server; at start the package's tables are created,
// the policy is rebuilt from the routes' defaults (member may read reports; the configured administrators
// hold "auditor", which includes member) and the users of `test.members` get the role "member". The
// bound port is reported as "监听 127.0.0.1:<port>" on standard error.
#include "auth/auth/guardroute.hpp"
#include "auth/meta_config.hpp"
#include "auth/webapi/auth.hpp"
#include "core/config/app_config.hpp"
#include "core/exception/register_handlers.hpp"
#include "core/logger/logging_.hpp"
#include "core/tools/database_checker.hpp"
#include "core/tools/tenantgate.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/web/server.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

namespace web = taloran::web;
namespace json = boost::json;
using taloran_auth::AuthRouter;
using taloran_auth::AuthService;
using taloran_core::AppConfig;
using taloran_core::logging;

// Who the request runs for, as the dependency and as the request context see it.
web::awaitable<json::value> who(web::Depends<&AuthService::get_current_user> user) {
    taloran_core::TenantUserInfo context = taloran_core::get_userctx();
    co_return json::object{{"user", user->username}, {"context_user", context.username.value_or("")}};
}

std::shared_ptr<AuthRouter> guarded_router() {
    auto r = std::make_shared<AuthRouter>(taloran_auth::AuthRouterOptions{
        .default_role = "member", .auth_obj = "report", .prefix = "/guarded"});
    r->get("/role", {.auth_role = "auditor", .summary = "审计"}, who);
    r->get("/report", {.auth_act = "read", .summary = "读报表"}, who);
    r->get("/me", {.summary = "当前用户"}, who);
    return r;
}

web::awaitable<void> lifespan(web::App&, web::Continuation serve) {
    auto& config = taloran_auth::MetaConfig();
    co_await taloran_core::DatabaseChecker::metadata_to_database(config.Registry->metadata,
                                                                 config.EngineName);
    taloran_auth::PermissionService perms;
    co_await perms.initialize(AuthRouter::permission_rules);
    if (AppConfig.has("test.members"))
        for (const std::string& user : AppConfig.get_text_list("test.members")) {
            taloran_auth::PermissionService::AddRoleForUser binding{.user = user, .role = "member"};
            co_await perms.add_role_for_user(std::move(binding));
        }
    co_await serve();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "--config-dir") {
        std::fputs("usage: taloran-auth-e2e-server --config-dir DIR\n", stderr);
        return 2;
    }
    try {
        AppConfig.load_dir(argv[2]);
        taloran::rt::import_module("taloran_auth");
        taloran::rt::import_module("taloran_auth.webapi.auth");
        web::App app(
            {.title = "auth-e2e", .lifespan = lifespan, .docs_url = std::nullopt, .redoc_url = std::nullopt});
        taloran_core::register_exception_handlers(app);
        app.include_router(taloran_auth::Auth_Controller());
        auto guarded = guarded_router();
        app.include_router(*guarded);
        // Included once more under a prefix its rules do not know: its checks find no rule there.
        app.include_router(*guarded, {.prefix = "/again"});
        app.get("/hello", {.summary = "Hello"}, []() -> web::awaitable<json::value> {
            co_return json::object{{"message", "hello"}};
        });
        const auto server_settings = AppConfig.server();
        web::Server server(app, {.host = server_settings.host(),
                                 .port = server_settings.port(),
                                 .threads = server_settings.workers()});
        server.run([](web::Server& s) { logging.info("监听 127.0.0.1:{}", s.port()); });
    } catch (const std::exception& e) {
        logging.error("auth-e2e 无法运行: {}", e.what());
        return 1;
    }
    return 0;
}
