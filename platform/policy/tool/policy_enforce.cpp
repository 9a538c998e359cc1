// policy-enforce: answers access requests against a model file and a policy file, for people
// debugging their policies.
//
//   policy-enforce MODEL_CONF POLICY_CSV            requests on standard input, one per line
//                                                    ("user::alice, note, read"); prints true or false
//   policy-enforce MODEL_CONF POLICY_CSV --roles S   prints the roles S holds, directly or through
//                                                    other roles, sorted, one per line
//
// Errors in the model, the policy or a request go to standard error, with a non-zero exit status.
#include "platform/policy/adapter.hpp"
#include "platform/policy/enforcer.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace pol = taloran::policy;

namespace {
int usage() {
    std::cerr << "usage: policy-enforce MODEL_CONF POLICY_CSV [--roles SUBJECT [--domain DOMAIN]]\n";
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::optional<std::string> roles_of;
    std::string domain;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--roles" || arg == "--domain") {
            if (i + 1 >= argc) return usage();
            (arg == "--roles" ? roles_of.emplace() : domain) = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage();
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) return usage();

    try {
        pol::Enforcer enforcer(pol::Model::from_file(positional[0]));
        pol::FileAdapter file(positional[1]);
        auto rules = file.load_policy();
        for (const auto& rule : rules) {
            try {
                enforcer.add_named_policy(rule.ptype, rule.values);
            } catch (const pol::PolicyError& e) {
                throw pol::PolicyError(positional[1] + ": " + pol::format_policy_line(rule) + ": " +
                                       e.what());
            }
        }

        if (roles_of) {
            auto roles = enforcer.get_implicit_roles_for_user(*roles_of, domain);
            std::sort(roles.begin(), roles.end());
            roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
            for (const auto& r : roles) std::cout << r << '\n';
            return 0;
        }

        int line_no = 0;
        for (std::string line; std::getline(std::cin, line);) {
            ++line_no;
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            try {
                auto values = pol::parse_csv_values(line);
                std::vector<std::string_view> request(values.begin(), values.end());
                std::cout << (enforcer.enforce(request) ? "true" : "false") << '\n';
            } catch (const pol::PolicyError& e) {
                std::cout.flush();
                std::cerr << "policy-enforce: request line " << line_no << ": " << e.what() << '\n';
                return 1;
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "policy-enforce: " << e.what() << '\n';
        return 1;
    }
}
