/*
 * Holds the package's single MetaConfigSetting in a function-local shared_ptr, built on the first
 * call from the package constants. MetaConfig returns a reference to it, and the module
 * initialiser publishes the same pointer and declares the package's tables.
 */
#include "auth/meta_config.hpp"

#include "auth/entity_table/t_auth_token.hpp"
#include "auth/entity_table/t_auth_user.hpp"
#include "platform/runtime/modules.hpp"

#include <string>

namespace taloran_auth {

const std::shared_ptr<taloran_core::MetaConfigSetting>& MetaConfigPtr() {
    // Initialised once, on the first call from any thread, and kept until the process ends.
    static const std::shared_ptr<taloran_core::MetaConfigSetting> config =
        std::make_shared<taloran_core::MetaConfigSetting>(
            taloran_core::MetaConfigSetting::Options{.engine_name = std::string(kAuthEngineName),
                                                     .schema_name = std::string(kAuthSchemaName),
                                                     .router_path = std::string(kAuthRouterPath),
                                                     .router_tags = std::string(kAuthRouterTag)});
    return config;
}

taloran_core::MetaConfigSetting& MetaConfig() {
    return *MetaConfigPtr();
}

TALORAN_MODULE("taloran_auth.meta_config", [](taloran::rt::Module& m) {
    // Imported before the configuration is built or published.
    taloran::rt::import_module("taloran_core.meta.routecfg");
    m.define("MetaConfig", MetaConfigPtr());
    // The package's tables live in this configuration's registry; declaring them here puts them
    // there before the loader reads it.
    AuthUser::table();
    AuthRevokedToken::table();
});

}  // namespace taloran_auth
