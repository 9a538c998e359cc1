// Start-up of the demo program end to end: what the first start on empty databases creates, what a
// second start finds, what production leaves alone, and the loader's report of every kind of entry.
#include "tests/integration/demo_process.hpp"
#include "tests/web/http_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace {

// Options that app_yaml splices into the configuration; the defaults give a development start with
// only the demo's three routers.
struct StartupConfig {
    bool is_prod = false;
    // Router entries after the demo's own.
    std::string extra_routers = "";
};

// Builds app.yaml by string splicing: is_prod becomes the environment's flag, and extra_routers is
// pasted directly after the last router entry. It must therefore start with a newline and indent
// its items by two spaces, or they fall outside the routers list.
std::string app_yaml(const StartupConfig& c) {
    return std::string(R"(
webapp: {name: Taloran Demo, version: "0.1.0"}
environment: {model: prod-like, is_prod: )") +
           (c.is_prod ? "true" : "false") + R"(, logging_level: DEBUG}
auth:
  tenant: {enabled: true, default_tenant_id: 1}
  rebuild_auth_rule: false
  default_admin_users: [admin]
  default_admin_roles: [admin]
  jwt_secret: e2e-secret-of-at-least-32-bytes-length
  default_admin_password: e2e-admin-password
  access_token_expire_minutes: 30
  refresh_token_expire_minutes: 60
routers:
  - {name: taloran_core, enabled: true, prefix: "", check_database: false}
  - {name: taloran_auth, enabled: true, prefix: /auth, check_database: true}
  - {name: taloran_demo, enabled: true, prefix: "", check_database: true}
)" + c.extra_routers +
           R"(
databases: {Auth: "sqlite:///unused/auth.db", Meta: "sqlite:///unused/meta.db", Demo: "sqlite:///unused/demo.db"}
)";
}

// The log's lines without the facade's "Velmaris:LEVEL  : " head (the session manager's own left out).
std::vector<std::string> startup_lines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 is a prefix test, so only the logger's own lines are kept.
        if (line.rfind("Velmaris:", 0) != 0) continue;
        // The first ": " is the one after the padded level, because the logger prefix's colon is
        // followed by a letter. A line "<prefix>:INFO   : taloran_demo - Demo" becomes
        // "taloran_demo - Demo".
        std::string text = line.substr(line.find(": ") + 2);
        // Drops lines that contain the session word, which come from the session manager rather
        // than the loader.
        if (text.find("会话") != std::string::npos) continue;
        out.push_back(text);
    }
    return out;
}

// Tests for an exact whole-line match, not a substring, and ignores order.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The loader's and the account check's lines, in the order they came.
std::vector<std::string> check_lines(const std::vector<std::string>& lines) {
    // Keeps the router lines, the account check's opening line, its creation lines and its
    // "exists" lines, in log order, so that EXPECT_EQ compares the sequence as well as the
    // content.
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.starts_with("taloran_") || l.starts_with("正在检查默认账户") || l.starts_with("创建 - ") ||
            l.ends_with(" 已存在"))
            out.push_back(l);
    return out;
}

// Runs two starts on one DataDir. The first must create each checked router's tables and the
// administrator; the second must only name the routers and find the administrator.
TEST(DemoStartup, FirstStartCreatesTablesAndAdministratorAndTheSecondFindsThem) {
    e2e::ConfigDir config(app_yaml({}));
    e2e::DataDir data;
    {
        // The inner scope ends this process before the second one opens the same data.
        e2e::DemoProcess demo({.config_dir = config.path(), .data = &data});
        ASSERT_NE(demo.port(), 0) << demo.log();
        // Names are padded to the longest enabled name with a check. Both names here are 12
        // characters, so there is no padding.
        EXPECT_EQ(check_lines(startup_lines(demo.log())),
                  (std::vector<std::string>{
                      "taloran_auth - Auth - 数据源 Auth: 创建数据表: t_auth_user, t_auth_revoked_token",
                      "taloran_demo - Demo - 数据源 Demo: 创建数据表: t_note",
                      "正在检查默认账户...",
                      "创建 - admin",
                  }))
            << demo.log();
        // stop() returns the exit code, and 0 means a clean shutdown.
        EXPECT_EQ(demo.stop(), 0) << demo.log();
    }
    // The same config and DataDir let this start see what the first one made.
    e2e::DemoProcess again({.config_dir = config.path(), .data = &data});
    ASSERT_NE(again.port(), 0) << again.log();
    EXPECT_EQ(check_lines(startup_lines(again.log())), (std::vector<std::string>{
                                                           "taloran_auth - Auth",
                                                           "taloran_demo - Demo",
                                                           "正在检查默认账户...",
                                                           "admin 已存在",
                                                       }))
        << again.log();
    // The administrator made at the first start logs in with the configured password.
    auto token = testhttp::Client(again.port())
                     .request("POST", "/auth/token", "username=admin&password=e2e-admin-password",
                              {{"content-type", "application/x-www-form-urlencoded"}});
    // A 200 proves that the administrator and its password hash outlived the first process.
    EXPECT_EQ(token.status, 200) << token.body;
}

