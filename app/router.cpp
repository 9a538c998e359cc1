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

RouterImportError::RouterImportError(std::string package, const std::string& cause)
    : std::runtime_error("路由包 " + package + " 无法加载: " + cause), package_(std::move(package)) {}

namespace {

std::vector<std::shared_ptr<web::APIRouter>> routers_of(const std::string& package) {
    std::vector<std::shared_ptr<web::APIRouter>> out;
    auto collect = [&](rt::Module& m) {
        for (auto& r : m.instances_of<web::APIRouter>()) out.push_back(std::move(r));
    };
    try {
        collect(rt::import_module(package));
        for (const auto& info : rt::walk_packages(package)) collect(rt::import_module(info.name));
    } catch (const rt::ImportError& e) {
        throw RouterImportError(package, e.what());
    } catch (const std::exception& e) {
        throw RouterImportError(package, std::string("初始化失败: ") + e.what());
    }
    return out;
}

}  // namespace

void load_router(web::App& app) {
    for (auto& entry : AppConfig.routers()) {
        if (!entry.enabled()) continue;
        std::string name = entry.name();
        if (name == "taloran_core") continue;
        auto routers = routers_of(name);
        if (routers.empty()) throw RouterImportError(name, "包内没有路由");
        for (const auto& r : routers) app.include_router(*r, {.prefix = entry.prefix()});
        logging.debug("路由包 {} 已加载: {} 个路由器, 前缀 '{}'", name, routers.size(), entry.prefix());
    }
}

TALORAN_MODULE("taloran_app.router", [](rt::Module& m) {
    m.define("load_router", std::make_shared<std::function<void(web::App&)>>(load_router));
});

}  // namespace taloran_app
