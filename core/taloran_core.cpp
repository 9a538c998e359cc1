// The package root module "taloran_core": importing it imports the core modules and binds the names the
// other packages take from the core, in the order the umbrella header lists them.
#include "core/taloran_core.hpp"

#include "platform/runtime/modules.hpp"

namespace taloran_core {

TALORAN_MODULE("taloran_core", [](taloran::rt::Module& m) {
    namespace rt = taloran::rt;
    m.define("logging", rt::import_module("taloran_core.logger.logging_").get<Logger_>("logging"));
    m.define("AppConfig", rt::import_module("taloran_core.config.app_config").get<AppSettings>("AppConfig"));
    rt::import_module("taloran_core.exception.service_exception");
    m.define("DatabaseEngine",
             rt::import_module("taloran_core.engine.database_engine").get<DatabaseEngine>("DatabaseEngine"));
    for (const char* name : {"taloran_core.meta.routecfg", "taloran_core.services.sessionhub",
                             "taloran_core.services.data_service", "taloran_core.tools.core_util"})
        rt::import_module(name);
});

}  // namespace taloran_core