TEST(DemoStartup, ProductionOpensNoSessionForEitherCheck) {
    // Production finds its databases made: a development start made them.
    e2e::DataDir data;
    {
        // A development start runs first, so the production start below finds existing tables
        // instead of failing for want of them.
        e2e::ConfigDir dev(app_yaml({}));
        e2e::DemoProcess first({.config_dir = dev.path(), .data = &data});
        ASSERT_NE(first.port(), 0) << first.log();
        EXPECT_EQ(first.stop(), 0);
    }
    e2e::ConfigDir config(app_yaml({.is_prod = true}));
    e2e::DemoProcess demo({.config_dir = config.path(), .data = &data});
    ASSERT_NE(demo.port(), 0) << demo.log();
    // In production, each checked router logs a skip line instead of creating or listing tables,
    // and no account check runs.
    EXPECT_EQ(check_lines(startup_lines(demo.log())), (std::vector<std::string>{
                                                          "taloran_auth - Auth - 发布模式，不检查数据库",
                                                          "taloran_demo - Demo - 发布模式，不检查数据库",
                                                      }))
        << demo.log();
    // Neither check touches its data source; the generic directory's catalogue read on "Meta" is no check.
    for (const char* source : {"Auth", "Demo"}) {
        // Both spellings of the session message are searched, with and without the colon.
        EXPECT_EQ(demo.log().find(std::string("数据库会话 ") + source), std::string::npos) << demo.log();
        EXPECT_EQ(demo.log().find(std::string("数据库会话: ") + source), std::string::npos) << demo.log();
    }
}

TEST(DemoStartup, AnAddressThatCannotBeTakenEndsWithOneLineNamingTheSetting) {
    boost::asio::io_context io;
    // Binding port 0 lets the OS pick a free port. The acceptor stays open through the loop, so
    // the demo's bind to that port must fail.
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string taken = std::to_string(holder.local_endpoint().port());
    struct Case {
        std::string host, port;
        std::string line;
    };
    // The message names the setting that fits the failure: server.port when the port is in use,
    // and server.host when the address is not local.
    const Case cases[] = {
        {"127.0.0.1", taken,
         "taloran-demo: 地址 127.0.0.1:" + taken +
             " 无法使用（Address already in use），请修改 app.yaml 中的 server.port 或环境变量 TALORAN_PORT"},
        // A documentation address: not this machine's.
        {"192.0.2.1", "0",
         "taloran-demo: 地址 192.0.2.1:0 无法使用（Cannot assign requested address），请修改 app.yaml 中的 "
         "server.host 或环境变量 TALORAN_HOST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // This process has no config directory. Host and port come only from the environment
        // variables.
        e2e::DemoProcess demo({.env = {{"TALORAN_HOST", c.host}, {"TALORAN_PORT", c.port}}});
        // Port 0 means the process never started listening, and stop() then reports exit code 1.
        EXPECT_EQ(demo.port(), 0) << demo.log();
        EXPECT_EQ(demo.stop(), 1) << demo.log();
        std::string log = demo.log();
        // The appended newline checks that the message ends the line, with nothing tacked on after
        // it.
        EXPECT_NE(log.find(c.line + "\n"), std::string::npos) << log;
        // Library error categories, library names and header paths must not leak into the
        // user-facing line.
        for (const char* trace : {"system:", "boost", ".hpp"})
            EXPECT_EQ(log.find(trace), std::string::npos) << log;
    }
}

TEST(DemoStartup, TheLoaderReportsEveryKindOfEntry) {
    // Adds three entries: one that is disabled, one whose package cannot be imported, and one
    // enabled without a database check.
    e2e::ConfigDir config(app_yaml({.extra_routers = R"(
  - {name: taloran_switched_off, enabled: false, prefix: "", check_database: true}
  - {name: taloran_nowhere, enabled: true, prefix: "", check_database: true}
  - {name: taloran_unchecked, enabled: true, prefix: "", check_database: false}
)"}));
    e2e::DemoProcess demo({.config_dir = config.path()});
    ASSERT_NE(demo.port(), 0) << demo.log();
    auto lines = startup_lines(demo.log());
    // Width 15: the longest enabled name with a check, "taloran_nowhere".
    for (const char* line : {
             "[WARN] router 禁用 name: taloran_switched_off 如需启用，请设置 enabled: true ",
             "[ERROR] 无法导入包 taloran_nowhere: module not found: 'taloran_nowhere'",
             "taloran_nowhere - 跳过，无需检查",
             "taloran_unchecked - 跳过数据库检查",
             "taloran_auth    - Auth - 数据源 Auth: 创建数据表: t_auth_user, t_auth_revoked_token",
             "taloran_demo    - Demo - 数据源 Demo: 创建数据表: t_note",
         }) {
        // The lines are checked one at a time with has_line, so their order is not asserted.
        EXPECT_TRUE(has_line(lines, line)) << line << "\n" << demo.log();
    }
    // The server runs all the same, without the package it could not import.
    EXPECT_EQ(testhttp::get(demo.port(), "/hello").status, 200);
}

}  // namespace
