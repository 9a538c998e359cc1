/*
 * Provides the HTTP request and response types and the text helpers around them. Header fields and
 * request parts are string views. Their bytes live either in heap blocks owned by the same object
 * or, when borrowed, in storage the caller keeps alive, so the copy operations copy the text again
 * instead of the views. Request::parse_target splits a target into path and query and decodes only
 * where needed. JSON bodies are serialised through a per-thread buffer and made valid UTF-8.
 */
#include "platform/web/http.hpp"
#include "platform/runtime/text.hpp"

#include <boost/json/serializer.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace taloran::web {

// Compares byte by byte under std::tolower, casting to unsigned char so that bytes above 0x7f are
// valid arguments. Only ASCII letters fold, and texts of different lengths never match.
bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

namespace {
// One block for both texts of a field.
template <class Store>
std::pair<std::string_view, std::string_view> copy_pair(Store& store, std::string_view a,
                                                        std::string_view b) {
    // The views point into a heap block that is pushed onto store. They stay valid while store
    // holds it, even when store's own storage grows or is moved.
    auto block = std::make_unique<char[]>(a.size() + b.size() + 1);
    char* p = block.get();
    std::copy(a.begin(), a.end(), p);
    std::copy(b.begin(), b.end(), p + a.size());
    store.push_back(std::move(block));
    return {std::string_view(p, a.size()), std::string_view(p + a.size(), b.size())};
}
}  // namespace

// Re-adds every field, so the copy owns all its text, borrowed fields included, and none of its
// views point into other.
Headers::Headers(const Headers& other) {
    for (const auto& f : other.fields_) add(f.name, f.value);
}

Headers& Headers::operator=(const Headers& other) {
    if (this != &other) {
        Headers copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Names match case-insensitively. get returns the first match, get_last the last one, and get_all
// returns each match in order.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (iequals(f.name, name)) return f.value;
    return std::nullopt;
}

std::optional<std::string_view> Headers::get_last(std::string_view name) const {
    for (auto it = fields_.rbegin(); it != fields_.rend(); ++it)
        if (iequals(it->name, name)) return it->value;
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& f : fields_)
        if (iequals(f.name, name)) out.push_back(f.value);
    return out;
}

// Every field with this name is dropped and one new field is appended, so a replaced field moves
// to the end.
void Headers::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    auto [n, v] = copy_pair(text_, name, value);
    fields_.push_back({n, v});
}

// Stores the views as given, so the caller must keep both texts alive for as long as these fields
// are used.
void Headers::add_borrowed(std::string_view name, std::string_view value) {
    fields_.push_back({name, value});
}

void Headers::remove(std::string_view name) {
    fields_.erase(
        std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); }),
        fields_.end());
}

// Empty text gives an empty view without allocating a block.
std::string_view Request::keep(std::string_view text) {
    if (text.empty()) return {};
    return copy_pair(kept_, text, {}).first;
}

Request::Request(const Request& o)
    : method(o.method),
      path(o.path),
      headers(o.headers),
      body(o.body),
      path_params(o.path_params),
      client_host(o.client_host),
      client_port(o.client_port),
      root_path(o.root_path),
      app(o.app) {
    // Copied views would point into o's blocks, so these parts are copied into this request's own
    // storage.
    target = keep(o.target);
    raw_path = keep(o.raw_path);
    query_string = keep(o.query_string);
    query_params.reserve(o.query_params.size());
    for (const auto& [k, v] : o.query_params) {
        auto [kk, vv] = copy_pair(kept_, k, v);
        query_params.emplace_back(kk, vv);
    }
}

Request& Request::operator=(const Request& o) {
    if (this != &o) {
        Request copy(o);
        *this = std::move(copy);
    }
    return *this;
}

// Keys compare exactly and the last match wins. For ?a=1&a=2, query("a") gives "2", while
// query_all gives both values in order.
std::optional<std::string_view> Request::query(std::string_view name) const {
    std::optional<std::string_view> out;
    for (const auto& [k, v] : query_params)
        if (k == name) out = v;
    return out;
}

std::vector<std::string_view> Request::query_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : query_params)
        if (k == name) out.emplace_back(v);
    return out;
}

std::optional<std::string_view> Request::path_param(std::string_view name) const {
    for (const auto& [k, v] : path_params)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

namespace {
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// A '%' not followed by two hex digits is copied as it is, so "%zz" and a trailing "%4" stay
// literal. With plus_as_space set, "a+b%20c" becomes "a b c".
std::string percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Empty parts are skipped, and a part without '=' gets an empty value, so "a=1&&b" gives (a,1) and
// (b,""). Unlike parse_target, the results own their text.
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view s) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!s.empty()) {
        auto amp = s.find('&');
        std::string_view part = s.substr(0, amp);
        s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(percent_decode(part, true), std::string());
        else
            out.emplace_back(percent_decode(part.substr(0, eq), true),
                             percent_decode(part.substr(eq + 1), true));
    }
    return out;
}

namespace {
bool needs_decoding(std::string_view s, bool plus_as_space) {
    return s.find_first_of(plus_as_space ? std::string_view("%+") : std::string_view("%")) !=
           std::string_view::npos;
}
}  // namespace

