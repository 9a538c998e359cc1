/*
 * Registers the runtime module "taloran_generic.services.crudsvc", whose initialiser does nothing
 * and imports no other modules.
 */
#include "generic/services/crudsvc.hpp"

#include "platform/runtime/modules.hpp"

namespace taloran_generic {

TALORAN_MODULE("taloran_generic.services.crudsvc", [](taloran::rt::Module&) {});

}  // namespace taloran_generic
