// Attaches the routers of the configured router packages to an application.
//
// For each entry of `AppConfig.routers()`, in order, that is enabled (the core package, which has no
// routes, is skipped): the package is imported by its dotted name through the module registry, with every
// module below it, and every module-level router bound there (a global defined with `web::APIRouter` among
// its bases) is included with the entry's prefix, in walk order and definition order.
//
// A package that cannot be imported, or that holds no router, fails the call with RouterImportError naming
// the package and the cause; nothing of that package is attached.
#pragma once

#include "platform/web/app.hpp"

#include <stdexcept>
#include <string>

namespace taloran_app {

class RouterImportError : public std::runtime_error {
public:
    RouterImportError(std::string package, const std::string& cause);
    const std::string& package() const noexcept { return package_; }

private:
    std::string package_;
};

void load_router(taloran::web::App& app);

}  // namespace taloran_app
