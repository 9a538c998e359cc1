// Domain exceptions: the failures meant for API users.
//
// Each is built from an options struct whose fields are the exception's keywords, and raised at once:
//
//     throw ValidError({.message = "租户不能为空", .fields = "tenant_id", .errors = "tenant mode is on"});
//     throw PermError({.message = "非法访问，没有权限授权", .errors = "user::alice GET /items"});
//     throw ServiceError({.message = "路由没有配置数据源"});
//
// `message` is the text for the user; `errors` a short detail; `fields` the offending input. Nothing
// in the framework turns them into responses itself: the HTTP layer catches `ServiceException`, the one
// base, and answers with `status_code()`. They derive from std::exception, so code that handles
// ordinary errors handles them too. Building one never fails for lack of an optional keyword.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace taloran_core {

class ServiceException : public std::exception {
  public:
    ~ServiceException() override;

    // The message for the user.
    const char* what() const noexcept override { return message_.c_str(); }

    const std::string& message() const noexcept { return message_; }
    const std::optional<std::string>& errors() const noexcept { return errors_; }
    const std::optional<std::string>& fields() const noexcept { return fields_; }
    // The HTTP status the handlers answer with.
    int status_code() const noexcept { return status_code_; }
    // "ValidError", "PermError", "AuthError" or "ServiceError".
    std::string_view kind() const noexcept { return kind_; }

  protected:
    ServiceException(std::string_view kind, int status_code, std::string message,
                     std::optional<std::string> errors, std::optional<std::string> fields)
        : kind_(kind),
          status_code_(status_code),
          message_(std::move(message)),
          errors_(std::move(errors)),
          fields_(std::move(fields)) {}

  private:
    std::string_view kind_;
    int status_code_;
    std::string message_;
    std::optional<std::string> errors_;
    std::optional<std::string> fields_;
};

// Input or state that is not valid. Status 400 unless given.
class ValidError : public ServiceException {
  public:
    struct Options {
        std::string message;
        std::optional<std::string> fields = std::nullopt;
        std::optional<std::string> errors = std::nullopt;
        std::optional<int> status_code = std::nullopt;
    };
    explicit ValidError(Options o)
        : ServiceException("ValidError", o.status_code.value_or(400), std::move(o.message),
                           std::move(o.errors), std::move(o.fields)) {}
};

// Refused access. Status 403 unless given.
class PermError : public ServiceException {
  public:
    struct Options {
        std::string message;
        std::optional<std::string> errors = std::nullopt;
        std::optional<int> status_code = std::nullopt;
    };
    explicit PermError(Options o)
        : ServiceException("PermError", o.status_code.value_or(403), std::move(o.message),
                           std::move(o.errors), std::nullopt) {}
};

// A failure of the authentication endpoints (bad credentials, a user name already taken). Status 401
// unless given: a registration conflict, say, passes 409.
class AuthError : public ServiceException {
  public:
    struct Options {
        std::string message;
        std::optional<std::string> errors = std::nullopt;
        std::optional<int> status_code = std::nullopt;
    };
    explicit AuthError(Options o)
        : ServiceException("AuthError", o.status_code.value_or(401), std::move(o.message),
                           std::move(o.errors), std::nullopt) {}
};

// A service used without the setting it needs: a fault of the application's own configuration.
// Status 500 unless given.
class ServiceError : public ServiceException {
  public:
    struct Options {
        std::string message;
        std::optional<int> status_code = std::nullopt;
    };
    explicit ServiceError(Options o)
        : ServiceException("ServiceError", o.status_code.value_or(500), std::move(o.message), std::nullopt,
                           std::nullopt) {}
};

}  // namespace taloran_core
