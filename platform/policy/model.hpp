// Access-control models in the Casbin configuration format.
//
// A model file has five sections:
//
//   [request_definition]   r = sub, obj, act
//   [policy_definition]    p = sub, obj, act          (an optional field `eft` holds allow/deny)
//   [role_definition]      g = _, _                   (member, role)
//                          g2 = _, _, _               (member, role, domain)
//   [policy_effect]        e = some(where (p.eft == allow))
//   [matchers]             m = g(r.sub, p.sub) && r.obj == p.obj && r.act == p.act
//
// Lines starting with `#` or `;` are comments; a line ending in `\` continues on the next one.
// `Model` only parses and checks the text; the matcher is compiled by the enforcer that uses it.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace taloran::policy {

// Every error of this library: a bad model, a malformed policy row, a request of the wrong size.
class PolicyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One stored row: its type ("p", "g", "g2", ...) and its values in the order of the definition.
struct Rule {
    std::string ptype;
    std::vector<std::string> values;
    bool operator==(const Rule&) const = default;
};

// How the decisions of the matching policy rows combine into one answer.
enum class Effect {
    SomeAllow,       // some(where (p.eft == allow))
    NoDeny,          // !some(where (p.eft == deny))
    AllowAndNoDeny,  // some(where (p.eft == allow)) && !some(where (p.eft == deny))
};

// One role relation of [role_definition]: `g = _, _` has no domain, `g2 = _, _, _` has one.
struct RoleDefinition {
    std::string name;       // "g", "g2", ...
    std::size_t arity = 2;  // number of `_`: 2 without domains, 3 with
    bool has_domain() const { return arity == 3; }
};

class Model {
  public:
    // Parses a model text; throws PolicyError naming the section or key at fault.
    static Model from_text(std::string_view text);
    // Reads and parses a model file; throws PolicyError when it cannot be read or is invalid.
    static Model from_file(const std::filesystem::path& path);

    const std::vector<std::string>& request_tokens() const { return request_; }
    const std::vector<std::string>& policy_tokens() const { return policy_; }
    const std::vector<RoleDefinition>& roles() const { return roles_; }
    const RoleDefinition* role(std::string_view name) const;
    Effect effect() const { return effect_; }
    const std::string& matcher() const { return matcher_; }

    // Position of `name` among the request / policy fields, or -1.
    int request_index(std::string_view name) const;
    int policy_index(std::string_view name) const;

  private:
    std::vector<std::string> request_;
    std::vector<std::string> policy_;
    std::vector<RoleDefinition> roles_;
    Effect effect_ = Effect::SomeAllow;
    std::string matcher_;
};

}  // namespace taloran::policy
