// The demo application: loads its configuration, builds the application with the factory (exception
// handlers, routers of the configured packages, "/static", the "/docs" and "/redoc" pages), adds "/hello",
// runs the start-up steps (tables, default administrators, policies) and serves until Ctrl-C or SIGTERM,
// then finishes the requests in flight and stops.
//
//     taloran-demo [--config-dir DIR]
//
// The configuration is DIR/app.yaml, else $TALORAN_CONFIG_DIR/app.yaml, else config/app.yaml below the
// working directory (scripts/run starts the demo in examples/demo, where its "static" folder is). The
// address is server.host and server.port (TALORAN_HOST and TALORAN_PORT override them; port 0 takes a
// free port, which the start line reports; an address that cannot be taken ends the program with one line
// naming the setting to change). Exit status: 0 after a clean stop, 1 when serving fails, 2 for a bad
// command line or configuration.
#include "app/appfactory.hpp"
#include "app/checker.hpp"
#include "app/meta.hpp"
#include "auth/auth/guardroute.hpp"
#include "auth/services/policysvc.hpp"
#include "core/taloran_core.hpp"
#include "examples/demo/webapi/generic.hpp"
#include "examples/demo/webapi/roles.hpp"
#include "generic/meta/service.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/web/server.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

using taloran_core::AppConfig;
using taloran_core::AppSettings;
using taloran_core::logging;

namespace {

constexpr const char* usage = "usage: taloran-demo [--config-dir DIR]\n";

struct Options {
    std::optional<std::string> config_dir;
};

std::optional<Options> parse_args(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--config-dir" && i + 1 < argc) {
            options.config_dir = argv[++i];
        } else if (arg.starts_with("--config-dir=")) {
            options.config_dir = std::string(arg.substr(arg.find('=') + 1));
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Loads the configuration and makes up development secrets that are missing; false when it cannot.
bool configure(const Options& options) {
    try {
        AppConfig.load_dir(AppSettings::resolve_config_dir(options.config_dir));
        std::string plugin_path;
        for (const auto& dir : AppConfig.plugin_path())
            plugin_path += (plugin_path.empty() ? "" : ":") + dir.string();
        taloran::rt::set_plugin_path(plugin_path);
        for (const auto& secret : AppConfig.generate_missing_dev_secrets()) {
            logging.warning("{} 未配置，已生成仅供开发使用的随机值（设置环境变量 {} 以固定）", secret.key,
                            secret.variable);
        }
        return true;
    } catch (const taloran_core::ConfigError& e) {
        std::fprintf(stderr, "taloran-demo: %s\n", e.what());
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_args(argc, argv);
    if (!options) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (!configure(*options)) return 2;

    std::string name;
    taloran::web::ServerOptions server_options;
    try {
        const auto webapp = AppConfig.webapp();
        const auto server = AppConfig.server();
        name = webapp.name() + " " + webapp.version();
        server_options.host = server.host();
        server_options.port = server.port();
        server_options.threads = server.workers();
    } catch (const taloran_core::ConfigError& e) {
        std::fprintf(stderr, "taloran-demo: %s\n", e.what());
        return 2;
    }

    namespace web = taloran::web;
    // Start-up in the order the framework needs: the tables of every package that asks for a check, the
    // default administrators, then the stored policies (after every route module has declared its rows,
    // which happened when the factory attached the routers) with the demo's roles, and last the
    // catalogue that the generic data routes resolve their paths in; at shutdown the sessions' engines
    // are released.
    auto lifespan = [name](web::App&, web::Continuation serve) -> web::awaitable<void> {
        co_await taloran_app::load_meta_config();
        co_await taloran_app::check_admin_user();
        co_await taloran_demo::prepare_policy_table();
        co_await taloran_auth::PermissionService().initialize(taloran_auth::AuthRouter::permission_rules);
        co_await taloran_demo::seed_roles();
        co_await taloran_demo::fill_demo_catalogue();
        co_await taloran_generic::GenericMetaService().initialize();
        co_await serve();
        logging.info("{} 正在关闭", name);
        co_await taloran_core::AsyncSessionService().close_all();
    };
    try {
        auto app = taloran_app::create_init_fastapi(lifespan);
        app->get("/hello", {.summary = "Hello"}, []() -> web::awaitable<boost::json::value> {
            co_return boost::json::object{{"message", "hello"}};
        });
        web::Server server(*app, server_options);
        server.run([&](web::Server& s) {
            logging.info("{} 已启动，地址 {}:{}（按 Ctrl-C 停止）", name, server_options.host,
                         server_options.port);
            // The port actually bound, which differs when port 0 asked for any free one.
            logging.info("监听 {}:{}", server_options.host, s.port());
        });
    } catch (const web::BindError& e) {
        // One line that says what to change, instead of the system's call trace.
        std::string where = e.part() == web::BindError::Part::host
                                ? "请修改 app.yaml 中的 server.host 或环境变量 TALORAN_HOST"
                            : e.part() == web::BindError::Part::port
                                ? "请修改 app.yaml 中的 server.port 或环境变量 TALORAN_PORT"
                                : "请检查 app.yaml 中的 server.host、server.port 或环境变量 TALORAN_HOST、"
                                  "TALORAN_PORT";
        std::fprintf(stderr, "taloran-demo: 地址 %s:%u 无法使用（%s），%s\n", e.host().c_str(),
                     static_cast<unsigned>(e.port()), e.code().message().c_str(), where.c_str());
        return 1;
    } catch (const std::exception& e) {
        logging.error("{} 无法运行: {}", name, e.what());
        return 1;
    }
    logging.info("{} 已停止", name);
    return 0;
}
