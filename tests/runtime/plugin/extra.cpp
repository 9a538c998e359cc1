#include "platform/runtime/modules.hpp"

// Lives in a plug-in of its own that only a walk of the parent package finds.
TALORAN_MODULE("rt_plugin_demo.extra.more",
               [](taloran::rt::Module& m) { m.define("n", std::make_shared<int>(7)); });