// When borrowed is true, the caller must keep t alive for as long as the request's views are used;
// otherwise t is copied first. An early false return leaves target set and the raw path, query
// string and parameters empty.
bool Request::parse_target(std::string_view t, bool borrowed) {
    if (!borrowed) t = keep(t);
    target = t;
    raw_path = query_string = {};
    query_params.clear();
    if (t.empty()) return false;
    if (t.front() != '/') {
        // Absolute form: scheme "://" authority, then the path and the query, either of which may be absent.
        auto scheme_end = t.find("://");
        if (scheme_end == std::string_view::npos) return false;
        std::string_view rest = t.substr(scheme_end + 3);
        auto cut = rest.find_first_of("/?");
        t = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
    }
    auto q = t.find('?');
    raw_path = t.substr(0, q);
    if (raw_path.empty()) raw_path = "/";
    if (q != std::string_view::npos) query_string = t.substr(q + 1);
    // The path is decoded without turning '+' into a space.
    path = needs_decoding(raw_path, false) ? percent_decode(raw_path) : std::string(raw_path);
    for (std::string_view s = query_string; !s.empty();) {
        auto amp = s.find('&');
        std::string_view part = s.substr(0, amp);
        s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string_view k = part.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        // Parts that need no decoding stay views into target; decoded parts are kept in kept_.
        if (needs_decoding(k, true)) k = keep(percent_decode(k, true));
        if (needs_decoding(v, true)) v = keep(percent_decode(v, true));
        query_params.emplace_back(k, v);
    }
    // The check runs on raw bytes after every part has been filled. A literal space fails while an
    // encoded %20 passes, and a false result still leaves path and query set.
    for (char c : raw_path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    return true;
}

Response::Response(int status, std::string b, std::string_view content_type)
    : status(status), body(std::move(b)) {
    if (content_type.empty()) return;
    // The usual types are referred to in a literal of ours instead of copied.
    static constexpr std::string_view usual[] = {"application/json", "text/html; charset=utf-8",
                                                 "text/plain; charset=utf-8"};
    for (std::string_view u : usual)
        if (content_type == u) {
            headers.add_borrowed("content-type", u);
            return;
        }
    headers.add("content-type", content_type);
}

namespace {

// Bytes below 0x80 need no check: eight at a time while they last.
std::size_t ascii_prefix(std::string_view s, std::size_t i) {
    // The mask tests the top bit of all eight bytes at once. For "abcdefgh" followed by 0xC3 0xA9,
    // the word loop stops at 8 and the byte loop stops at the 0xC3, so the function returns 8.
    while (i + 8 <= s.size()) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

// The serialised text of `content`, in a buffer of the thread's whose room is kept between answers (a
// large answer would otherwise grow its string a few times over).
std::string_view serialize_here(const json::value& content) {
    thread_local std::string buffer;
    // A buffer grown past 1 MiB by an earlier answer is freed before this one starts, so a single
    // large answer does not hold that memory for the thread's whole life.
    if (buffer.capacity() > (1u << 20)) std::string().swap(buffer);  // let a huge one go
    json::serializer sr;
    sr.reset(&content);
    std::size_t used = 0;
    // The buffer starts at its kept capacity, at least 4096 bytes, and doubles while the
    // serializer has more to write. A 10000-byte text goes through 4096, then 8192, then 16384.
    buffer.resize(std::max<std::size_t>(buffer.capacity(), 4096));
    for (;;) {
        used += sr.read(buffer.data() + used, buffer.size() - used).size();
        if (sr.done()) break;
        buffer.resize(buffer.size() * 2);
    }
    // The view is overwritten by the next call on the same thread, so callers must copy it before
    // serialising again.
    return std::string_view(buffer.data(), used);
}

}  // namespace

std::string to_json_text(const json::value& content) {
    std::string_view text = serialize_here(content);
    // The serializer copies string bytes as they are, so text from outside (a header, a file name) that is
    // not UTF-8 would make the answer invalid JSON. Such bytes can only sit inside strings, where an escaped
    // replacement character stands in for each.
    std::size_t i = 0;
    // Whole sequences are skipped until rt::utf8_sequence returns zero, which ends the scan at
    // byte i.
    for (;;) {
        i = ascii_prefix(text, i);
        if (i == text.size()) return std::string(text);  // valid throughout: the usual case
        std::size_t n = rt::utf8_sequence(text.substr(i));
        if (!n) break;
        i += n;
    }
    std::string out(text.substr(0, i));
    std::string_view rest = text.substr(i);
    while (!rest.empty()) {
        if (std::size_t n = rt::utf8_sequence(rest)) {
            out.append(rest.substr(0, n));
            rest.remove_prefix(n);
        } else {
            out += "\\ufffd";
            rest.remove_prefix(1);
        }
    }
    return out;
}

Response JSONResponse(const json::value& content, int status) {
    return Response(status, to_json_text(content), "application/json");
}
Response HTMLResponse(std::string html, int status) {
    return Response(status, std::move(html), "text/html; charset=utf-8");
}
Response PlainTextResponse(std::string text, int status) {
    return Response(status, std::move(text), "text/plain; charset=utf-8");
}
// The body and content type are both empty, so the location header is the only header set.
Response RedirectResponse(std::string location, int status) {
    Response r(status, {}, {});
    r.headers.set("location", location);
    return r;
}

// Unlisted codes give an empty string, which HTTPException then uses as its detail.
std::string_view status_phrase(int status) noexcept {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

}  // namespace taloran::web
