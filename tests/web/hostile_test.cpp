// Hostile and broken HTTP input: framing, limits, slow clients, and answers that stay well-formed.
#include "platform/web/web.hpp"
#include "platform/web/wire.hpp"

#include "tests/web/http_client.hpp"

#include <gtest/gtest.h>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace web = taloran::web;
namespace json = boost::json;

namespace {

// Builds a chunked POST to /echo with a Host field, so each case supplies only the chunk data and
// whatever follows it. The caller writes the last zero-size chunk and blank line itself; cases
// that leave them off test input that is cut short or grows without end.
std::string chunked_post(const std::string& chunks) {
    return "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

// Runs each byte string through web::read_requests with no socket and compares the statuses it
// yields: one per request the reader framed, 0 when the request was handed to the application and
// an HTTP status when it was refused. A refusal ends the list, so a request hidden behind it, such
// as the GET /admin appended to many cases, must never show up as a second entry.
TEST(Wire, FramingRulesDecideEveryRequest) {
    // Small limits keep the oversize cases cheap. A chunk of hex 41 = 65 bytes is one past the
    // 64-byte body limit and gives 413; a 2000-byte field or extension is past the 1024-byte
    // header limit.
    const web::ReadLimits limits{.header_limit = 1024, .body_limit = 64};
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string smuggled = "GET /admin HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string many_extensions;
    // Each chunk line "1;ext=abcdefghijklmnop\r\n" is 24 bytes, so 60 of them add 1440 bytes of
    // extensions. That is more than the 1024-byte header limit although no single extension comes
    // near it, so the case shows that extensions are counted together.
    for (int i = 0; i < 60; ++i) many_extensions += "1;ext=abcdefghijklmnop\r\nx\r\n";
    struct Case {
        std::string bytes;
        std::vector<int> statuses;  // one per request read; 0: handed to the application
    };
    // HTTP/1.1 without Host is refused, while HTTP/1.0 without it passes; duplicate Host fields
    // are refused in both versions. A Transfer-Encoding whose last coding is chunked but which
    // lists another coding first gives 501, because the framing is clear and only the coding is
    // unsupported. Every other mix gives 400.
    const Case cases[] = {
        {get + get, {0, 0}},
        {"GET / HTTP/1.0\r\n\r\n", {0}},
        {"GET / HTTP/1.1\r\n\r\n", {400}},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", {400}},
        // Framing: only one final "chunked" frames a body; everything else would let a request hide in it.
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, {400}},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, {400}},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled,
         {400}},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \"chunked\"\r\n\r\n" + smuggled, {400}},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunkd\r\n\r\n" + smuggled, {400}},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked;x=1\r\n\r\n0\r\n\r\n", {400}},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" + smuggled,
         {400}},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {400}},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400}},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", {501}},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n",
         {501}},
        // Obsolete line folding, framing fields included.
        {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", {400}},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", {400}},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\t3\r\n\r\nabc", {400}},
        // Chunked bodies: extensions and trailers count against the header limit.
        {chunked_post("3;a=b\r\nabc\r\n0\r\nX-T: 1\r\n\r\n") + get, {0, 0}},
        {chunked_post("3;" + std::string(2000, 'a') + "\r\nabc\r\n0\r\n\r\n"), {400}},
        {chunked_post("3;" + std::string(100000, 'a')), {400}},
        {chunked_post(many_extensions + "0\r\n\r\n"), {400}},
        {chunked_post("0\r\nX-T: " + std::string(2000, 'a') + "\r\n\r\n"), {431}},
        {chunked_post("0\r\nX-T: " + std::string(100000, 'a')), {431}},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", {431}},
        {chunked_post("41\r\n" + std::string(65, 'b') + "\r\n0\r\n\r\n"), {413}},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", {400}},
        {"GET / HTTP/1.1\r\nHost: x\r\n", {400}},
    };
    // The trace shows the first 90 bytes of the failing case, since some cases are 100000 bytes
    // long.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 90));
        std::vector<int> statuses;
        // Only each outcome's status is compared; the requests handed on are not inspected here.
        for (const auto& o : web::read_requests(c.bytes, limits)) statuses.push_back(o.status);
        EXPECT_EQ(statuses, c.statuses);
    }
    // Under generous limits a field may outgrow what the parser can store (64 KiB): refused, not thrown.
    const web::ReadLimits generous{.header_limit = 1 << 20, .body_limit = 64};
    // A single field line of 70000 bytes is more than the 64 KiB the parser can store. The 1 MiB
    // header limit ensures the configured limit is not what fires. Each string must come back as
    // exactly one 431 outcome, not as an exception and not as an empty list.
    for (const std::string& bytes :
         {chunked_post("0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n"),
          "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"}) {
        auto outcomes = web::read_requests(bytes, generous);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].status, 431);
    }
}

