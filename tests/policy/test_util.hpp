// Helpers shared by the policy tests: the case folders under tests/policy/cases and temp files.
#pragma once

#include "platform/policy/adapter.hpp"
#include "platform/policy/enforcer.hpp"
#include "tests/support/temp_dir.hpp"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace policy_test {

namespace fs = std::filesystem;
namespace pol = taloran::policy;

// Falls back to the working directory when TALORAN_SOURCE_DIR is unset, so tests started from the
// source root still find their files.
inline fs::path source_dir() {
    const char* s = std::getenv("TALORAN_SOURCE_DIR");
    return s ? fs::path(s) : fs::current_path();
}
inline fs::path cases_dir() {
    return source_dir() / "tests/policy/cases";
}

// Each subdirectory of the cases folder is one case. Names are sorted so that test order does not
// depend on directory order.
inline std::vector<std::string> case_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cases_dir()))
        if (e.is_directory()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Reads the whole file as bytes; a path that cannot be opened yields an empty string, not an
// error.
inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// One expected answer: the verdict, the request values, and the raw line for failure messages.
struct Decision {
    bool expected;
    std::vector<std::string> request;
    std::string line;
};

// Parses decisions.csv, skipping blank lines and # comments. The first value is the verdict, where
// anything but `true` counts as false, and the remaining values form the request.
inline std::vector<Decision> decisions(const std::string& name) {
    std::vector<Decision> out;
    std::istringstream in(read_file(cases_dir() / name / "decisions.csv"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        auto values = pol::parse_csv_values(line);
        Decision d{values[0] == "true", {values.begin() + 1, values.end()}, line};
        out.push_back(std::move(d));
    }
    return out;
}

// Reads rows through FileAdapter and adds each under its own ptype, so p and g rows reach their
// own named policies.
inline void load_file_policy(pol::Enforcer& e, const fs::path& csv) {
    pol::FileAdapter file(csv);
    for (const auto& r : file.load_policy()) e.add_named_policy(r.ptype, r.values);
}

using taloran_tests::TempDir;

}  // namespace policy_test
