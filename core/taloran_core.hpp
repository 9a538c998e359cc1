// The package root of taloran_core: the names other packages take from the core.
#pragma once

#include "core/config/app_config.hpp"
#include "core/engine/database_engine.hpp"
#include "core/exception/service_exception.hpp"
#include "core/logger/logging_.hpp"
#include "core/meta/routecfg.hpp"
#include "core/services/sessionhub.hpp"

namespace taloran_core {
// Re-exported for the packages above: `logging`, `AppConfig`, `ValidError`, `PermError`, `AuthError`,
// `ServiceError` (with their base `ServiceException`) and `ConfigError` are declared by the headers
// above in this namespace.
}  // namespace taloran_core
