// The authentication endpoints (module `taloran_auth.webapi.auth`): one router, `Auth_Controller`, below
// "/" + the package's router path, on the package's data source:
//
//     POST  /register   注册用户          open     envelope, data = the new user (never its hash)
//     POST  /login      用户登录 - json    open     envelope, data = the token object
//     POST  /token      OAuth2 form login  open     the token object itself
//     POST  /refresh    刷新Token          open     the new token object itself (the old one is spent)
//     POST  /logout     用户退出          login    envelope; every token of the request's login stops working
//     PATCH /password   修改密码          login    envelope; every earlier token stops working
//
// The application includes the router (the router loader finds it as the module's global); this module
// attaches it nowhere. Handlers catch nothing: failures are the domain exceptions the application's
// handlers answer (a taken user name is AuthError 400, bad credentials 401). A name is taken when an
// account has it, when it is one of `auth.default_admin_users`, or when a stored policy row binds it.
#pragma once

#include "auth/auth/guardroute.hpp"

#include <memory>

namespace taloran_auth {

// The module's router, built (with its six routes) on the first call, after the configuration is
// loaded; the same object for the whole process.
AuthRouter& Auth_Controller();
const std::shared_ptr<AuthRouter>& Auth_ControllerPtr();

}  // namespace taloran_auth
