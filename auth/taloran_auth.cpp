// The package root module "taloran_auth": importing it binds `AuthService`, the name other packages take
// from the authentication package. It reads no configuration: the package's configuration-dependent
// objects (`MetaConfig`, the tables, `Auth_Controller`) are built when their own modules are imported.
#include "auth/taloran_auth.hpp"

#include "platform/runtime/modules.hpp"

namespace taloran_auth {

TALORAN_MODULE("taloran_auth", [](taloran::rt::Module& m) {
    m.define(
        "AuthService",
        taloran::rt::import_module("taloran_auth.services.auth_service").get<AuthService>("AuthService"));
});

}  // namespace taloran_auth
