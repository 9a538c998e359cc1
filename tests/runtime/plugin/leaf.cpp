#include "platform/runtime/modules.hpp"
#include "tests/runtime/plugin/setting.hpp"

TALORAN_MODULE("rt_plugin_demo.sub.leaf", [](taloran::rt::Module& m) {
    // Sees its parent package already imported, as the host promises.
    auto level = taloran::rt::import_module("rt_plugin_demo.sub").get<int>("level");
    m.define("level", std::make_shared<int>(*level + 1));
});
