// The default-account check against a real SQLite file of the "Auth" data source.
#include "app/checker.hpp"
#include "auth/entity_table/t_auth_user.hpp"
#include "auth/meta_config.hpp"
#include "auth/services/auth_service.hpp"
#include "core/taloran_core.hpp"
#include "core/tools/tools.hpp"
#include "tests/core/db_fixture.hpp"
#include "tests/core/stderr_capture.hpp"

#include <gtest/gtest.h>

namespace sql = taloran::sql;
using taloran_auth::AuthUser;
using taloran_core::AppConfig;
using taloran_core::AsyncSession;
using taloran_core::AsyncSessionService;
using taloran_core::testing::StderrCapture;
using taloran_core::testing::TempDir;

namespace {

// lines_of erases every captured line that equals this 60-dash rule, so the expected lists hold
// only the check's own messages.
const std::string separator(60, '-');

class AdminCheck : public ::testing::Test {
  protected:
    // Closing every session after each test keeps no connection to one test's temporary SQLite
    // file open into the next test.
    void TearDown() override { taloran_core::testing::run(AsyncSessionService().close_all()); }

    // Writes a whole configuration whose Auth database sits in this test's temporary directory.
    // users is a YAML list literal such as "[sa, admin]". An empty password leaves
    // default_admin_password blank. The doubled braces are fmt escapes for literal YAML braces.
    void load(const std::string& users, const std::string& password = "initial-pass-1",
              bool is_prod = false) {
        AppConfig.load_string(fmt::format(R"(
webapp: {{name: Test App, version: "1"}}
environment: {{model: prod, is_prod: {}, logging_level: DEBUG}}
auth:
  tenant: {{enabled: false, default_tenant_id: 1}}
  rebuild_auth_rule: false
  default_admin_users: {}
  default_admin_roles: [admin]
  default_admin_password: "{}"
databases: {{Auth: "{}"}}
routers: []
)",
                                          is_prod, users, password, dir.sqlite_url("auth.db")));
        taloran_core::logging._reset_for_testing();
    }

    // The user table, made the way the start-up loader makes it, with the given accounts already in it.
    void prepare(std::vector<std::string> existing = {}, std::string trigger = "") {
        auto& config = taloran_auth::MetaConfig();
        // The result is unused: the call only has to come before metadata_to_database turns the
        // registry's metadata into tables.
        AuthUser::table();
        // This capture keeps the table-creation output out of the test log until prepare returns.
        StderrCapture quiet;
        taloran_core::testing::run(
            taloran_core::DatabaseChecker::metadata_to_database(config.Registry->metadata, "Auth"));
        taloran_core::testing::run(
            AsyncSessionService().get_session("Auth", [&](AsyncSession& db) -> boost::asio::awaitable<void> {
                // Each existing account gets the placeholder password "x". The check still reports
                // such an account as existing, so it goes by name alone.
                for (const auto& name : existing) {
                    sql::Record row(AuthUser::table());
                    row.set("username", name).set("name", name).set("password", "x").set("is_active", true);
                    db.add(row);
                }
                // The trigger statement runs in the same session, after the rows are added and
                // before the flush.
                if (!trigger.empty()) co_await db.execute(trigger);
                co_await db.flush();
            }));
    }

    // The lines of one check run, without the facade's head and the session manager's own lines.
    std::vector<std::string> run_check() {
        StderrCapture capture;
        taloran_core::testing::run(taloran_app::check_admin_user());
        return lines_of(capture);
    }
    // Each line is cut after its first ": ", which ends the head. If a line has no ": ", find
    // gives npos, npos + 2 wraps to 1, and only the first character is dropped. Lines about
    // sessions and the session manager's start are removed too.
    static std::vector<std::string> lines_of(const StderrCapture& capture) {
        std::vector<std::string> out;
        for (auto& line : capture.lines()) {
            std::string text = line.substr(line.find(": ") + 2);
            if (text.find("会话") == std::string::npos && !text.starts_with("初始化: AsyncSessionManager"))
                out.push_back(text);
        }
        std::erase(out, separator);
        return out;
    }

