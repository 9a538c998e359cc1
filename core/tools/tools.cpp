// The package module "taloran_core.tools": importing it binds the names other packages take from the tools.
#include "core/tools/tools.hpp"

#include "platform/runtime/modules.hpp"

namespace taloran_core {

TALORAN_MODULE("taloran_core.tools", [](taloran::rt::Module& m) {
    namespace rt = taloran::rt;
    m.define("TenantManager",
             rt::import_module("taloran_core.tools.tenantgate").get<TenantManager>("TenantManager"));
});

}  // namespace taloran_core
