// The package root of taloran_core: the names other packages take from the core.
#pragma once

#include "core/config/app_config.hpp"
#include "core/engine/database_engine.hpp"
#include "core/exception/service_exception.hpp"
#include "core/logger/logging_.hpp"
#include "core/meta/routecfg.hpp"
#include "core/services/data_service.hpp"
#include "core/services/sessionhub.hpp"
#include "core/tools/core_util.hpp"

namespace taloran_core {
// Re-exported for the packages above: `logging`, `AppConfig`, `ValidError`, `PermError`, `AuthError`,
// `ServiceError` (with their base `ServiceException`) and `ConfigError` are declared by the headers
// above in this namespace, and so are `DatabaseEngine`, `AsyncSessionService`, `AsyncSession` (the SQL
// toolkit's session class), `MetaConfigSetting`, `QueryService`, `QueryRequest`, `DataService` and
// `CoreUtil`.
}  // namespace taloran_core
