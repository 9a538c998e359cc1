// The demo application: loads its configuration, logs its start and runs until Ctrl-C or SIGTERM.
//
//     taloran-demo [--config-dir DIR]
//
// The configuration is DIR/app.yaml, else $TALORAN_CONFIG_DIR/app.yaml, else config/app.yaml below the
// working directory (scripts/run starts the demo in examples/demo). Exit status: 0 after a clean stop,
// 2 for a bad command line or configuration.
#include "core/taloran_core.hpp"
#include "platform/runtime/modules.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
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

    std::string name, address;
    try {
        const auto webapp = AppConfig.webapp();
        const auto server = AppConfig.server();
        name = webapp.name() + " " + webapp.version();
        address = server.host() + ":" + std::to_string(server.port());
    } catch (const taloran_core::ConfigError& e) {
        std::fprintf(stderr, "taloran-demo: %s\n", e.what());
        return 2;
    }

    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([](const boost::system::error_code& ec, int signal_number) {
        if (!ec) logging.info("收到信号 {}，正在停止", signal_number);
    });
    logging.info("{} 已启动，地址 {}（按 Ctrl-C 停止）", name, address);
    io.run();  // returns once the signal handler has run: nothing else is queued
    logging.info("{} 已停止", name);
    return 0;
}
