#include "app/router.hpp"

#include "core/config/app_config.hpp"
#include "core/logger/logging_.hpp"
#include "platform/runtime/modules.hpp"

#include <functional>

namespace taloran_app {

namespace rt = taloran::rt;
namespace web = taloran::web;
using taloran_core::AppConfig;
using taloran_core::logging;

namespace {

std::vector<std::shared_ptr<web::APIRouter>> routers_of(const std::string& package) {
    std::vector<std::shared_ptr<web::APIRouter>> out;
    auto collect = [&](rt::Module& m) {
        for (auto& r : m.instances_of<web::APIRouter>()) out.push_back(std::move(r));
    };
    collect(rt::import_module(package));
    for (const auto& info : rt::walk_packages(package)) collect(rt::import_module(info.name));
    return out;
}

}  // namespace

void load_router(web::App& app) {
    for (auto& entry : AppConfig.routers()) {
        if (!entry.enabled()) continue;
        std::string name = entry.name();
        if (name == "taloran_core") continue;
        std::vector<std::shared_ptr<web::APIRouter>> routers;
        try {
            routers = routers_of(name);
        } catch (const std::exception& e) {
            logging.error("路由包 " + name + " 无法加载: " + e.what());
            continue;
        }
        // The authentication and common packages carry their full paths themselves (their routers'
        // rules are matched against them), so an entry's prefix never goes in front; the start-up
        // loader clears it in the configuration for the same reason.
        std::string prefix = name == "taloran_auth" || name == "taloran_common" ? "" : entry.prefix();
        for (const auto& r : routers) app.include_router(*r, {.prefix = prefix});
        logging.debug("路由包 {} 已加载: {} 个路由器, 前缀 '{}'", name, routers.size(), prefix);
    }
}

TALORAN_MODULE("taloran_app.router", [](rt::Module& m) {
    m.define("load_router", std::make_shared<std::function<void(web::App&)>>(load_router));
});

}  // namespace taloran_app
