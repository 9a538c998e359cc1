// The test HTTP client's request and read paths, compiled once rather than in every test that uses it.
#include "tests/web/http_client.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <cctype>

namespace testhttp {

namespace http = beast::http;

Reply Client::request(const std::string& method, const std::string& target, const std::string& body,
                      const std::map<std::string, std::string>& headers) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty() && !headers.count("content-type"))
        req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD answer has no body, so the parser skips it instead of waiting for Content-Length
    // bytes.
    if (method == "HEAD") parser.skip(true);
    http::read(socket_, buffer_, parser);
    auto& res = parser.get();
    Reply r;
    r.status = res.result_int();
    // Names are turned to lower case; when a field repeats, only its last value is kept.
    for (const auto& f : res) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
    }
    r.body = res.body();
    return r;
}

// Reads until read_some fails, end of stream included. Bytes from the failing call are still
// appended.
std::string Client::raw(const std::string& bytes) {
    asio::write(socket_, asio::buffer(bytes));
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
        std::size_t n = socket_.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

Reply get(unsigned short port, const std::string& target, const std::map<std::string, std::string>& headers) {
    return Client(port).request("GET", target, {}, headers);
}

}  // namespace testhttp
