/*
 * Walks the router packages at start-up and brings each metadata configuration found in them in
 * line with its data source. detail::scan_package imports a package and every module below it, and
 * stops at the first import failure. load_meta_config passes each collected MetaConfigSetting
 * instance in turn to check_metadata_to_database and writes the returned metadata back into that
 * instance's registry.
 */
#include "app/meta.hpp"

#include "app/checker.hpp"
#include "app/text_width.hpp"
#include "core/taloran_core.hpp"

#include <algorithm>

namespace taloran_app {

namespace rt = taloran::rt;
using taloran_core::AppConfig;
using taloran_core::logging;

namespace detail {

void scan_package(std::string_view package_name, const std::function<void(rt::Module&)>& examine) {
    try {
        examine(rt::import_module(package_name));
        // Instances found before a failure stay with the caller, because examine appends to the
        // caller's vector as each module is examined.
        for (const auto& info : rt::walk_packages(package_name)) examine(rt::import_module(info.name));
    } catch (const std::exception& e) {
        // Built as one text: a package name or error text with braces must not be read as a format.
        logging.error("无法导入包 " + std::string(package_name) + ": " + e.what());
    }
}

}  // namespace detail

boost::asio::awaitable<void> load_meta_config() {
    rt::import_module("taloran_core.meta.routecfg");
    using taloran_core::MetaConfigSetting;

    std::size_t max_length = 0;
    for (const auto& entry : AppConfig.routers())
        if (entry.enabled() && entry.check_database())
            max_length = std::max(max_length, char_length(entry.name()));

    // The entry is taken by reference so that clearing the prefix below changes the shared
    // configuration, and later readers of AppConfig.routers() see the empty prefix.
    for (auto& entry : AppConfig.routers()) {
        const std::string name = entry.name();
        if (name == "taloran_core") continue;
        if (!entry.enabled()) {
            logging.warning("router 禁用 name: " + name + " 如需启用，请设置 enabled: true ");
            continue;
        }
        if (name == "taloran_auth" || name == "taloran_common") entry.set_prefix("");
        const std::string padded = pad_right(name, max_length);
        if (!entry.check_database()) {
            logging.debug(padded + " - 跳过数据库检查");
            continue;
        }
        auto instances = _scan_package_instances(name, std::type_identity<MetaConfigSetting>{});
        if (instances.empty()) {
            logging.debug(padded + " - 跳过，无需检查");
            continue;
        }
        for (const auto& instance : instances) {
            auto [metadata, message] =
                co_await check_metadata_to_database(instance->Registry->metadata, instance->EngineName);
            // The result is stored back so that the registry holds the metadata the check
            // returned, not the metadata it was given.
            instance->Registry->metadata = std::move(metadata);
            logging.debug(padded + " - " + instance->EngineName + (message.empty() ? "" : " - " + message));
        }
    }
}

TALORAN_MODULE("taloran_app.meta", [](rt::Module& m) {
    rt::import_module("taloran_app.checker");
    m.define("load_meta_config",
             std::make_shared<std::function<boost::asio::awaitable<void>()>>(load_meta_config));
});

}  // namespace taloran_app
