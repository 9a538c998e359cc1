// A matcher expression compiled once into a flat tree of typed nodes.
//
// Grammar: `||`, `&&`, `!`, `==`, `!=`, parentheses, string literals ('...' or "..."), `true`,
// `false`, request fields `r.NAME`, policy fields `p.NAME`, the role functions of the model
// (`g(a, b)`, `g2(a, b, domain)`) and keyMatch, keyMatch2, regexMatch. Types are checked when
// compiling: `&&`, `||` and `!` take booleans, `==` and `!=` take two operands of one type.
// Evaluation allocates nothing; texts are views into the request and the policy row.
#pragma once

#include "platform/policy/model.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace taloran::policy {

class Matcher {
  public:
    // Answers the role functions while evaluating; `role` indexes Model::roles().
    class RoleOracle {
      public:
        virtual bool has_link(std::size_t role, std::string_view member, std::string_view target,
                              std::string_view domain) const = 0;

      protected:
        ~RoleOracle() = default;
    };

    // Throws PolicyError with the position of the fault.
    static Matcher compile(const Model& model);

    // `row` holds the policy fields, or is empty when the policy has no rows at all (every p field is "").
    bool evaluate(std::span<const std::string_view> request, std::span<const std::string> row,
                  const RoleOracle& roles) const;

    // Conditions of the top-level conjunction that every matching row must meet; an enforcer indexes
    // its rows by them. `parts` empty: no usable condition, every row is a candidate.
    struct KeyPart {
        int policy_field;
        int request_field;
        bool via_role;  // the row's field must be the request's value or one of its roles
    };
    struct IndexPlan {
        std::vector<KeyPart> parts;
        std::size_t role = 0;           // role relation of the via_role part
        int domain_request_field = -1;  // domain of that role function taken from the request...
        std::string domain_literal;     // ...or given as a literal
        bool uses_domain = false;
    };
    const IndexPlan& index_plan() const { return plan_; }

    enum class Op : std::uint8_t {
        Str,
        Bool,
        ReqField,
        PolField,
        Eq,
        Ne,
        And,
        Or,
        Not,
        Role,
        KeyMatch,
        KeyMatch2,
        RegexMatch
    };
    struct Node {
        Op op;
        bool boolean = false;     // result type
        bool bool_value = false;  // Bool
        std::uint32_t index = 0;  // field index or role relation
        std::string text;         // Str
        std::vector<std::uint32_t> kids;
    };

  private:
    void make_plan(const Model& model);

    std::vector<Node> nodes_;
    std::uint32_t root_ = 0;
    IndexPlan plan_;

    // Set for the duration of one evaluate call; the evaluator is a const object shared by threads,
    // so these live in a per-call frame passed by pointer.
    struct Frame {
        std::span<const std::string_view> request;
        std::span<const std::string> row;
        const RoleOracle* roles;
    };
    bool eval_bool(std::uint32_t n, const Frame& f) const;
    std::string_view eval_str(std::uint32_t n, const Frame& f) const;
};

}  // namespace taloran::policy
