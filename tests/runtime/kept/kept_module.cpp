#include "platform/runtime/modules.hpp"

// Nothing in the test program refers to this file: only taloran_keep_modules keeps it in the link.
TALORAN_MODULE("rt_kept.only_registrar",
               [](taloran::rt::Module& m) { m.define("kept", std::make_shared<bool>(true)); });
