/*
 * Records the current user's name and tenant in the user context through set_userctx, and reads
 * them back in _check_enable, which refuses a context that has tenant mode set but no tenant. The
 * query helpers build a "tenant_id = id" condition for models that have a tenant column.
 * check_permission refuses a record of another tenant. set_field_with_user_and_tenant fills the
 * tenant, creator, updater and time fields before a write. Models and records without a tenant
 * column skip the tenant steps, and the query helpers then never read the context.
 */
#include "core/tools/tenantgate.hpp"

#include "core/exception/service_exception.hpp"
#include "platform/runtime/modules.hpp"

#include <memory>

namespace taloran_core {

namespace sql = taloran::sql;

namespace {

// Each audit kind accepts either of two column spellings, and every one a record has is filled.
constexpr std::string_view kTenant = "tenant_id";
constexpr std::string_view kCreators[] = {"create_by", "create_person"};
constexpr std::string_view kCreationTimes[] = {"create_at", "create_date"};
constexpr std::string_view kUpdaters[] = {"update_by", "update_person"};
constexpr std::string_view kUpdateTimes[] = {"update_at", "update_date"};

// A tenant id of 0 is a missing tenant.
bool tenant_empty(const std::optional<std::int64_t>& id) {
    // An unset id and 0 both count as no tenant, so 0 never becomes a filter value.
    return !id || *id == 0;
}

// Whether the record's model has an attribute of that name; attributes of a record are its columns.
bool has_attr(const sql::Record& rec, std::string_view name) {
    return rec.table().has_column(name);
}

const sql::TableModel& model_of(const sql::ModelPtr& model) {
    // A null model is refused with TypeError before any column look-up.
    if (!model) throw TypeError("db_model", "db_model must be a table model, not None");
    return *model;
}

[[noreturn]] void refuse_other_tenant() {
    throw PermError({.message = "无权操作其他租户数据", .errors = "当前用户的租户与数据的租户信息不一致"});
}

}  // namespace

void TenantManager::disable() {
    // Both username and tenant are unset, and the enabled flag is given false.
    set_userctx(TenantUserInfo(std::nullopt, std::nullopt, false));
}

void TenantManager::set(SetOptions o) {
    set_userctx(TenantUserInfo(std::move(o.username), std::move(o.tenant_id)));
}

void TenantManager::set_from_token(SetFromTokenOptions o) {
    set_userctx(TenantUserInfo(std::move(o.username), std::move(o.tenant_id), std::move(o.tenant_enabled)));
}

TenantUserInfo TenantManager::_check_enable() {
    TenantUserInfo user = get_userctx();
    // Refuses only when the enabled flag is set and the tenant is missing or 0; an empty flag
    // passes with no tenant.
    if (user.tenant_enabled.is_set() && tenant_empty(user.tenant_id))
        throw ValidError({.message = "多租户模式,丢失租户标识",
                          .fields = "tenant_enabled",
                          .errors = "多租户模式下，tenant_id = null"});
    return user;
}

std::optional<sql::Expr> TenantManager::get_tenant_condition(ConditionOptions o) {
    const sql::TableModel& model = model_of(*o.db_model);
    // Models without tenants never touch the context, so they work where no user is set.
    if (!model.has_column(kTenant)) return std::nullopt;
    TenantUserInfo user = _check_enable();
    // An empty enabled flag or a missing tenant gives no condition, so the query runs unfiltered.
    if (user.tenant_enabled.is_empty() || tenant_empty(user.tenant_id)) return std::nullopt;
    return model.c(kTenant) == sql::Value(*user.tenant_id);
}

std::optional<sql::Expr> TenantManager::apply_tenant_condition(ApplyConditionOptions o) {
    const sql::TableModel& model = model_of(*o.db_model);
    if (!model.has_column(kTenant)) return *o.conditions;
    TenantUserInfo user = _check_enable();
    if (user.tenant_enabled.is_empty() || tenant_empty(user.tenant_id)) return *o.conditions;
    sql::Expr tenant = model.c(kTenant) == sql::Value(*user.tenant_id);
    // With no existing condition the tenant equality stands alone; otherwise both are joined with
    // AND, tenant first. For example, tenant 7 and name = 'a' give tenant_id = 7 AND name = 'a'.
    if (!o.conditions->has_value()) return tenant;
    return sql::and_(tenant, **o.conditions);
}

void TenantManager::check_permission(const sql::Record& db_model) {
    // The context check runs before the attribute test, so an invalid context fails even for a
    // record without a tenant column.
    TenantUserInfo user = _check_enable();
    if (!has_attr(db_model, kTenant)) return;
    // Plain inequality: with tenant mode off the user has no tenant, so only records without one pass.
    if (db_model.get(kTenant) != sql::Value(user.tenant_id)) refuse_other_tenant();
}

void TenantManager::set_field_with_user_and_tenant(sql::Record& db_model) {
    TenantUserInfo user = _check_enable();

    if (has_attr(db_model, kTenant)) {
        const sql::Value& current = db_model.get(kTenant);
        // An empty tenant is filled from the user, which may itself be empty. A set tenant that
        // differs from a known user tenant is refused.
        if (current.is_empty())
            db_model.set(kTenant, sql::Value(user.tenant_id));
        else if (!tenant_empty(user.tenant_id) && current != sql::Value(*user.tenant_id))
            refuse_other_tenant();  // nothing has been written yet
    }

    const sql::TableModel& columns = db_model.table();
    // Creator and creation time are filled only when empty, so later writes keep them; updater and
    // update time are overwritten on every call.
    for (std::string_view field : kCreators)
        if (has_attr(db_model, field) && db_model.get(field).is_empty())
            db_model.set(field, sql::Value(user.username));
    for (std::string_view field : kCreationTimes)
        if (has_attr(db_model, field) && db_model.get(field).is_empty())
            _setattr_column_value(columns, db_model, field);
    for (std::string_view field : kUpdaters)
        if (has_attr(db_model, field)) db_model.set(field, sql::Value(user.username));
    for (std::string_view field : kUpdateTimes)
        if (has_attr(db_model, field)) _setattr_column_value(columns, db_model, field);
}

void TenantManager::_setattr_column_value(const sql::TableModel& columns, sql::Record& db_model,
                                          std::string_view field) {
    const sql::Column& column = columns.column(field);
    // Date-times and times of day are stored without microseconds; columns of any other type are
    // left unchanged.
    switch (column.type.value_type()) {
        case sql::ValueType::DateTime:
            db_model.set(field, sql::DateTime::now_local().without_microseconds());
            break;
        case sql::ValueType::Date:
            db_model.set(field, sql::Date::today_local());
            break;
        case sql::ValueType::TimeOfDay: {
            sql::TimeOfDay now = sql::TimeOfDay::now_local();
            now.microsecond = 0;
            db_model.set(field, now);
            break;
        }
        case sql::ValueType::Other:
            break;
    }
}

TALORAN_MODULE("taloran_core.tools.tenantgate", [](taloran::rt::Module& m) {
    namespace rt = taloran::rt;
    rt::import_module("taloran_core.tools.userctx");
    rt::import_module("taloran_core.exception.service_exception");
    // The user-context and exception modules are imported first, then one shared TenantManager is
    // registered under its name.
    m.define("TenantManager", std::make_shared<TenantManager>());
});

}  // namespace taloran_core
