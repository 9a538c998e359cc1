/*
 * The plug-in's top package; the host test reads its greeting.
 */
#include "platform/runtime/modules.hpp"
#include "tests/runtime/plugin/setting.hpp"

TALORAN_MODULE("rt_plugin_demo", [](taloran::rt::Module& m) {
    m.define("greeting", std::make_shared<std::string>("hello from a plug-in"));
});