// One chunked request with trailer fields goes through a RequestReader. The trailer names,
// Authorization among them, must not be found in message(), while Host from the real header stays
// and the body "hi" is intact.
TEST(Wire, TrailersAreDroppedNotMergedIntoTheHeader) {
    // The reader is built with default limits ({}).
    web::RequestReader reader({});
    boost::beast::flat_buffer buffer;
    std::string bytes = chunked_post("2\r\nhi\r\n0\r\nAuthorization: Bearer forged\r\nX-Trailer: 1\r\n\r\n");
    // The bytes are copied into the buffer's writable area and committed, the same way a socket
    // read would fill it.
    auto dst = buffer.prepare(bytes.size());
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(dst.data()));
    buffer.commit(bytes.size());
    // All the bytes are present, so one step must frame the whole request.
    ASSERT_EQ(reader.step(buffer), web::RequestReader::Event::done);
    auto& msg = reader.message();
    EXPECT_EQ(msg.body(), "hi");
    EXPECT_EQ(msg.count("authorization"), 0u);
    EXPECT_EQ(msg.count("x-trailer"), 0u);
    EXPECT_EQ(msg.count("host"), 1u);
    // An empty buffer shows that the trailers were consumed, and not left behind to be read as the
    // start of a next request.
    EXPECT_EQ(buffer.size(), 0u);
}

