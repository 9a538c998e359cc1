/*
 * Implements the checks behind the argument types, the construction of a TenantUserInfo with its
 * tenant mode settled, the JSON-checked factory and the per-task store. A none tenant_enabled is
 * filled from AppConfig at construction, and an empty one then clears the tenant id, so every
 * stored value already keeps the header's rule. set_userctx and get_userctx share the single
 * context variable userctx. The module "taloran_core.tools.userctx" publishes that variable and
 * both functions by name.
 */
#include "core/tools/userctx.hpp"

#include "core/config/app_config.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/web/exceptions.hpp"

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include <functional>
#include <memory>

namespace taloran_core {

namespace json = boost::json;

// Any non-empty array or object, and even an empty one, falls to the default branch and counts as
// set. Example: Flag(0.0) is empty, while Flag("0") is set because the text is not empty.
bool Flag::is_empty() const noexcept {
    switch (v_.kind()) {
        case json::kind::null:
            return true;
        case json::kind::bool_:
            return !v_.get_bool();
        case json::kind::int64:
            return v_.get_int64() == 0;
        case json::kind::uint64:
            return v_.get_uint64() == 0;
        case json::kind::double_:
            return v_.get_double() == 0.0;
        case json::kind::string:
            return v_.get_string().empty();
        default:
            return false;
    }
}

// Texts come back without quotes, while integers, doubles, arrays and objects go through
// json::serialize, so Flag(7) gives "7".
std::string Flag::to_string() const {
    switch (v_.kind()) {
        case json::kind::null:
            return "None";
        case json::kind::bool_:
            return v_.get_bool() ? "True" : "False";
        case json::kind::string:
            return std::string(v_.get_string());
        default:
            return json::serialize(v_);
    }
}

namespace {

// Kind names for the TypeError messages; the signed and the unsigned integer kinds both read
// "int".
const char* json_kind_name(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "bool";
        case json::kind::int64:
        case json::kind::uint64:
            return "int";
        case json::kind::double_:
            return "float";
        case json::kind::string:
            return "str";
        case json::kind::array:
            return "list";
        case json::kind::object:
            return "dict";
    }
    return "unknown";
}

}  // namespace

TenantUserInfo::TenantUserInfo(UserNameArg username_, TenantIdArg tenant_id_, Flag tenant_enabled_)
    : username(username_.value()), tenant_id(tenant_id_.value()) {
    // Read at each construction, so a changed setting applies to the next record.
    tenant_enabled =
        tenant_enabled_.is_none() ? Flag(AppConfig.auth().tenant().enabled()) : std::move(tenant_enabled_);
    // Any empty flag drops the tenant, not only false: TenantUserInfo("alice", 7, 0) ends with
    // tenant_id none.
    if (tenant_enabled.is_empty()) tenant_id = std::nullopt;
}

TenantUserInfo::TenantUserInfo(Options o)
    : TenantUserInfo(std::move(o.username), std::move(o.tenant_id), std::move(o.tenant_enabled)) {}

TenantUserInfo TenantUserInfo::from_json(const json::value& username, const json::value& tenant_id,
                                         const json::value& tenant_enabled) {
    std::optional<std::string> name;
    // The user name is checked before the tenant id, so a call with both arguments wrong reports
    // "username".
    if (username.is_string())
        name = std::string(username.get_string());
    else if (!username.is_null())
        throw TypeError("username",
                        fmt::format("username must be a text or None, not {}", json_kind_name(username)));

    std::optional<std::int64_t> tenant;
    // A JSON number with a fraction, even 7.0, is kept as a double and so falls to the last
    // branch.
    if (tenant_id.is_int64()) {
        tenant = tenant_id.get_int64();
    } else if (tenant_id.is_uint64()) {
        // Beyond the range of a tenant id; reported as a wrong value rather than wrapped around.
        throw TypeError("tenant_id", fmt::format("tenant_id is out of range: {}", tenant_id.get_uint64()));
    } else if (!tenant_id.is_null()) {
        throw TypeError("tenant_id", fmt::format("tenant_id must be an integer or None, not {}",
                                                 json_kind_name(tenant_id)));
    }
    // Any JSON value is accepted as the flag; a null becomes none, and the configuration then
    // decides.
    return TenantUserInfo(std::move(name), tenant, Flag::from_json(tenant_enabled));
}

const taloran::rt::ContextVar<TenantUserInfo> userctx{"user_info"};

void set_userctx(TenantUserInfo user_info) {
    (void)userctx.set(std::move(user_info));
}

TenantUserInfo get_userctx() {
    std::optional<TenantUserInfo> user = userctx.get();
    // The detail text is sent as a JSON string, the body of the 401.
    if (!user) throw taloran::web::HTTPException(401, json::value(json::string(userctx_missing_detail)));
    return std::move(*user);
}

TALORAN_MODULE("taloran_core.tools.userctx", [](taloran::rt::Module& m) {
    namespace rt = taloran::rt;
    rt::import_module("taloran_core.config.app_config");
    // The aliasing constructor with an empty owner points at the static variable without owning
    // it, so releasing the last pointer never deletes userctx.
    m.define("userctx",
             std::shared_ptr<const rt::ContextVar<TenantUserInfo>>(std::shared_ptr<void>(), &userctx));
    m.define("set_userctx", std::make_shared<std::function<void(TenantUserInfo)>>(set_userctx));
    m.define("get_userctx", std::make_shared<std::function<TenantUserInfo()>>(get_userctx));
});

}  // namespace taloran_core
