// The package root of taloran_auth: the names other packages take from the authentication package.
#pragma once

#include "auth/engine/policyengine.hpp"
#include "auth/entity_table/t_auth_rule.hpp"
#include "auth/services/policysvc.hpp"

namespace taloran_auth {
// Declared by the headers above in this namespace: `PermissionEngine`, `AuthRule`,
// `PermissionService` with its default-policy table `PermissionRules`.
}  // namespace taloran_auth
