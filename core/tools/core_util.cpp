#include "core/tools/core_util.hpp"

#include "core/config/app_config.hpp"
#include "platform/runtime/modules.hpp"

#include <stdexcept>
#include <string>

namespace taloran_core {

namespace fs = std::filesystem;

std::filesystem::path CoreUtil::get_config_path() {
    return AppConfig.config_dir();
}

std::filesystem::path CoreUtil::get_root_path() {
    if (AppConfig.has("paths.root")) return fs::absolute(AppConfig.get_text("paths.root")).lexically_normal();
    fs::path config = fs::absolute(get_config_path()).lexically_normal();
    if (!config.has_filename()) config = config.parent_path();  // "config/" -> "config"
    return config.parent_path();
}

std::filesystem::path CoreUtil::get_path(std::string_view name) {
    fs::path p(name);
    if (name.empty() || p.is_absolute() || p.has_root_name())
        throw std::invalid_argument("CoreUtil.get_path: not a folder name: '" + std::string(name) + "'");
    for (auto& part : p)
        if (part == "..")
            throw std::invalid_argument("CoreUtil.get_path: not a folder name: '" + std::string(name) + "'");
    std::string key = "paths." + std::string(name);
    if (AppConfig.has(key)) return fs::absolute(AppConfig.get_text(key)).lexically_normal();
    return get_root_path() / p;
}

TALORAN_MODULE("taloran_core.tools.core_util",
               [](taloran::rt::Module&) { taloran::rt::import_module("taloran_core.config.app_config"); });

}  // namespace taloran_core
