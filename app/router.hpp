// Attaches the routers of the configured router packages to an application.
//
// For each entry of `AppConfig.routers()`, in order, that is enabled (the core package, which has no
// routes, is skipped): the package is imported by its dotted name through the module registry, with every
// module below it, and every module-level router bound there (a global defined with `web::APIRouter` among
// its bases) is included with the entry's prefix, in walk order and definition order. The packages
// "taloran_auth" and "taloran_common" get no prefix: their routers carry their full paths.
//
// A package that cannot be imported (not found, or one of its modules fails while it is imported) is
// logged as an error naming the package and the cause, and nothing of it is attached; the other packages
// are, so one broken package does not keep the application from starting (the start-up loader reports
// the same package again). A package without routers (a folder of metadata and entities) is no error.
#pragma once

#include "platform/web/app.hpp"

namespace taloran_app {

void load_router(taloran::web::App& app);

}  // namespace taloran_app
