// The metadata and route configuration of the authentication package (module `taloran_auth.meta_config`):
// data source "Auth", schema "auth" (where the database has schemas), router path "auth".
//
//     const MetaConfigSetting& config = taloran_auth::MetaConfig();
//     config.EngineName;   // "Auth"
//     config.Registry;     // the tables of the package: users and revoked tokens
//
// Built on first use (the module's import, or the first call), after the configuration is loaded: it asks
// the engine registry whether "Auth" has schemas. The package's table models (`AuthUser`,
// `AuthRevokedToken`) are declared through its `RegistryModel`, so the start-up metadata loader finds
// and synchronises them with the module's global `MetaConfig`.
#pragma once

#include "core/meta/routecfg.hpp"

#include <memory>
#include <string_view>

namespace taloran_auth {

// The package's settings, as the constructor of `MetaConfig` receives them.
inline constexpr std::string_view kAuthEngineName = "Auth";
inline constexpr std::string_view kAuthSchemaName = "auth";
inline constexpr std::string_view kAuthRouterPath = "auth";
inline constexpr std::string_view kAuthRouterTag = "用户认证";

// The one configuration of the package, made on the first call; safe to call from any thread.
taloran_core::MetaConfigSetting& MetaConfig();
const std::shared_ptr<taloran_core::MetaConfigSetting>& MetaConfigPtr();

}  // namespace taloran_auth
