// Static files: validators, conditional requests and byte ranges, for kept (small) and streamed (large)
// files.
#include "platform/web/web.hpp"

#include "tests/web/http_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace web = taloran::web;

namespace {

class StaticFilesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The directory name carries the process id, so separate runs of this suite on one machine
        // get separate folders; it is heap-allocated so TearDownTestSuite controls when it goes
        // away.
        dir = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("taloran-static-" + std::to_string(::getpid())));
        // Creating the css subfolder first lets the nested file below be written, and gives the
        // tests a real directory to request.
        std::filesystem::create_directories(*dir / "css");
        // app.js holds exactly 10 bytes, "let x = 1;", and every byte offset in the range cases
        // below counts from this content.
        std::ofstream(*dir / "app.js") << "let x = 1;";
        std::ofstream(*dir / "css" / "site.css") << "body{}";
        // Past what is kept in memory, so it is read from disk for every answer.
        std::string big(5 * 1024 * 1024, 'z');
        // Distinct markers at both ends let a range answer show which end of the 5 MiB file,
        // 5242880 bytes, was actually sent.
        big.replace(0, 5, "start");
        big.replace(big.size() - 3, 3, "end");
        // Binary mode writes the bytes exactly as they are, so the file size is exactly the
        // string's size.
        std::ofstream(*dir / "big.bin", std::ios::binary) << big;
        web::AppOptions options;
        // No OpenAPI URL is set; only the mounted files matter to these tests.
        options.openapi_url = std::nullopt;
        app = new web::App(std::move(options));
        app->mount("/static", std::make_shared<web::StaticFiles>(web::StaticFilesOptions{.directory = *dir}),
                   "static");
        // Port 0 asks the system for any free port, and server->port() later reports the one
        // chosen, so requests always go to the right place.
        server = new web::Server(*app, {.port = 0, .threads = 2});
        server->start();
    }
    static void TearDownTestSuite() {
        // The server holds a reference to *app, so it is stopped and deleted before the app; the
        // files are removed only after nothing can serve them.
        server->stop();
        delete server;
        delete app;
        std::filesystem::remove_all(*dir);
        delete dir;
    }
    static testhttp::Reply get(const std::string& target,
                               const std::map<std::string, std::string>& headers = {}) {
        return testhttp::get(server->port(), target, headers);
    }
    static std::filesystem::path* dir;
    static web::App* app;
    static web::Server* server;
};
std::filesystem::path* StaticFilesTest::dir = nullptr;
web::App* StaticFilesTest::app = nullptr;
web::Server* StaticFilesTest::server = nullptr;

