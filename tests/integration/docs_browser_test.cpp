// The documentation pages in a real browser: headless Chromium loads "/docs" and "/redoc" from the demo
// server and the rendered DOM must hold Swagger UI's operation blocks and ReDoc's menu entries.
#include "tests/integration/demo_process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

namespace {

// A fixed path; the suite skips when nothing is there.
const char* chromium = "/usr/bin/chromium";

// The DOM after the page's scripts ran (virtual time lets them finish without real waiting).
std::string rendered_dom(const std::string& url, const e2e::fs::path& profile) {
    // The page's timers run on a virtual clock with a 15000 ms budget, and --dump-dom prints the
    // DOM on stdout; stderr is discarded. The URL is single-quoted for the shell and is built by
    // url() from a port and a path.
    std::string cmd = std::string(chromium) +
                      " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                      " --disable-background-networking --disable-component-update --disable-sync"
                      " --user-data-dir=" +
                      profile.string() + " --virtual-time-budget=15000 --dump-dom '" + url + "' 2>/dev/null";
    std::string out;
    // If popen fails, the result is an empty string, which each test rejects with
    // ASSERT_FALSE(dom.empty()).
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        std::array<char, 65536> buf;
        // Reads in 64 KiB chunks until fread returns 0, so a DOM of any size is collected.
        for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
        ::pclose(p);
    }
    return out;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The next search starts one character past the last match, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

class DocsInBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both skips come before the demo is started, so a machine without Chromium or the assets
        // never launches it.
        if (!e2e::fs::exists(chromium)) GTEST_SKIP() << "no Chromium at " << chromium;
        if (!e2e::fs::exists(e2e::source_dir() / "examples/demo/static/swagger-ui-bundle.js") ||
            !e2e::fs::exists(e2e::source_dir() / "examples/demo/static/redoc.standalone.js"))
            GTEST_SKIP() << "documentation assets not installed (run scripts/setup)";
        demo = std::make_unique<e2e::DemoProcess>();
        ASSERT_NE(demo->port(), 0) << demo->log();
        // The profile path joins the process id and the test name, so parallel runs and the two
        // tests never share one; it is removed first in case an earlier run left it behind.
        profile = e2e::fs::temp_directory_path() /
                  ("taloran-chromium-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        e2e::fs::remove_all(profile);
        e2e::fs::create_directories(profile);
    }
    void TearDown() override {
        // demo is empty when SetUp skipped or stopped early, and then nothing is stopped; profile
        // is removed either way.
        if (demo) {
            EXPECT_EQ(demo->stop(), 0);
        }
        e2e::fs::remove_all(profile);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(demo->port()) + path;
    }

    std::unique_ptr<e2e::DemoProcess> demo;
    e2e::fs::path profile;
};

TEST_F(DocsInBrowser, SwaggerUiRendersTheOperations) {
    std::string dom = rendered_dom(url("/docs"), profile);
    ASSERT_FALSE(dom.empty());
    // Needs at least two operation blocks; on failure, the start of the DOM is shown.
    EXPECT_GE(count(dom, "class=\"opblock opblock-"), 2u) << dom.substr(0, 2000);
    EXPECT_NE(dom.find("data-path=\"/hello\""), std::string::npos);
    EXPECT_NE(dom.find("data-path=\"/auth/register\""), std::string::npos);
}

TEST_F(DocsInBrowser, RedocRendersItsMenu) {
    std::string dom = rendered_dom(url("/redoc"), profile);
    ASSERT_FALSE(dom.empty());
    EXPECT_NE(dom.find("role=\"menu\""), std::string::npos) << dom.substr(0, 2000);
    EXPECT_GE(count(dom, "role=\"menuitem\""), 2u);
    // ReDoc's item id for GET /hello.
    EXPECT_NE(dom.find("data-item-id=\"operation/_hello_get\""), std::string::npos);
    EXPECT_NE(dom.find("注册用户"), std::string::npos);
}

}  // namespace
