// The identity a request runs for: user name, tenant and tenant mode, kept per request task.
//
// Whatever authenticates a request (or acts as a fixed system user) builds a `TenantUserInfo` and stores
// it with `set_userctx`; the tenant guard reads it back with `get_userctx`:
//
//     set_userctx(TenantUserInfo("alice", 7));           // tenant mode from auth.tenant.enabled
//     set_userctx(TenantUserInfo({.username = "bob", .tenant_id = 8, .tenant_enabled = true}));
//     TenantUserInfo user = get_userctx();                // HTTP 401 when nothing was stored
//
// The value lives in the task-local context variable `userctx` (named "user_info"): a request's task and
// what it awaits see it, tasks it spawns afterwards get a copy, concurrent requests never see each other's.
//
// Argument types: a user name is a text or none, a tenant id an integer or none. A `bool` or a text given
// as tenant id, or a number given as user name, does not compile; values that arrive dynamically (JSON)
// are checked by `TenantUserInfo::from_json`, which throws `TypeError` naming the argument.
#pragma once

#include "platform/runtime/context.hpp"

#include <boost/json/value.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace taloran_core {

// An argument of the wrong type; `argument()` names it ("username", "tenant_id").
class TypeError : public std::invalid_argument {
  public:
    TypeError(std::string argument, const std::string& what)
        : std::invalid_argument(what), argument_(std::move(argument)) {}
    const std::string& argument() const noexcept { return argument_; }

  private:
    std::string argument_;
};

namespace userctx_detail {
template <class T>
inline constexpr bool is_char_v =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
    std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
    std::is_same_v<T, char32_t>;
// An integer in the sense of a tenant id: no bool, no character.
template <class T>
concept TenantInteger = std::integral<T> && !std::is_same_v<T, bool> && !is_char_v<T>;
template <class T>
concept NotTenantInteger = !TenantInteger<T>;
template <class T>
concept Arithmetic = std::is_arithmetic_v<T>;
template <class T>
concept FloatOrChar = std::is_floating_point_v<T> || is_char_v<T>;
}  // namespace userctx_detail

// A user name as an argument: a text or none. Not default-constructible, so where an options struct
// declares it without a default the caller must give it.
class UserNameArg {
  public:
    UserNameArg(std::nullopt_t) {}
    UserNameArg(std::nullptr_t) {}
    UserNameArg(std::string s) : value_(std::move(s)) {}
    UserNameArg(std::string_view s) : value_(std::string(s)) {}
    UserNameArg(const char* s) {
        if (s) value_ = std::string(s);
    }
    UserNameArg(std::optional<std::string> s) : value_(std::move(s)) {}
    // Numbers and truth values are no user names.
    template <userctx_detail::Arithmetic T>
    UserNameArg(T) = delete;

    const std::optional<std::string>& value() const noexcept { return value_; }

  private:
    std::optional<std::string> value_;
};

// A tenant id as an argument: an integer or none. Truth values, characters and texts are refused.
class TenantIdArg {
  public:
    TenantIdArg(std::nullopt_t) {}
    TenantIdArg(std::nullptr_t) {}
    template <userctx_detail::TenantInteger I>
    TenantIdArg(I i) : value_(static_cast<std::int64_t>(i)) {}
    template <userctx_detail::TenantInteger I>
    TenantIdArg(const std::optional<I>& i) {
        if (i) value_ = static_cast<std::int64_t>(*i);
    }
    TenantIdArg(bool) = delete;
    template <userctx_detail::NotTenantInteger T>
    TenantIdArg(const std::optional<T>&) = delete;
    template <userctx_detail::FloatOrChar T>
    TenantIdArg(T) = delete;
    TenantIdArg(const char*) = delete;
    TenantIdArg(std::string_view) = delete;
    TenantIdArg(const std::string&) = delete;

    const std::optional<std::int64_t>& value() const noexcept { return value_; }

  private:
    std::optional<std::int64_t> value_;
};

// A flag that is tested for truth and otherwise kept as given: none, a truth value, a number or a text
// (or, from JSON, any value). Empty: none, false, zero or an empty text; every other value is set.
class Flag {
  public:
    Flag() = default;  // none
    Flag(std::nullopt_t) {}
    Flag(std::nullptr_t) {}
    Flag(bool b) : v_(b) {}
    template <userctx_detail::TenantInteger I>
    Flag(I i) : v_(static_cast<std::int64_t>(i)) {}
    Flag(double d) : v_(d) {}
    Flag(std::string_view s) : v_(s) {}
    Flag(const char* s) {
        if (s) v_ = std::string_view(s);
    }
    Flag(const std::string& s) : v_(std::string_view(s)) {}
    template <class T>
    Flag(const std::optional<T>& o) {
        if (o) *this = Flag(*o);
    }

    static Flag from_json(const boost::json::value& v) {
        Flag f;
        f.v_ = v;
        return f;
    }

    bool is_none() const noexcept { return v_.is_null(); }
    bool is_empty() const noexcept;
    bool is_set() const noexcept { return !is_empty(); }
    // The value as given (null for none).
    const boost::json::value& value() const noexcept { return v_; }
    // "None", "True", "False", numbers and texts as written; for logs and test output.
    std::string to_string() const;

    friend bool operator==(const Flag& a, const Flag& b) noexcept { return a.v_ == b.v_; }

  private:
    boost::json::value v_;
};

// The user, the tenant and the tenant mode of the current request. After construction: when
// `tenant_enabled` is empty, `tenant_id` is none.
class TenantUserInfo {
  public:
    struct Options {
        UserNameArg username = std::nullopt;
        TenantIdArg tenant_id = std::nullopt;
        // None: auth.tenant.enabled decides, read at construction.
        Flag tenant_enabled = {};
    };

    // Every argument defaults to none; a none `tenant_enabled` takes auth.tenant.enabled of `AppConfig`
    // as it is now (a failed read propagates). An explicit false stays false.
    TenantUserInfo(UserNameArg username = std::nullopt, TenantIdArg tenant_id = std::nullopt,
                   Flag tenant_enabled = {});
    explicit TenantUserInfo(Options o);

    // For values that arrive dynamically: `username` must be a JSON string or null, `tenant_id` a JSON
    // integer or null (a boolean, a string or a number with a fraction is refused). Throws TypeError
    // naming "username" (tested first) or "tenant_id"; `tenant_enabled` is taken as it is.
    static TenantUserInfo from_json(const boost::json::value& username, const boost::json::value& tenant_id,
                                    const boost::json::value& tenant_enabled = nullptr);

    std::optional<std::string> username;
    std::optional<std::int64_t> tenant_id;
    Flag tenant_enabled;
};

// The context variable "user_info": at most one TenantUserInfo per task, no default.
extern const taloran::rt::ContextVar<TenantUserInfo> userctx;

// Stores `user_info` for the rest of the current task (and the tasks it spawns afterwards), replacing
// any earlier value. The store is never undone.
void set_userctx(TenantUserInfo user_info);

// The TenantUserInfo stored in the current task. Throws the HTTP framework's HTTPException, status 401,
// when nothing was stored.
TenantUserInfo get_userctx();

// The detail text of that 401.
inline constexpr std::string_view userctx_missing_detail =
    "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)";

}  // namespace taloran_core
