/*
 * Implements the OAuth2 password-flow helpers: splitting the form's scope text, the form's field
 * rules, taking a bearer token from the Authorization header, and recording the bearer scheme in a
 * route's OpenAPI security list.
 */
#include "platform/web/security.hpp"

namespace taloran::web {

std::vector<std::string> OAuth2PasswordRequestForm::scopes() const {
    std::vector<std::string> out;
    std::string_view s = scope;
    while (!s.empty()) {
        auto sp = s.find(' ');
        // A piece starting at 0 is empty, from a leading or doubled space, and is skipped: "a  b"
        // gives "a" and "b".
        if (sp != 0) out.emplace_back(s.substr(0, sp));
        if (sp == std::string_view::npos) break;
        s.remove_prefix(sp + 1);
    }
    return out;
}

model::FieldRules OAuth2PasswordRequestForm::model_fields() {
    return {{"grant_type", {.pattern = "^password$"}}, {"scope", {.default_ = ""}}};
}

std::string OAuth2PasswordBearer::operator()(Request& request) const {
    auto auth = request.header("authorization");
    std::string_view value = auth.value_or("");
    // The scheme runs to the first space; with no space there is no token.
    auto sp = value.find(' ');
    std::string_view scheme = value.substr(0, sp);
    std::string_view token = sp == std::string_view::npos ? std::string_view() : value.substr(sp + 1);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    // A missing header, a scheme other than "bearer" in any letter case, or a blank token fail
    // alike.
    if (!auth || !iequals(scheme, "bearer") || token.empty()) {
        if (!options_.auto_error) return {};
        Headers h;
        h.set("www-authenticate", "Bearer");
        throw HTTPException(401, "Not authenticated", std::move(h));
    }
    return std::string(token);
}

void OAuth2PasswordBearer::document(RouteDoc& doc) const {
    json::object scheme{{"type", "oauth2"},
                        {"flows", json::object{{"password", json::object{{"scopes", json::object()},
                                                                         {"tokenUrl", options_.tokenUrl}}}}}};
    if (!options_.description.empty()) scheme["description"] = options_.description;
    // A scheme already listed under this name is kept, so several dependencies on it add one
    // entry.
    for (const auto& s : doc.security)
        if (s.name == options_.scheme_name) return;
    doc.security.push_back({options_.scheme_name, std::move(scheme)});
}

}  // namespace taloran::web
