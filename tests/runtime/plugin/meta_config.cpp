/*
 * Defines one SchemaSetting under its Setting base, so the host finds it with
 * instances_of<Setting> across the plug-in boundary.
 */
#include "platform/runtime/modules.hpp"
#include "tests/runtime/plugin/setting.hpp"

TALORAN_MODULE("rt_plugin_demo.sub.meta_config", [](taloran::rt::Module& m) {
    auto s = std::make_shared<runtime_test::SchemaSetting>();
    s->name = "Auth";
    s->schema = "auth";
    m.define<runtime_test::SchemaSetting, runtime_test::Setting>("MetaConfig", s);
});
