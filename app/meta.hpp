// The start-up loader of the router packages' metadata configurations.
//
//     co_await taloran_app::load_meta_config();   // first step of an application's lifespan hook
//
// For each entry of `AppConfig.routers()`, in order: the core package is passed over; a disabled entry is
// reported as a warning; the entries "taloran_auth" and "taloran_common" get the empty prefix (in the
// shared configuration, so every later reader sees it); an entry without `check_database` gets a debug
// line; any other entry's package is imported with every module below it, and each `MetaConfigSetting`
// bound at module level of a module whose source file is "meta_config.cpp" has its registry's tables
// synchronised with its data source through check_metadata_to_database, the metadata that comes back
// stored in the registry. Debug lines pad the package names to the longest name among the entries that
// are enabled and marked for the check.
//
// A package that cannot be imported, or one of whose modules fails while it is imported, is logged as
// an error and contributes what was collected before the failure; every other error (configuration,
// schema check) ends the pass and reaches the caller, with the changes made before it kept.
#pragma once

#include "platform/runtime/modules.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace taloran_app {

// The source file name of the modules whose instances are collected.
inline constexpr std::string_view META_CONFIG_FILE = "meta_config.cpp";

boost::asio::awaitable<void> load_meta_config();

// Appends to `result_instances` every value bound at module level of `package_module`, in binding
// order, that is a `TargetClass` (instances of subclasses defined with it as a base count), provided the
// module's source file is named exactly META_CONFIG_FILE.
template <class TargetClass>
void _find_meta_config(std::vector<std::shared_ptr<TargetClass>>& result_instances,
                       const taloran::rt::Module& package_module, std::type_identity<TargetClass> = {}) {
    for (const auto& global : package_module.globals()) {
        auto value = global.as<TargetClass>();
        if (value && package_module.file_name() == META_CONFIG_FILE)
            result_instances.push_back(std::move(value));
    }
}

namespace detail {
// Imports `package_name`, then every module below it in walk order, handing each to `examine`. A failure
// on the way is logged as "无法导入包 <package>: <error>" and ends the walk.
void scan_package(std::string_view package_name, const std::function<void(taloran::rt::Module&)>& examine);
}  // namespace detail

// The `TargetClass` instances of the "meta_config" modules of a package and of every module below it,
// in the order found (see detail::scan_package for failures).
template <class TargetClass>
std::vector<std::shared_ptr<TargetClass>> _scan_package_instances(
    std::string_view package_name, std::type_identity<TargetClass> target_class = {}) {
    std::vector<std::shared_ptr<TargetClass>> result_instances;
    detail::scan_package(
        package_name, [&](taloran::rt::Module& m) { _find_meta_config(result_instances, m, target_class); });
    return result_instances;
}

}  // namespace taloran_app