// The first plain fetch supplies the validators. Each case then sends one or both conditional
// headers and expects 304 when the file counts as unchanged, or the full body otherwise. An ETag
// that appears in a list with a W/ prefix still matches, and "*" matches any existing file.
TEST_F(StaticFilesTest, ConditionalRequestsCompareValidators) {
    auto full = get("/static/app.js");
    ASSERT_EQ(full.status, 200);
    std::string etag = full.header("etag"), modified = full.header("last-modified");
    struct Case {
        std::map<std::string, std::string> headers;
        int status;
    };
    const Case cases[] = {
        {{{"if-none-match", etag}}, 304},
        {{{"if-none-match", "\"other\", W/" + etag}}, 304},
        {{{"if-none-match", "*"}}, 304},
        {{{"if-none-match", "\"v" + etag + "\""}}, 200},  // holds the tag as text, but names another tag
        {{{"if-none-match", "\"other\""}}, 200},
        {{{"if-modified-since", modified}}, 304},
        {{{"if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200},
        {{{"if-modified-since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 200},
        {{{"if-modified-since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
        {{{"if-modified-since", "not a date"}}, 200},
        // If-None-Match decides alone when both are sent.
        {{{"if-none-match", "\"other\""}, {"if-modified-since", modified}}, 200},
    };
    for (const auto& c : cases) {
        // std::map orders keys alphabetically, so in the case with both headers the trace shows
        // the if-modified-since value, not the tag.
        SCOPED_TRACE(c.headers.begin()->second);
        auto r = get("/static/app.js", c.headers);
        EXPECT_EQ(r.status, c.status);
        // Even a 304 answer carries the same ETag as the first full answer.
        EXPECT_EQ(r.header("etag"), etag);
        if (c.status == 304) {
            EXPECT_EQ(r.header("content-length"), "")
                << "a 304 describes the entity, it has no body of length 0";
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.body, "let x = 1;");
        }
    }
}

TEST_F(StaticFilesTest, SingleRangesAreServed) {
    std::string etag = get("/static/app.js").header("etag");
    struct Case {
        std::map<std::string, std::string> headers;
        int status;
        const char* body;
        const char* content_range;
    };
    const Case cases[] = {
        {{{"range", "bytes=0-3"}}, 206, "let ", "bytes 0-3/10"},
        {{{"range", "bytes=7-"}}, 206, " 1;", "bytes 7-9/10"},
        {{{"range", "bytes=-2"}}, 206, "1;", "bytes 8-9/10"},
        {{{"range", "bytes=-50"}}, 206, "let x = 1;", "bytes 0-9/10"},
        {{{"range", "bytes=4-400"}}, 206, "x = 1;", "bytes 4-9/10"},
        {{{"range", "bytes=10-"}}, 416, "", "bytes */10"},
        {{{"range", "bytes=-0"}}, 416, "", "bytes */10"},
        {{{"range", "bytes=0-1,4-5"}}, 200, "let x = 1;", ""},  // several ranges: the whole file
        {{{"range", "bytes=5-2"}}, 200, "let x = 1;", ""},
        {{{"range", "lines=1-2"}}, 200, "let x = 1;", ""},
        {{{"range", "bytes=0-3"}, {"if-range", etag}}, 206, "let ", "bytes 0-3/10"},
        {{{"range", "bytes=0-3"}, {"if-range", "\"old\""}}, 200, "let x = 1;", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.begin()->second);
        auto r = get("/static/app.js", c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("content-range"), c.content_range);
        // Accept-Ranges is expected on every answer, the 200 and 416 ones included.
        EXPECT_EQ(r.header("accept-ranges"), "bytes");
    }
    // The large file is streamed rather than kept in memory. The suffix and prefix ranges must
    // still cut it at exactly the right bytes, and an unranged request must return all 5242880
    // bytes.
    auto tail = get("/static/big.bin", {{"range", "bytes=-3"}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, "end");
    auto head = get("/static/big.bin", {{"range", "bytes=0-4"}});
    EXPECT_EQ(head.body, "start");
    EXPECT_EQ(get("/static/big.bin").body.size(), 5u * 1024 * 1024);
}

// A path ending in a slash never names a file, and a directory is never listed; dot segments and
// doubled slashes resolve to the same file as the plain path.
TEST_F(StaticFilesTest, ATrailingSlashNamesNoFile) {
    EXPECT_EQ(get("/static/app.js/").status, 404);
    EXPECT_EQ(get("/static/css/site.css/").status, 404);
    EXPECT_EQ(get("/static/css/").status, 404);
    EXPECT_EQ(get("/static/css/site.css").status, 200);
    EXPECT_EQ(get("/static/./css//site.css").body, "body{}");  // another spelling, the same file
}

// Moving the modification time an hour ahead guarantees the rewritten file differs from the served
// copy, even if the new write landed within the same timestamp tick.
TEST_F(StaticFilesTest, AChangedFileIsServedOnceItsCopyIsStale) {
    std::ofstream(*dir / "note.txt") << "one";
    EXPECT_EQ(get("/static/note.txt").body, "one");
    std::ofstream(*dir / "note.txt") << "two!";
    std::filesystem::last_write_time(*dir / "note.txt",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    // The new content may not be served immediately, so the loop polls every 100 ms for up to five
    // seconds before the final check decides.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string body;
    while ((body = get("/static/note.txt").body) != "two!" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(body, "two!");
    // Deleting the file must eventually turn the answer into 404; this uses the same five-second
    // poll.
    std::filesystem::remove(*dir / "note.txt");
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while ((status = get("/static/note.txt").status) != 404 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(status, 404);
}

}  // namespace
