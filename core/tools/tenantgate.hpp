// The tenant guard: tenant filter for queries, tenant check of records, audit stamping before writes.
//
// Every operation is static and works from the current request's TenantUserInfo (see userctx.hpp) and
// the model or record passed in; the guard keeps no state of its own.
//
//     TenantManager::set({.username = "系统初始化", .tenant_id = AppConfig.get_default_tenant_id()});
//     auto where = TenantManager::apply_tenant_condition({.db_model = orders, .conditions = orders->c("paid")
//     == true}); TenantManager::check_permission(record);                 // PermError: a record of another
//     tenant TenantManager::set_field_with_user_and_tenant(record);  // tenant_id, create_*/update_* stamped
//
// Tenant and audit attributes are recognised by column name on the record's table model:
//   tenant_id                       the user's tenant id, only when empty; another tenant is refused
//   create_by, create_person        the user name, only when empty
//   create_at, create_date          the current local time, only when empty
//   update_by, update_person        the user name, always (none too)
//   update_at, update_date          the current local time, always
// Each name of a pair is handled on its own. Times follow the column's value type: date-time and time of
// day without microseconds, or the date; a column of another type is left as it is. The clock is read
// for every column stamped. Empty means none, false, zero or an empty text.
#pragma once

#include "core/tools/userctx.hpp"
#include "platform/sql/expr.hpp"
#include "platform/sql/record.hpp"
#include "platform/sql/schema.hpp"

#include <optional>
#include <string_view>
#include <utility>

namespace taloran_core {

class TenantManager {
  public:
    // A keyword argument without a default: leaving it out of the designated initializer does not compile.
    template <class T>
    class Required {
      public:
        template <class U>
        Required(U&& v) requires std::constructible_from<T, U&&> : value_(std::forward<U>(v)) {}
        const T& operator*() const noexcept { return value_; }
        const T* operator->() const noexcept { return &value_; }

      private:
        T value_;
    };

    struct SetOptions {
        UserNameArg username;
        TenantIdArg tenant_id;
    };
    struct SetFromTokenOptions {
        UserNameArg username;
        TenantIdArg tenant_id;
        Flag tenant_enabled = {};  // none: auth.tenant.enabled decides
    };
    struct ConditionOptions {
        Required<taloran::sql::ModelPtr> db_model;
    };
    struct ApplyConditionOptions {
        Required<taloran::sql::ModelPtr> db_model;
        Required<std::optional<taloran::sql::Expr>> conditions;  // std::nullopt: no condition yet
    };

    // Setters: each stores a new TenantUserInfo in the current task, replacing what was there.
    // Tenant mode off for the rest of the task: no user name, no tenant, whatever the configuration says.
    static void disable();
    // A fixed user; tenant mode follows auth.tenant.enabled (the tenant id is dropped when it is off).
    static void set(SetOptions o);
    // The user of a verified token; `tenant_enabled` none lets the configuration decide.
    static void set_from_token(SetFromTokenOptions o);

    // `tenant_id == <user's tenant>` for a model with a tenant_id column while tenant mode is on and the
    // user has a tenant; nullopt otherwise. A model without tenant_id reads no context.
    static std::optional<taloran::sql::Expr> get_tenant_condition(ConditionOptions o);
    // `conditions` with the tenant condition put in front (`and_(tenant, conditions)`), the tenant
    // condition alone when `conditions` is nullopt, or `conditions` unchanged when no tenant applies.
    static std::optional<taloran::sql::Expr> apply_tenant_condition(ApplyConditionOptions o);

    // Throws PermError unless the record's tenant_id equals the user's tenant id (both may be none).
    // Reads the context first, also for a record without tenant_id.
    static void check_permission(const taloran::sql::Record& db_model);

    // Stamps the tenant and audit attributes of the record in place (see the table above). A record of
    // another tenant throws PermError before anything is written.
    static void set_field_with_user_and_tenant(taloran::sql::Record& db_model);

    // The current user: HTTPException 401 when nothing is stored, ValidError when tenant mode is on and
    // the user has no tenant.
    static TenantUserInfo _check_enable();

    // Writes the current local time into the attribute `field` of `db_model` as the value type of the
    // column `field` of `columns` asks for. A name that is no column of `columns` throws sql::AttributeError.
    static void _setattr_column_value(const taloran::sql::TableModel& columns, taloran::sql::Record& db_model,
                                      std::string_view field);
};

}  // namespace taloran_core
