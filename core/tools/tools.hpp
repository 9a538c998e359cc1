// The tools package of the core, `taloran_core.tools`: the names other packages take from it.
#pragma once

#include "core/tools/database_checker.hpp"
#include "core/tools/tenantgate.hpp"

namespace taloran_core {
// Re-exported: `TenantManager` (with `TenantUserInfo`, `set_userctx` and `get_userctx` of its context
// module) and `DatabaseChecker`, declared by the headers above in this namespace.
}  // namespace taloran_core
