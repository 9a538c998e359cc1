#include "core/exception/service_exception.hpp"

#include "platform/runtime/modules.hpp"

#include <type_traits>

namespace taloran_core {

// Out of line so that the vtable and type information of the family live in one unit: a handler in
// another library then catches exactly this ServiceException.
ServiceException::~ServiceException() = default;

static_assert(!std::is_default_constructible_v<ValidError>, "a domain exception always carries a message");

// Classes only: the module binds no values.
TALORAN_MODULE("taloran_core.exception.service_exception", [](taloran::rt::Module&) {});

}  // namespace taloran_core
