// `CoreUtil`: where the application's files are.
//
//   get_config_path()  the configuration directory (where AppConfig read "app.yaml"; the policy model
//                      is get_config_path() / "casbin/model.conf")
//   get_root_path()    the application root: the setting `paths.root` when given, else the parent of
//                      the configuration directory; absolute. Its parent is the workspace root.
//   get_path(name)     a resource folder of the application ("templates", "static"): the setting
//                      `paths.<name>` when given, else get_root_path() / name; absolute.
//
// Relative settings are relative to the working directory. Failures (a configuration that cannot be
// read) propagate to the caller.
#pragma once

#include <filesystem>
#include <string_view>

namespace taloran_core {

class CoreUtil {
  public:
    static std::filesystem::path get_config_path();
    static std::filesystem::path get_root_path();
    // `name` is a single folder name; a path that is absolute or climbs out ("..") is refused with
    // std::invalid_argument.
    static std::filesystem::path get_path(std::string_view name);
};

}  // namespace taloran_core