// Sends `bytes` and reads until the server closes; fails the test when it has not closed within `limit`.
std::string exchange(unsigned short port, const std::string& bytes,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // SO_RCVTIMEO makes a recv that waits longer than `limit` fail with EAGAIN or EWOULDBLOCK
    // instead of blocking. For example, 5000 ms gives tv_sec 5 and tv_usec 0; 1500 ms gives 1 and
    // 500000.
    testhttp::Client c(port);
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::asio::write(c.socket(), boost::asio::buffer(bytes));
    std::string out;
    char buf[4096];
    // Reads until recv returns 0 on an orderly close or fails. The data is appended as it arrives,
    // so a reply in several segments is joined.
    for (;;) {
        ssize_t n = ::recv(c.socket().native_handle(), buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // Only a timeout counts as a failure, meaning the server kept the socket open; any other
        // error, or a close, just ends the reply.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            ADD_FAILURE() << "the connection was left open";
        return out;
    }
}

// Counts matches, including overlapping ones, because each search restarts one byte after the
// previous match. An empty `what` matches at every position, s.size() + 1 times.
std::size_t count(std::string_view s, std::string_view what) {
    std::size_t n = 0;
    for (auto i = s.find(what); i != std::string_view::npos; i = s.find(what, i + 1)) ++n;
    return n;
}

// /admin answers "secret", which the refusal test looks for to prove a smuggled request was never
// served. /id echoes X-Request-Id, or "-" when that field is absent. /echo returns the request
// body.
std::unique_ptr<web::App> make_app() {
    web::AppOptions options;
    options.openapi_url = std::nullopt;
    auto app = std::make_unique<web::App>(std::move(options));
    app->get("/hello", [] { return json::value(json::object{{"message", "hello"}}); });
    app->get("/admin", [] { return json::value("secret"); });
    app->post("/echo", {}, [](web::Request& r) { return r.body; });
    app->get("/id", {}, [](web::Header<"x-request-id", std::optional<std::string>> id) {
        return json::value(json::object{{"request_id", id.value.value_or("-")}});
    });
    return app;
}

// The server writes the heads of most answers itself; byte for byte they must be what Beast writes for the
// same answer, which stays the path of the rest.
TEST(Wire, ResponseHeadsAreWhatBeastWrites) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // version is 11 or 10, for HTTP/1.1 or 1.0. written_here is what format_response_head must
    // return: false for answers it leaves to Beast.
    struct Case {
        const char* name;
        int status;
        unsigned version;
        bool keep_alive;
        bool head;
        Fields fields;
        bool written_here;
    };
    const Fields json_type{{"content-type", "application/json"}};
    // The answers left to Beast are those with status 204, 304 or 1xx, a handler's own Connection,
    // Content-Length or Transfer-Encoding field, or a field over 64 KiB. For these,
    // format_response_head must write nothing. Padded, duplicate, CR LF, NUL and empty values must
    // still match Beast byte for byte.
    const Case cases[] = {
        {"JSON", 200, 11, true, false, json_type, true},
        {"closing", 404, 11, false, false, json_type, true},
        {"HTTP/1.0 kept alive", 200, 10, true, false, {}, true},
        {"HTTP/1.0 closing", 422, 10, false, false, json_type, true},
        {"HEAD", 200, 11, true, true, {{"content-type", "text/html; charset=utf-8"}}, true},
        {"odd fields",
         201,
         11,
         true,
         false,
         {{"X-Pad", " \tpadded\t "},
          {"x-dup", "1"},
          {"X-Dup", "2"},
          {"bad", "a\r\nb"},
          {"nul", std::string("a\0b", 3)},
          {"empty", ""},
          {"Location", "/x"}},
         true},
        {"unknown status", 299, 11, true, false, {}, true},
        {"no content", 204, 11, true, false, json_type, false},
        {"not modified", 304, 11, true, false, {}, false},
        {"switching", 101, 11, true, false, {}, false},
        {"handler's connection", 200, 11, true, false, {{"Connection", "upgrade"}}, false},
        {"handler's length", 200, 11, false, false, {{"content-length", "5"}}, false},
        {"handler's coding", 200, 11, true, false, {{"Transfer-Encoding", "chunked"}}, false},
        {"huge field", 200, 11, true, false, {{"x-big", std::string(70000, 'b')}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web::Response r;
        r.status = c.status;
        for (const auto& [k, v] : c.fields) r.headers.add(k, v);
        // 204, 304 and 1xx answers carry no body, so theirs is empty. The others get a 10-byte
        // JSON body, whose size is what format_response_head is told as the length.
        r.body = c.status == 204 || c.status == 304 || c.status < 200 ? "" : "{\"body\":1}";
        std::string head;
        bool written_here =
            web::format_response_head(head, r.status, c.version, r.headers, c.keep_alive, r.body.size());
        EXPECT_EQ(written_here, c.written_here);
        if (!written_here) {
            EXPECT_EQ(head, "");
            continue;
        }
        // An exception from Beast fails only this case instead of ending the whole test.
        std::ostringstream beast_bytes;
        try {
            beast_bytes << web::response_message(r, c.version, c.keep_alive, c.head);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        // format_response_head takes no HEAD flag, so its head for a HEAD answer must equal
        // Beast's head exactly, length included. Only the body is left out of the comparison.
        EXPECT_EQ(head + (c.head ? "" : r.body), beast_bytes.str());
    }
}

// A real server on a port the system picks (0) gets each refused request. The reply must start
// with the expected status line, hold exactly one "HTTP/1.1 " so nothing behind the refusal was
// answered, and never contain /admin's "secret". The final GET shows that the server still serves
// after all of them.
TEST(Server, RefusedRequestsAreAnsweredAndTheConnectionClosed) {
    auto app = make_app();
    web::Server server(*app, {.port = 0, .threads = 1});
    server.start();
    const std::string smuggled = "GET /admin HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string bytes;
        const char* status_line;
    };
    const Case cases[] = {
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
         "HTTP/1.1 400 Bad Request"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n" +
             smuggled,
         "HTTP/1.1 400 Bad Request"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "HTTP/1.1 501 Not Implemented"},
        {"GET /hello HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n folded\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        // A trailer field past 64 KiB once left the connection open for good.
        {chunked_post("0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n") + smuggled,
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {chunked_post("1;" + std::string(300000, 'e') + "\r\nx\r\n0\r\n\r\n"), "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 90));
        // exchange fails the case if the server leaves the connection open after its refusal.
        std::string reply = exchange(server.port(), c.bytes);
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line);
        EXPECT_EQ(count(reply, "HTTP/1.1 "), 1u) << "nothing after the refusal is served";
        EXPECT_EQ(reply.find("secret"), std::string::npos);
    }
    EXPECT_EQ(testhttp::get(server.port(), "/hello").status, 200);
    server.stop();
}

// The header is 37 bytes plus 1000 of padding, sent one byte every 20 ms, so about 20.7 s in all.
// The test expects the server to close within 3 s, far before the trickle could end and before the
// 30 s idle timeout would fire.
TEST(Server, HeaderSentByteByByteGetsTheReadTimeout) {
    auto app = make_app();
    web::Server server(*app, {.port = 0,
                              .threads = 1,
                              .read_timeout = std::chrono::milliseconds(300),
                              .idle_timeout = std::chrono::seconds(30)});
    server.start();
    testhttp::Client c(server.port());
    std::atomic<bool> closed{false};
    // The writer stops once `closed` is set, or when a write fails after the server has closed.
    std::thread trickle([&] {
        const std::string header = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000, 'p');
        boost::system::error_code ec;
        for (char ch : header) {
            if (closed) break;
            boost::asio::write(c.socket(), boost::asio::buffer(&ch, 1), ec);
            if (ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto start = std::chrono::steady_clock::now();
    char buf[256];
    boost::system::error_code ec;
    // read_some returns 0 bytes with an error once the server closes; the server never sends an
    // answer here.
    std::size_t n = c.socket().read_some(boost::asio::buffer(buf), ec);  // returns when the server closes
    // Set before the join so that the writer thread ends its loop instead of sleeping through the
    // rest of the header.
    closed = true;
    auto waited = std::chrono::steady_clock::now() - start;
    trickle.join();
    EXPECT_EQ(n, 0u);
    EXPECT_LT(waited, std::chrono::seconds(3)) << "cut off by the read timeout, not the idle timeout";
    server.stop();
}

// For each version the request announces a 3-byte body with Expect: 100-continue and Connection:
// close. Connection: close lets raw() end when the server closes. HTTP/1.1 must get the interim
// 100 first; HTTP/1.0 must never get one.
TEST(Server, ContinueIsSentToHttp11ClientsOnly) {
    auto app = make_app();
    web::Server server(*app, {.port = 0, .threads = 1});
    server.start();
    for (std::string version : {"1.1", "1.0"}) {
        SCOPED_TRACE(version);
        testhttp::Client c(server.port());
        boost::asio::write(c.socket(),
                           boost::asio::buffer("POST /echo HTTP/" + version +
                                               "\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
                                               "Connection: close\r\n\r\n"));
        if (version == "1.1") {
            char buf[64];
            // The first read must hold exactly the interim answer and nothing else.
            std::size_t n = c.socket().read_some(boost::asio::buffer(buf));
            EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time for a wrong 100 to arrive
        }
        std::string reply = c.raw("abc");
        // The status line carries the request's own version, and the body "abc" is echoed with
        // 200.
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/" + version + " 200 OK");
        EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
    }
    server.stop();
}

// Each X-Request-Id value except the last is not valid UTF-8. The JSON answer that echoes it must
// still parse with boost::json. The valid value comes back unchanged, while the others contain the
// replacement character U+FFFD, whose UTF-8 bytes are EF BF BD.
TEST(Server, JsonAnswersStayValidWhatHeadersHold) {
    auto app = make_app();
    web::Server server(*app, {.port = 0, .threads = 1});
    server.start();
    for (std::string id :
         {"\xff\xfe", "a\xc3(b", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "ok \xe2\x82\xac"}) {
        SCOPED_TRACE(id);
        std::string reply = exchange(server.port(), "GET /id HTTP/1.1\r\nHost: x\r\nX-Request-Id: " + id +
                                                        "\r\nConnection: close\r\n\r\n");
        std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
        boost::system::error_code ec;
        json::value v = json::parse(body, ec);  // the parser refuses text that is not UTF-8
        ASSERT_FALSE(ec) << body;
        std::string echoed(v.at("request_id").as_string());
        if (id.starts_with("ok"))
            EXPECT_EQ(echoed, id);
        else
            EXPECT_NE(echoed.find("\xef\xbf\xbd"), std::string::npos);
    }
    EXPECT_EQ(web::to_json_text(json::value("\xe2\x82")), "\"\\ufffd\\ufffd\"");
    // Valid text of any script is kept as it is; a bad byte after some is replaced alone.
    EXPECT_EQ(web::to_json_text(json::value("长度 ok \xf0\x9f\x98\x80")), "\"长度 ok \xf0\x9f\x98\x80\"");
    EXPECT_EQ(web::to_json_text(json::value("中\xff文\xed\xa0\x80")), "\"中\\ufffd文\\ufffd\\ufffd\\ufffd\"");
    server.stop();
}

}  // namespace
