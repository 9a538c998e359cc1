// The package root of taloran_auth: the names other packages take from the authentication package.
#pragma once

#include "auth/auth/auth_data_rule.hpp"
#include "auth/auth/guardroute.hpp"
#include "auth/engine/policyengine.hpp"
#include "auth/entity_table/t_auth_rule.hpp"
#include "auth/entity_table/t_auth_token.hpp"
#include "auth/entity_table/t_auth_user.hpp"
#include "auth/meta_config.hpp"
#include "auth/services/auth_service.hpp"
#include "auth/services/policysvc.hpp"

namespace taloran_auth {
// Declared by the headers above in this namespace: `AuthService` (with `AuthToken` and `oauth2_scheme`),
// `AuthRouter` with `AuthDataRule`, the user records `AuthUser`, `AuthUserRegister`, `AuthLogin`,
// `AuthPassword` and `AuthUserResponse`, `AuthRevokedToken`, the package's `MetaConfig()`,
// `PermissionEngine`, `AuthRule` and `PermissionService` with its default-policy table `PermissionRules`.
// The endpoints' router `Auth_Controller()` is in "auth/webapi/auth.hpp".
}  // namespace taloran_auth
