// OAuth2 password flow: the request form and the bearer-token security scheme.
#pragma once

#include "platform/web/routing.hpp"

#include <boost/describe/class.hpp>

namespace taloran::web {

// The form of the OAuth2 password grant (application/x-www-form-urlencoded). Use as
// Form<OAuth2PasswordRequestForm>.
struct OAuth2PasswordRequestForm {
    std::optional<std::string> grant_type;  // "password" when given
    std::string username;
    std::string password;
    std::string scope;  // blank-separated scopes, default empty
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;

    std::vector<std::string> scopes() const;
    static model::FieldRules model_fields();
    static constexpr std::string_view model_name = "OAuth2PasswordRequestForm";
};
BOOST_DESCRIBE_STRUCT(OAuth2PasswordRequestForm, (),
                      (grant_type, username, password, scope, client_id, client_secret))

struct OAuth2PasswordBearerOptions {
    std::string tokenUrl;
    std::string scheme_name = "OAuth2PasswordBearer";
    std::string description;
    bool auto_error = true;  // false: a missing token gives an empty text instead of 401
};

// The bearer token of the request ("Authorization: Bearer <token>"). As a dependency, through a pointer to a
// long-lived object: Depends<&oauth2_scheme>. Without a token it answers 401 {"detail": "Not authenticated"}
// with "WWW-Authenticate: Bearer". Routes that depend on it carry the scheme in the OpenAPI document.
class OAuth2PasswordBearer {
  public:
    explicit OAuth2PasswordBearer(OAuth2PasswordBearerOptions options) : options_(std::move(options)) {}
    std::string operator()(Request& request) const;
    void document(RouteDoc& doc) const;
    const OAuth2PasswordBearerOptions& options() const noexcept { return options_; }

  private:
    OAuth2PasswordBearerOptions options_;
};

}  // namespace taloran::web
