// Which database a test executable runs against. Each database suite is built once; CTest runs it a
// second time, labelled "postgres", with TALORAN_TEST_BACKEND=postgres, against the server of
// TALORAN_TEST_PG_URL.
#pragma once

#include <cstdlib>
#include <string_view>

namespace taloran_tests {

inline bool on_postgres() {
    static const bool pg = [] {
        const char* backend = std::getenv("TALORAN_TEST_BACKEND");
        return backend && std::string_view(backend) == "postgres";
    }();
    return pg;
}

}  // namespace taloran_tests
