// The HTTP application framework: include this for everything.
#pragma once

#include "platform/web/app.hpp"
#include "platform/web/docs.hpp"
#include "platform/web/exceptions.hpp"
#include "platform/web/http.hpp"
#include "platform/web/params.hpp"
#include "platform/web/routing.hpp"
#include "platform/web/security.hpp"
#include "platform/web/server.hpp"
#include "platform/web/staticfiles.hpp"
