#include "examples/demo/meta_config.hpp"

#include "platform/runtime/modules.hpp"

#include <memory>

namespace taloran_demo {

namespace {
const std::shared_ptr<taloran_core::MetaConfigSetting>& instance() {
    // Made on the first call from whichever module needs it first; lives as long as the process.
    static const auto config =
        std::make_shared<taloran_core::MetaConfigSetting>(taloran_core::MetaConfigSetting::Options{
            .engine_name = "Demo", .schema_name = "demo", .router_path = "notes", .router_tags = "笔记"});
    return config;
}
}  // namespace

taloran_core::MetaConfigSetting& MetaConfig() {
    return *instance();
}

// The demo's router package; load_router attaches the routers its modules define (webapi/).
TALORAN_MODULE("taloran_demo", [](taloran::rt::Module&) {});

// The start-up loader finds the instance here, in the package's "meta_config" module.
TALORAN_MODULE("taloran_demo.meta_config",
               [](taloran::rt::Module& m) { m.define("MetaConfig", instance()); });

}  // namespace taloran_demo