    // Reads every user row in a fresh session. The tests index rows[1] as the account created
    // after the prepared one.
    std::vector<sql::Record> accounts() {
        return taloran_core::testing::run(AsyncSessionService().get_session(
            "Auth", [](AsyncSession& db) -> boost::asio::awaitable<std::vector<sql::Record>> {
                co_return co_await taloran_core::QueryService::query_columns_all(db, AuthUser::table(),
                                                                                 std::nullopt);
            }));
    }

    TempDir dir;
};

TEST_F(AdminCheck, CreatesTheMissingAccountsAndReportsTheOthersPaddedInCharacters) {
    load("[sa, admin]");
    prepare({"sa"});
    // Existing names are padded to the longest configured name. "admin" has 5 characters, so "sa"
    // gets 3 blanks plus the separating blank, 4 in all. Creation lines are not padded.
    EXPECT_EQ(run_check(), (std::vector<std::string>{"正在检查默认账户...", "sa    已存在", "创建 - admin"}));
    auto rows = accounts();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].get("username").as_text(), "admin");
    EXPECT_EQ(rows[1].get("name").as_text(), "admin");
    const std::string hash = rows[1].get("password").as_text();
    // The stored password is an Argon2id hash of the configured initial password, and it verifies
    // against that password.
    EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
    EXPECT_TRUE(taloran_auth::AuthService::verify_password("initial-pass-1", hash));

    // The width counts characters: four Chinese characters pad to the five of "admin" with one blank.
    load("[admin, 管理员甲]");
    EXPECT_EQ(run_check(),
              (std::vector<std::string>{"正在检查默认账户...", "admin 已存在", "创建 - 管理员甲"}));
    // A second run finds both names and creates nothing. The table keeps sa, admin and 管理员甲, three
    // rows.
    EXPECT_EQ(run_check(),
              (std::vector<std::string>{"正在检查默认账户...", "admin 已存在", "管理员甲  已存在"}));
    EXPECT_EQ(accounts().size(), 3u);
}

// With is_prod true the check returns before it logs anything or opens the Auth database, so
// stderr stays empty and the SQLite file never appears.
TEST_F(AdminCheck, ProductionLogsNothingAndOpensNoSession) {
    load("[admin]", "initial-pass-1", true);
    StderrCapture capture;
    taloran_core::testing::run(taloran_app::check_admin_user());
    EXPECT_EQ(capture.text(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "auth.db"));
}

// prepare is not called, so no user table exists. The run still succeeds because an empty name
// list leads to no query.
TEST_F(AdminCheck, NoNamesNoLookups) {
    load("[]");
    EXPECT_EQ(run_check(), std::vector<std::string>{"正在检查默认账户..."});
}

// With a blank password the check only warns for each name, and the table stays empty.
TEST_F(AdminCheck, WithoutAnInitialPasswordNoAccountIsCreated) {
    load("[admin]", "");
    prepare();
    EXPECT_EQ(run_check(),
              (std::vector<std::string>{
                  "正在检查默认账户...",
                  "[WARN] 默认账户 admin 未创建: auth.default_admin_password 未配置（或设置环境变量 "
                  "TALORAN_DEFAULT_ADMIN_PASSWORD）",
              }));
    EXPECT_TRUE(accounts().empty());
}

// The trigger aborts only the insert of "second". The run throws there and never reaches "third".
// "first" was already logged as created, yet it is gone, so all creations are rolled back
// together.
TEST_F(AdminCheck, AFailedCreationRollsBackAndStopsTheRun) {
    load("[first, second, third]");
    prepare({},
            "CREATE TRIGGER refuse_second BEFORE INSERT ON t_auth_user WHEN NEW.username = 'second' "
            "BEGIN SELECT RAISE(ABORT, 'second refused'); END");
    StderrCapture capture;
    EXPECT_ANY_THROW(taloran_core::testing::run(taloran_app::check_admin_user()));
    auto lines = lines_of(capture);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "创建 - first"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "创建 - third"), lines.end());
    EXPECT_TRUE(accounts().empty());  // "first" went with the rollback
}

}  // namespace
