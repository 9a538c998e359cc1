/*
 * Keeps the route path text for equality tests and leaves matching to the compiled PathPattern;
 * search throws away the captured parameters and returns only whether the path matched.
 */
#include "auth/auth/auth_data_rule.hpp"

#include "platform/runtime/modules.hpp"

#include <vector>

namespace taloran_auth {

RulePattern::RulePattern(std::string_view path) : path_(path), pattern_(path) {}

bool RulePattern::search(std::string_view path) const {
    std::vector<std::pair<std::string, std::string>> params;
    return pattern_.match(path, params);
}

TALORAN_MODULE("taloran_auth.auth.auth_data_rule", [](taloran::rt::Module&) {});

}  // namespace taloran_auth
