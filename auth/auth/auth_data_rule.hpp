// `AuthDataRule`: the rule of one protected route (method, path pattern, role, object, action), recorded
// by `AuthRouter` when the route is declared and looked up for every request to it.
//
//     AuthDataRule rule({.method = "GET",
//                        .pattern = AuthDataRule::convert_path_to_regex("/notes/{note_id}"),
//                        .data_obj = "note", .data_act = "read"});
//     rule.pattern.search("/notes/42");     // true
//     rule.pattern.search("/notes/42/x");   // false: anchored at both ends
//
// A pattern is the route path itself, matched segment by segment: "{name}" stands for exactly one
// non-empty path segment, "{name:path}" (last) for the rest of the path, and every other character is
// literal. Nothing of the path reaches a regular-expression engine, so a path holding ".", "*" or "("
// means just those characters, and matching takes time linear in the length of the request path.
// The request path is the raw one (percent-escapes undone per segment), the same text the HTTP layer
// routes on.
#pragma once

#include "platform/web/routing.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace taloran_auth {

// A compiled route-path pattern.
class RulePattern {
  public:
    explicit RulePattern(std::string_view path);

    // Whether the raw request path `path` is a concrete path of the route.
    bool search(std::string_view path) const;
    // The route path the pattern was made from.
    const std::string& path() const noexcept { return path_; }

    friend bool operator==(const RulePattern& a, const RulePattern& b) noexcept { return a.path_ == b.path_; }

  private:
    std::string path_;
    taloran::web::PathPattern pattern_;
};

class AuthDataRule {
  public:
    // The keywords of a rule, in the order the router records them.
    struct Options {
        std::string method;
        RulePattern pattern;
        std::optional<std::string> data_role = std::nullopt;
        std::optional<std::string> data_act = std::nullopt;
        std::optional<std::string> data_obj = std::nullopt;
    };

    explicit AuthDataRule(Options o)
        : method(std::move(o.method)),
          pattern(std::move(o.pattern)),
          data_role(std::move(o.data_role)),
          data_act(std::move(o.data_act)),
          data_obj(std::move(o.data_obj)) {}

    // The pattern of a route path; a path that does not begin with "/" is refused
    // (std::invalid_argument).
    static RulePattern convert_path_to_regex(std::string_view path) { return RulePattern(path); }

    std::string method;
    RulePattern pattern;
    std::optional<std::string> data_role;
    std::optional<std::string> data_act;
    std::optional<std::string> data_obj;

    friend bool operator==(const AuthDataRule&, const AuthDataRule&) = default;
};

}  // namespace taloran_auth
