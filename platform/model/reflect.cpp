/*
 * Turns a type_info into the type's unqualified name, demangled where the ABI demangler succeeds
 * and left mangled otherwise.
 */
#include "platform/model/reflect.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace taloran::model::detail {

std::string demangled_name(const std::type_info& ti) {
    int status = 0;
    // The demangler returns a malloc'd buffer, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status),
                                             std::free);
    std::string full = (status == 0 && d) ? d.get() : ti.name();
    // The unqualified name: the part after the last "::" outside template arguments.
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < full.size(); ++i) {
        if (full[i] == '<') ++depth;
        if (full[i] == '>') --depth;
        // Only a top-level "::" moves the start, so "ns::Box<ns::Item>" gives "Box<ns::Item>".
        if (depth == 0 && full[i] == ':' && i + 1 < full.size() && full[i + 1] == ':') start = i + 2;
    }
    return full.substr(start);
}

}  // namespace taloran::model::detail
