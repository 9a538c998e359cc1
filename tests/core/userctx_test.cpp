/*
 * Tests TenantUserInfo and the per-task user context. Static assertions fix which argument types
 * compile for the positional and keyword constructors. Table cases check how the tenant flag is
 * chosen: an explicit flag wins and is kept as given, otherwise the configuration is read at each
 * construction, and an empty flag drops the tenant id. Further tests cover the type checks in
 * from_json, the emptiness rules of Flag, the 401 raised by reading an empty context, per-task
 * isolation under rt::run_sync, and how the tools modules are registered.
 */
#include "core/tools/userctx.hpp"

#include "core/tools/tools.hpp"
#include "platform/runtime/loop.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/web/exceptions.hpp"
#include "tests/core/tenant_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <optional>
#include <string>
#include <type_traits>

namespace taloran_core {
namespace {

namespace json = boost::json;
namespace rt = taloran::rt;
using tenant_test::ContextTest;
using tenant_test::load_config;

// A truth value or a text is no tenant id, a number no user name: such calls do not compile.
static_assert(std::is_constructible_v<TenantUserInfo, const char*, int>);
static_assert(std::is_constructible_v<TenantUserInfo, std::string, std::optional<long>, bool>);
static_assert(std::is_constructible_v<TenantUserInfo, std::nullopt_t, std::nullopt_t, int>);
static_assert(!std::is_constructible_v<TenantUserInfo, const char*, bool>);
static_assert(!std::is_constructible_v<TenantUserInfo, const char*, const char*>);
static_assert(!std::is_constructible_v<TenantUserInfo, const char*, std::string>);
static_assert(!std::is_constructible_v<TenantUserInfo, const char*, std::optional<bool>>);
static_assert(!std::is_constructible_v<TenantUserInfo, const char*, double>);
static_assert(!std::is_constructible_v<TenantUserInfo, const char*, char>);
static_assert(!std::is_constructible_v<TenantUserInfo, int>);
static_assert(!std::is_constructible_v<TenantUserInfo, bool>);
static_assert(!std::is_convertible_v<bool, TenantIdArg>);
static_assert(!std::is_convertible_v<const char*, TenantIdArg>);
static_assert(!std::is_convertible_v<int, UserNameArg>);
// An optional 64-bit id converts to TenantIdArg, so an unknown tenant can be passed as
// std::nullopt without unwrapping it.
static_assert(std::is_convertible_v<std::optional<std::int64_t>, TenantIdArg>);
// The same holds for the keyword form.
static_assert(std::is_constructible_v<TenantUserInfo::Options, const char*, int, bool>);
static_assert(!std::is_constructible_v<TenantUserInfo::Options, const char*, bool>);
static_assert(!std::is_constructible_v<TenantUserInfo::Options, int>);

using Info = TenantUserInfo;

// make is a plain function pointer, so each case's builder must be a capture-less lambda.
struct CtorCase {
    const char* name;
    bool config_enabled;
    Info (*make)();
    std::optional<std::string> username;
    std::optional<std::int64_t> tenant_id;
    Flag tenant_enabled;
};

// Whatever flag is chosen is stored exactly as given, so 0 and "" stay 0 and "" and do not become
// false. When the flag is empty, tenant_id is dropped. A null C string counts as no user name.
// from_json with a null flag falls back to the configuration, while a JSON 0.0 flag is kept and,
// being empty, drops the tenant.
TEST_F(ContextTest, ConstructorAppliesTenantModeAndDropsTheTenantWhenItIsOff) {
    const CtorCase cases[] = {
        {"explicit false wins over config on", true, [] { return Info("u", 5, false); }, "u", std::nullopt,
         false},
        {"config on decides", true, [] { return Info("u", 5); }, "u", 5, true},
        {"config off decides", false, [] { return Info("u", 5); }, "u", std::nullopt, false},
        {"explicit true wins over config off", false, [] { return Info("u", 5, true); }, "u", 5, true},
        {"zero counts as off and is kept", true, [] { return Info("u", 5, 0); }, "u", std::nullopt, 0},
        {"empty text counts as off and is kept", true, [] { return Info("u", 5, ""); }, "u", std::nullopt,
         ""},
        {"non-empty text counts as on", false, [] { return Info("u", 5, "no"); }, "u", 5, "no"},
        {"no arguments, config on", true, [] { return Info(); }, std::nullopt, std::nullopt, true},
        {"keywords", false, [] { return Info({.username = "k", .tenant_id = 9, .tenant_enabled = 1}); }, "k",
         9, 1},
        {"tenant id 0 stays 0", true, [] { return Info("u", 0); }, "u", 0, true},
        {"a null text pointer is no user name", true,
         [] { return Info(static_cast<const char*>(nullptr), 5); }, std::nullopt, 5, true},
        {"dynamic values", true, [] { return Info::from_json("j", 12, nullptr); }, "j", 12, true},
        {"dynamic flag kept as given", true, [] { return Info::from_json(nullptr, 12, json::value(0.0)); },
         std::nullopt, std::nullopt, Flag(0.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load_config(c.config_enabled);
        Info info = c.make();
        EXPECT_EQ(info.username, c.username);
        EXPECT_EQ(info.tenant_id, c.tenant_id);
        EXPECT_EQ(info.tenant_enabled, c.tenant_enabled) << info.tenant_enabled.to_string();
    }
}

// The configuration is read by each constructor call, not once, so switching it between calls
// changes the result. A configuration lacking auth.tenant raises ConfigError, but only when no
// flag is given and the configuration is actually consulted.
TEST_F(ContextTest, ConfigurationIsReadAtEachConstruction) {
    load_config(true);
    EXPECT_EQ(Info("u", 5).tenant_id, 5);
    load_config(false);
    EXPECT_EQ(Info("u", 5).tenant_id, std::nullopt);

    // A configuration without auth.tenant: the read fails and nothing is built.
    AppConfig.load_string("webapp: {name: x, version: '1'}\nauth: {rebuild_auth_rule: false}\n", "bare.yaml");
    EXPECT_THROW(Info("u", 5), ConfigError);
    EXPECT_NO_THROW(Info("u", 5, true)) << "a given flag needs no configuration";
}

// Each case gives one wrongly typed JSON value. The tenant id refuses booleans, strings, floats
// even when whole, such as 5.0, and integers above the int64 range. The TypeError must name the
// failing argument in both argument() and what().
TEST_F(ContextTest, DynamicValuesOfTheWrongTypeAreRefusedNamingTheArgument) {
    struct Case {
        const char* username;
        const char* tenant_id;
        const char* argument;
    };
    const Case cases[] = {
        {"5", "1", "username"},
        {"true", "1", "username"},
        {"[\"a\"]", "1", "username"},
        {"\"a\"", "true", "tenant_id"},
        {"\"a\"", "\"5\"", "tenant_id"},
        {"\"a\"", "5.0", "tenant_id"},
        {"\"a\"", "18446744073709551615", "tenant_id"},
        {"5", "true", "username"},  // the user name is tested first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.username) + ", " + c.tenant_id);
        try {
            Info::from_json(json::parse(c.username), json::parse(c.tenant_id));
            ADD_FAILURE() << "accepted";
        } catch (const TypeError& e) {
            EXPECT_EQ(e.argument(), c.argument);
            EXPECT_NE(std::string(e.what()).find(c.argument), std::string::npos) << e.what();
        }
    }
}

// Only none, false, zero numbers and the empty string count as empty. The text "0", a space, -1
// and empty JSON arrays and objects are all set. Flag equality also compares the kind of value, so
// Flag(0) and Flag(false) differ even though both are empty.
TEST(Flag, EmptinessFollowsNoneFalseZeroAndEmptyText) {
    for (const Flag& f :
         {Flag(), Flag(false), Flag(0), Flag(0.0), Flag(""), Flag::from_json(json::value(0u))})
        EXPECT_TRUE(f.is_empty()) << f.to_string();
    for (const Flag& f : {Flag(true), Flag(-1), Flag(0.5), Flag("0"), Flag(" "),
                          Flag::from_json(json::array{}), Flag::from_json(json::object{})})
        EXPECT_TRUE(f.is_set()) << f.to_string();
    EXPECT_FALSE(Flag(0) == Flag(false)) << "kept as given";
}

// The 401 carries one fixed detail text. The failed read must not store a default value, so
// userctx still has none afterwards.
TEST_F(ContextTest, GetWithoutStoreIsThe401WithItsExactDetail) {
    try {
        get_userctx();
        FAIL() << "no error";
    } catch (const taloran::web::HTTPException& e) {
        EXPECT_EQ(e.status_code, 401);
        EXPECT_EQ(e.detail, json::value("多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 "
                                        "auth=false 的路由也会该异常)"));
    }
    EXPECT_FALSE(userctx.has_value()) << "nothing is stored by the failed read";
}

// A second set_userctx replaces the first. A task started by rt::run_sync begins with an empty
// context: its own store is seen inside it, and reading without storing raises the 401. What a
// task stores does not reach the caller, which still sees "second".
TEST_F(ContextTest, TheLastStoreWinsAndTasksKeepTheirOwnValue) {
    set_userctx(Info("first", 1, true));
    set_userctx(Info("second", 2, true));
    EXPECT_EQ(get_userctx().username, "second");
    EXPECT_EQ(get_userctx().tenant_id, 2);

    // A fresh task sees nothing; what it stores stays in it.
    std::string inner = rt::run_sync([]() -> rt::asio::awaitable<std::string> {
        set_userctx(Info("inner", 3, true));
        co_return *get_userctx().username;
    }());
    EXPECT_EQ(inner, "inner");
    EXPECT_THROW(rt::run_sync([]() -> rt::asio::awaitable<void> {
                     (void)get_userctx();
                     co_return;
                 }()),
                 taloran::web::HTTPException);
    EXPECT_EQ(get_userctx().username, "second");
}

// Both module paths must give the same TenantManager, and the userctx module must export the very
// ContextVar object, registered under the name "user_info".
TEST(CoreToolsModules, PackageReExportsTheTenantGuard) {
    rt::Module& tools = rt::import_module("taloran_core.tools");
    EXPECT_EQ(tools.get<TenantManager>("TenantManager"),
              rt::import_module("taloran_core.tools.tenantgate").get<TenantManager>("TenantManager"));
    rt::Module& ctx = rt::import_module("taloran_core.tools.userctx");
    EXPECT_EQ(ctx.file_name(), "userctx.cpp");
    auto var = ctx.get<const rt::ContextVar<TenantUserInfo>>("userctx");
    ASSERT_TRUE(var);
    EXPECT_EQ(var->name(), "user_info");
    EXPECT_EQ(var.get(), &userctx);
}

}  // namespace
}  // namespace taloran_core
