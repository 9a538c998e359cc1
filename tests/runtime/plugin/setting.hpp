// A type shared by the test program and its plug-ins, to check that values cross the boundary.
#pragma once

#include <string>

namespace runtime_test {
struct Setting {
    std::string name;
    virtual ~Setting() = default;
};
struct SchemaSetting : Setting {
    std::string schema;
};
}  // namespace runtime_test
