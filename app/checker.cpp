/*
 * Runs the two start-up checks, and both do nothing in production. In production
 * check_metadata_to_database returns its input together with PROD_MESSAGE; otherwise it passes
 * both arguments on to DatabaseChecker. check_admin_user opens one session on the "Auth" data
 * source and, for each configured administrator name, creates the account only when no user with
 * that name exists and an initial password is configured. The module registration imports the core
 * packages before it defines the two functions.
 */
#include "app/checker.hpp"

#include "app/text_width.hpp"
#include "auth/entity_table/t_auth_user.hpp"
#include "auth/services/auth_service.hpp"
#include "core/taloran_core.hpp"
#include "core/tools/tools.hpp"
#include "platform/runtime/modules.hpp"

#include <algorithm>
#include <optional>

namespace taloran_app {

namespace rt = taloran::rt;
namespace sql = taloran::sql;
using taloran_core::AppConfig;
using taloran_core::logging;

boost::asio::awaitable<std::pair<sql::MetaData, std::string>> check_metadata_to_database(
    sql::MetaData source_metadata, std::string engine_name) {
    if (AppConfig.environment().is_prod())
        co_return std::pair{std::move(source_metadata), std::string(PROD_MESSAGE)};
    co_return co_await taloran_core::DatabaseChecker::metadata_to_database(std::move(source_metadata),
                                                                           std::move(engine_name));
}

namespace {

// The initial password, or none when the deployment gave none (a missing key counts as empty).
std::optional<std::string> initial_password() {
    // Checking has() first keeps a missing key away from the accessor; a key set to the empty text
    // is then treated the same way as a missing one.
    if (!AppConfig.has("auth.default_admin_password")) return std::nullopt;
    std::string password = AppConfig.auth().default_admin_password();
    if (password.empty()) return std::nullopt;
    return password;
}

}  // namespace

boost::asio::awaitable<void> check_admin_user() {
    if (AppConfig.environment().is_prod()) co_return;
    logging.debug_line();
    logging.debug("正在检查默认账户...");

    taloran_core::AsyncSessionService sessions;
    co_await sessions.get_session("Auth", [](taloran_core::AsyncSession& db) -> boost::asio::awaitable<void> {
        // Sets the tenant context, with the user "系统初始化" and the default tenant id, before the
        // first query of the session.
        taloran_core::TenantManager::set(
            {.username = "系统初始化", .tenant_id = AppConfig.get_default_tenant_id()});
        // The records and the service of the authentication package, imported only now.
        rt::import_module("taloran_auth.entity_table.t_auth_user");
        rt::import_module("taloran_auth");
        using taloran_auth::AuthService;
        using taloran_auth::AuthUser;
        using taloran_auth::AuthUserRegister;

        // The alignment width is counted in characters: for the names "admin" and "管理员" it is 5,
        // so "管理员" is padded with two blanks.
        std::size_t max_length = 0;
        for (const auto& name : AppConfig.auth().default_admin_users())
            max_length = std::max(max_length, char_length(name));

        const sql::Model& users = AuthUser::table();
        for (const auto& admin_user : AppConfig.auth().default_admin_users()) {
            // A user counts as present when any row has exactly this username; only then is the
            // name skipped without being created.
            auto auth_user = co_await taloran_core::QueryService::query_columns_first(
                db, users, users->c("username") == admin_user);
            if (auth_user) {
                logging.debug(pad_right(admin_user, max_length) + " 已存在");
                continue;
            }
            // The password is read again for each missing user, so the configuration in force at
            // that moment decides.
            auto password = initial_password();
            if (!password) {
                // An administrator with an empty password would be an open door: no account instead.
                logging.warning("默认账户 " + admin_user +
                                " 未创建: auth.default_admin_password 未配置（或设置环境变量 "
                                "TALORAN_DEFAULT_ADMIN_PASSWORD）");
                continue;
            }
            // The new record stores only the hash of the configured password.
            AuthUserRegister register_model{.username = admin_user,
                                            .name = admin_user,
                                            .password = AuthService::hash_password(*password)};
            taloran_core::CreateModel create_model(register_model);
            co_await taloran_core::DataService::create(db, users, std::move(create_model), users);
            logging.debug("创建 - " + admin_user);
        }
    });
}

TALORAN_MODULE("taloran_app.checker", [](rt::Module& m) {
    rt::import_module("taloran_core");
    rt::import_module("taloran_core.tools");
    using Check = boost::asio::awaitable<std::pair<sql::MetaData, std::string>>(sql::MetaData, std::string);
    m.define("check_metadata_to_database",
             std::make_shared<std::function<Check>>(check_metadata_to_database));
    m.define("check_admin_user",
             std::make_shared<std::function<boost::asio::awaitable<void>()>>(check_admin_user));
});

}  // namespace taloran_app
