/*
 * Tests the service exceptions, which all share the `ServiceException` base. Each subclass has a
 * fixed kind and a default status: 400 for validation, 403 for permission, 401 for authentication
 * and 500 for service errors. `AuthError` accepts a different status. The concepts check at
 * compile time which optional `fields` and `errors` keywords each Options struct accepts.
 */
#include "core/exception/service_exception.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <type_traits>

namespace taloran_core {
namespace {

// The keywords each exception takes are fixed by its options struct.
template <class O>
concept takes_fields = requires(O o) {
    o.fields;
};
template <class O>
concept takes_errors = requires(O o) {
    o.errors;
};
// Only `ValidError` takes `fields`, and `ServiceError` takes neither keyword.
static_assert(takes_fields<ValidError::Options> && takes_errors<ValidError::Options>);
static_assert(!takes_fields<PermError::Options> && takes_errors<PermError::Options>);
static_assert(!takes_fields<AuthError::Options> && takes_errors<AuthError::Options>);
static_assert(!takes_fields<ServiceError::Options> && !takes_errors<ServiceError::Options>);
static_assert(std::is_base_of_v<std::exception, ServiceException>);

// Each case throws through a lambda and is caught as the base, so kind, status, message and both
// optional details are all read from the base. `what()` returns the message.
TEST(ServiceException, OneBaseCarriesMessageDetailsAndStatus) {
    struct Case {
        std::function<void()> raise;
        std::string_view kind;
        int status;
        std::string message;
        std::optional<std::string> errors;
        std::optional<std::string> fields;
    };
    const Case cases[] = {
        {[] { throw ValidError({.message = "租户不能为空", .fields = "tenant_id", .errors = "no tenant"}); },
         "ValidError", 400, "租户不能为空", "no tenant", "tenant_id"},
        {[] { throw ValidError({.message = "only a message"}); }, "ValidError", 400, "only a message",
         std::nullopt, std::nullopt},
        {[] { throw PermError({.message = "非法访问，没有权限授权", .errors = "user::a"}); }, "PermError",
         403, "非法访问，没有权限授权", "user::a", std::nullopt},
        {[] { throw AuthError({.message = "用户名已存在", .errors = "alice", .status_code = 409}); },
         "AuthError", 409, "用户名已存在", "alice", std::nullopt},
        {[] { throw AuthError({.message = "密码错误"}); }, "AuthError", 401, "密码错误", std::nullopt,
         std::nullopt},
        {[] { throw ServiceError({.message = "路由没有配置数据源"}); }, "ServiceError", 500,
         "路由没有配置数据源", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        try {
            c.raise();
            // This is reached only when the lambda returns normally, which fails the case.
            FAIL() << "nothing raised";
        } catch (const ServiceException& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.status_code(), c.status);
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.errors(), c.errors);
            EXPECT_EQ(e.fields(), c.fields);
        }
    }
    // Ordinary-error handlers see them too.
    EXPECT_THROW(throw PermError({.message = "x"}), std::exception);
}

}  // namespace
}  // namespace taloran_core
