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

namespace {

// The folder `text` names, absolute and without a trailing separator: "app/" and "app" are one folder,
// and callers take its parent (the workspace root), which for "app/" would otherwise be "app" itself.
fs::path folder(const fs::path& text) {
    fs::path path = fs::absolute(text).lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

}  // namespace

std::filesystem::path CoreUtil::get_root_path() {
    if (AppConfig.has("paths.root")) return folder(AppConfig.get_text("paths.root"));
    return folder(get_config_path()).parent_path();
}

std::filesystem::path CoreUtil::get_path(std::string_view name) {
    fs::path p(name);
    if (name.empty() || p.is_absolute() || p.has_root_name())
        throw std::invalid_argument("CoreUtil.get_path: not a folder name: '" + std::string(name) + "'");
    for (auto& part : p)
        if (part == "..")
            throw std::invalid_argument("CoreUtil.get_path: not a folder name: '" + std::string(name) + "'");
    std::string key = "paths." + std::string(name);
    if (AppConfig.has(key)) return folder(AppConfig.get_text(key));
    return get_root_path() / p;
}

TALORAN_MODULE("taloran_core.tools.core_util",
               [](taloran::rt::Module&) { taloran::rt::import_module("taloran_core.config.app_config"); });

}  // namespace taloran_core
