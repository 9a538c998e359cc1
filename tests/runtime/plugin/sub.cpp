/*
 * Middle package: its level 1 becomes the leaf's level 2.
 */
#include "platform/runtime/modules.hpp"
#include "tests/runtime/plugin/setting.hpp"

TALORAN_MODULE("rt_plugin_demo.sub",
               [](taloran::rt::Module& m) { m.define("level", std::make_shared<int>(1)); });
