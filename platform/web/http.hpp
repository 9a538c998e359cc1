// Requests and responses of the HTTP framework, independent of the wire library.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taloran::web {

namespace json = boost::json;

class App;

// Header fields in arrival order; names compare without regard to case. A field added with `add` or `set`
// is copied; one added with `add_borrowed` is only referred to (the server's parsed message, which outlives
// the request, or a literal). Copies of a Headers own all their text.
class Headers {
  public:
    struct Field {
        std::string_view name;
        std::string_view value;
    };

    Headers() = default;
    Headers(const Headers& other);
    Headers& operator=(const Headers& other);
    Headers(Headers&&) noexcept = default;
    Headers& operator=(Headers&&) noexcept = default;

    std::optional<std::string_view> get(std::string_view name) const;       // the first field of that name
    std::optional<std::string_view> get_last(std::string_view name) const;  // the last one
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    void set(std::string_view name, std::string_view value);  // replaces every field of that name
    void add(std::string_view name, std::string_view value);
    void add_borrowed(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    std::size_t size() const noexcept { return fields_.size(); }
    auto begin() const noexcept { return fields_.begin(); }
    auto end() const noexcept { return fields_.end(); }

  private:
    boost::container::small_vector<Field, 4> fields_;  // few: answers travel in coroutine frames
    boost::container::small_vector<std::unique_ptr<char[]>, 2>
        text_;  // of the copied fields; never moves once written
};

bool iequals(std::string_view a, std::string_view b) noexcept;

// One HTTP request as the handlers see it. The target, the raw path, the query and the header fields are
// views: into the server's parsed message (which outlives the request) or into the request's own copy.
struct Request {
    std::string method;             // "GET", as received
    std::string_view target;        // the request target, raw
    std::string path;               // percent-decoded path, without the query
    std::string_view raw_path;      // the path as received
    std::string_view query_string;  // raw, without "?"
    boost::container::small_vector<std::pair<std::string_view, std::string_view>, 4>
        query_params;  // decoded, in order
    Headers headers;
    std::string body;
    std::vector<std::pair<std::string, std::string>> path_params;  // decoded, filled by routing
    std::string client_host;
    std::uint16_t client_port = 0;
    std::string root_path;  // the mount prefix when a mounted application serves the request
    App* app = nullptr;

    Request() = default;
    Request(const Request& other);  // a copy owns its text
    Request& operator=(const Request& other);
    Request(Request&&) noexcept = default;
    Request& operator=(Request&&) noexcept = default;

    std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
    std::optional<std::string_view> query(std::string_view name) const;  // the last value of that name
    std::vector<std::string_view> query_all(std::string_view name) const;
    std::optional<std::string_view> path_param(std::string_view name) const;

    // Splits `target` into path, raw path, query string and parameters; false for a target that is neither
    // origin form ("/a?b") nor absolute form ("http://h/a?b"). The text is copied, unless `borrowed`: then
    // it must outlive the request.
    bool parse_target(std::string_view target, bool borrowed = false);

    // A copy of `text` that lives as long as the request.
    std::string_view keep(std::string_view text);

  private:
    std::vector<std::unique_ptr<char[]>> kept_;
};

// An answer. Handlers return it directly or return a value the route turns into one.
struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // Completes the answer once the request's dependencies have all ended (their teardown included, a
    // session's commit say), just before it is sent; not run when one of them fails, since the failure
    // is answered instead. For a body that shows what the teardown gave (a key the commit assigned).
    std::function<void(Response&)> finish;

    Response() = default;
    Response(int status, std::string body, std::string_view content_type);
};

// Serialised JSON that is always valid UTF-8: each byte of a string that is not stands as an escaped U+FFFD.
std::string to_json_text(const json::value& content);
Response JSONResponse(const json::value& content, int status = 200);
Response HTMLResponse(std::string html, int status = 200);
Response PlainTextResponse(std::string text, int status = 200);
Response RedirectResponse(std::string location, int status = 307);

// The reason phrase of a status code ("Not Found").
std::string_view status_phrase(int status) noexcept;

// Percent-decoding; with `plus_as_space` also "+" -> " " (query strings and forms). Invalid escapes stay as
// they are.
std::string percent_decode(std::string_view s, bool plus_as_space = false);
// "a=1&b=x+y" -> {{"a","1"},{"b","x y"}}
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view s);

}  // namespace taloran::web
