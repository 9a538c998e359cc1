#include "platform/web/staticfiles.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace taloran::web {

namespace fs = std::filesystem;

std::string_view content_type_for(const fs::path& file) {
    std::string ext = file.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<std::string_view, std::string_view> table[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "application/xml"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".pdf", "application/pdf"},
        {".wasm", "application/wasm"},
    };
    for (const auto& [e, type] : table)
        if (ext == e) return type;
    return "application/octet-stream";
}

namespace {

using Clock = std::chrono::steady_clock;

// A file as last seen on disk. Immutable once shared: a newer look replaces it in the cache.
struct Entry {
    fs::path file;
    std::string content_type;
    std::string etag;
    std::string last_modified;
    std::time_t mtime = 0;
    long mtime_ns = 0;
    std::uint64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::shared_ptr<const std::string> content;  // the whole file, when it is small enough to keep
    Clock::time_point checked;
};

constexpr auto fresh_for = std::chrono::seconds(1);
constexpr std::uint64_t keep_file_limit = 4 * 1024 * 1024;
constexpr std::uint64_t keep_total_limit = 64 * 1024 * 1024;
constexpr std::size_t keep_entries_limit = 4096;

std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// The three date forms HTTP allows (IMF-fixdate, RFC 850, asctime); nullopt for anything else.
std::optional<std::time_t> parse_http_date(std::string_view text) {
    std::string s(text);
    for (const char* format :
         {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        std::tm tm{};
        const char* end = ::strptime(s.c_str(), format, &tm);
        if (end && *end == '\0') return ::timegm(&tm);
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether the If-None-Match list names `etag` ("*" names any). Comparison is weak: "W/" is ignored.
bool none_match_hits(std::string_view list, std::string_view etag) {
    if (trim(list) == "*") return true;
    while (!list.empty()) {
        list = trim(list);
        if (list.starts_with(",")) {
            list.remove_prefix(1);
            continue;
        }
        if (list.starts_with("W/")) list.remove_prefix(2);
        if (!list.starts_with("\"")) return false;  // not an entity-tag list: matches nothing
        auto close = list.find('"', 1);
        if (close == std::string_view::npos) return false;
        if (list.substr(0, close + 1) == etag) return true;
        list.remove_prefix(close + 1);
    }
    return false;
}

struct ByteRange {
    std::uint64_t first = 0, last = 0;  // inclusive
};

enum class RangeAsk { whole, one, unsatisfiable };

// A "bytes=" Range with one range-spec. Anything this server does not serve as one range (several ranges,
// another unit, bad syntax) asks for the whole file, which the standard allows.
RangeAsk parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
    header = trim(header);
    if (header.size() < 6 || !iequals(header.substr(0, 6), "bytes=")) return RangeAsk::whole;
    std::string_view spec = trim(header.substr(6));
    if (spec.find(',') != std::string_view::npos) return RangeAsk::whole;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeAsk::whole;
    auto number = [](std::string_view digits, std::uint64_t& n) {
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        return !digits.empty() && ec == std::errc() && p == digits.data() + digits.size();
    };
    std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
    std::uint64_t first = 0, last = 0;
    if (a.empty()) {  // the last b bytes
        if (!number(b, last)) return RangeAsk::whole;
        if (last == 0 || size == 0) return RangeAsk::unsatisfiable;
        out = {size - std::min(last, size), size - 1};
        return RangeAsk::one;
    }
    if (!number(a, first)) return RangeAsk::whole;
    if (b.empty())
        last = UINT64_MAX;
    else if (!number(b, last) || last < first)
        return RangeAsk::whole;
    if (first >= size) return RangeAsk::unsatisfiable;
    out = {first, std::min(last, size - 1)};
    return RangeAsk::one;
}

// `length` bytes of `file` from `offset`; nullopt when the file cannot be read whole.
std::optional<std::string> read_file(const fs::path& file, std::uint64_t offset, std::uint64_t length) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out(length, '\0');
    std::uint64_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    if (done != length) return std::nullopt;
    return out;
}

// The request's parts that decide the answer, copied so a worker may use them after the request is gone.
struct Ask {
    std::string if_none_match, if_modified_since, range, if_range;
    bool get = true;
};

Ask ask_of(const Request& req) {
    auto h = [&](std::string_view name) { return std::string(req.header(name).value_or("")); };
    return {h("if-none-match"), h("if-modified-since"), h("range"), h("if-range"), req.method == "GET"};
}

// The answer to `ask` for `e`; nullopt when it needs bytes that are not in memory and `may_read` is false.
std::optional<Response> answer(const Ask& ask, const Entry& e, bool may_read) {
    Response r;
    r.headers.set("content-type", e.content_type);
    r.headers.set("etag", e.etag);
    r.headers.set("last-modified", e.last_modified);
    r.headers.set("accept-ranges", "bytes");
    bool not_modified = false;
    if (!ask.if_none_match.empty()) {
        not_modified = none_match_hits(ask.if_none_match, e.etag);
    } else if (!ask.if_modified_since.empty()) {
        auto since = parse_http_date(ask.if_modified_since);
        not_modified = since && e.mtime <= *since;
    }
    if (not_modified) {
        r.status = 304;
        r.headers.remove("content-type");
        return r;
    }
    ByteRange range{0, e.size ? e.size - 1 : 0};
    RangeAsk kind = RangeAsk::whole;
    if (ask.get && !ask.range.empty()) {
        // If-Range: the range only while the client's copy is current (a strong entity tag or the exact
        // date).
        bool current = ask.if_range.empty() || ask.if_range == e.etag || ask.if_range == e.last_modified;
        if (current) kind = parse_range(ask.range, e.size, range);
    }
    if (kind == RangeAsk::unsatisfiable) {
        r.status = 416;
        r.headers.set("content-range", "bytes */" + std::to_string(e.size));
        return r;
    }
    std::uint64_t offset = kind == RangeAsk::one ? range.first : 0;
    std::uint64_t length = kind == RangeAsk::one ? range.last - range.first + 1 : e.size;
    if (e.content) {
        r.body.assign(*e.content, offset, length);
    } else {
        if (!may_read) return std::nullopt;
        auto bytes = read_file(e.file, offset, length);
        if (!bytes) return PlainTextResponse("Not Found", 404);
        r.body = std::move(*bytes);
    }
    if (kind == RangeAsk::one) {
        r.status = 206;
        r.headers.set("content-range", "bytes " + std::to_string(range.first) + "-" +
                                           std::to_string(range.last) + "/" + std::to_string(e.size));
    }
    return r;
}

// The workers that touch the disk for every StaticFiles object of the process.
boost::asio::thread_pool& disk_pool() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

}  // namespace

struct StaticFiles::Impl {
    StaticFilesOptions options;
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const Entry>> entries;  // by relative_of(subpath)
    std::uint64_t kept_bytes = 0;

    std::optional<fs::path> resolve(const std::string& key) const;
    std::shared_ptr<const Entry> lookup(const std::string& key);
    std::shared_ptr<const Entry> load(const std::string& key);
};

// The path below the folder that `subpath` names, cleaned ("css/site.css"; a trailing "/" kept), or nullopt
// for one that tries to leave the folder. Spellings of one path share one key.
static std::optional<std::string> relative_of(std::string_view subpath) {
    std::string decoded = percent_decode(subpath);
    std::string rel;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        // Segments that climb, or that hide a separator or a NUL, never reach the file system.
        if (seg == ".." || seg.find('\\') != std::string_view::npos ||
            seg.find('\0') != std::string_view::npos)
            return std::nullopt;
        if (!rel.empty()) rel += '/';
        rel += seg;
    }
    if (!decoded.empty() && decoded.back() == '/') rel += '/';
    return rel;
}

std::optional<fs::path> StaticFiles::Impl::resolve(const std::string& key) const {
    bool folder_only = !key.empty() && key.back() == '/';
    fs::path rel(folder_only ? key.substr(0, key.size() - 1) : key);
    std::error_code ec;
    fs::path root = fs::canonical(options.directory, ec);
    if (ec) return std::nullopt;
    fs::path full = fs::canonical(root / rel, ec);
    if (ec) return std::nullopt;
    // Symbolic links are followed, so the final target must still lie inside the folder.
    auto inside = [&root](const fs::path& p) {
        return std::mismatch(root.begin(), root.end(), p.begin(), p.end()).first == root.end();
    };
    if (!inside(full)) return std::nullopt;
    if (fs::is_directory(full, ec)) {
        if (!options.html) return std::nullopt;
        full = fs::canonical(full / "index.html", ec);
        if (ec || !inside(full)) return std::nullopt;
    } else if (folder_only) {
        return std::nullopt;  // "file/" names a folder, and this is no folder
    }
    if (!fs::is_regular_file(full, ec)) return std::nullopt;
    return full;
}

// The kept entry for `key` while it is fresh; no I/O.
std::shared_ptr<const Entry> StaticFiles::Impl::lookup(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    if (it == entries.end() || Clock::now() - it->second->checked > fresh_for) return nullptr;
    return it->second;
}

// Looks at the disk (a worker's job) and keeps what it found; nullptr for a missing or forbidden file.
std::shared_ptr<const Entry> StaticFiles::Impl::load(const std::string& key) {
    std::shared_ptr<const Entry> old;
    {
        std::lock_guard lock(mutex);
        if (auto it = entries.find(key); it != entries.end()) old = it->second;
    }
    auto e = std::make_shared<Entry>();
    struct stat st {};
    // Resolved again on every look, so a link changed meanwhile is judged as it is now.
    auto file = resolve(key);
    if (!file || ::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::lock_guard lock(mutex);
        if (auto it = entries.find(key); it != entries.end()) {
            kept_bytes -= it->second->content ? it->second->content->size() : 0;
            entries.erase(it);
        }
        return nullptr;
    }
    e->file = std::move(*file);
    e->content_type = std::string(content_type_for(e->file));
    e->mtime = st.st_mtim.tv_sec;
    e->mtime_ns = st.st_mtim.tv_nsec;
    e->size = static_cast<std::uint64_t>(st.st_size);
    e->dev = st.st_dev;
    e->ino = st.st_ino;
    char etag[64];
    std::snprintf(etag, sizeof etag, "\"%lx.%lx-%lx\"", static_cast<unsigned long>(st.st_mtim.tv_sec),
                  static_cast<unsigned long>(st.st_mtim.tv_nsec), static_cast<unsigned long>(st.st_size));
    e->etag = etag;
    e->last_modified = http_date(st.st_mtime);
    bool same = old && old->file == e->file && old->mtime == e->mtime && old->mtime_ns == e->mtime_ns &&
                old->size == e->size && old->dev == e->dev && old->ino == e->ino;
    if (same)
        e->content = old->content;
    else if (e->size <= keep_file_limit)
        if (auto bytes = read_file(e->file, 0, e->size))
            e->content = std::make_shared<const std::string>(std::move(*bytes));
    e->checked = Clock::now();

    std::lock_guard lock(mutex);
    auto& slot = entries[key];
    if (slot && slot->content) kept_bytes -= slot->content->size();
    std::uint64_t add = e->content ? e->content->size() : 0;
    if (kept_bytes + add > keep_total_limit || entries.size() > keep_entries_limit) {
        entries.clear();  // rare: a folder larger than what is kept starts over rather than tracking use
        kept_bytes = 0;
    }
    entries[key] = e;
    kept_bytes += add;
    return e;
}

StaticFiles::StaticFiles(StaticFilesOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    if (impl_->options.check_dir && !fs::is_directory(impl_->options.directory))
        throw std::runtime_error("StaticFiles: directory '" + impl_->options.directory.string() +
                                 "' does not exist");
}

StaticFiles::~StaticFiles() = default;

namespace {

Response method_not_allowed() {
    Response r = PlainTextResponse("Method Not Allowed", 405);
    r.headers.set("allow", "GET, HEAD");
    return r;
}

// A worker's part of a request: owns everything it uses, so a request that goes away meanwhile harms nothing.
awaitable<Response> answer_on_worker(std::shared_ptr<StaticFiles::Impl> impl, std::string key, Ask ask) {
    auto e = impl->load(key);
    if (!e) co_return PlainTextResponse("Not Found", 404);
    co_return *answer(ask, *e, true);
}

}  // namespace

Response StaticFiles::respond(const Request& request, std::string_view subpath) const {
    if (request.method != "GET" && request.method != "HEAD") return method_not_allowed();
    auto key = relative_of(subpath);
    auto e = key ? impl_->load(*key) : nullptr;
    if (!e) return PlainTextResponse("Not Found", 404);
    return *answer(ask_of(request), *e, true);
}

awaitable<Response> StaticFiles::handle(Request& request, std::string_view subpath) {
    if (request.method != "GET" && request.method != "HEAD") co_return method_not_allowed();
    auto key = relative_of(subpath);
    if (!key) co_return PlainTextResponse("Not Found", 404);
    Ask ask = ask_of(request);
    if (auto e = impl_->lookup(*key))
        if (auto r = answer(ask, *e, false)) co_return std::move(*r);
    co_return co_await boost::asio::co_spawn(
        disk_pool(), answer_on_worker(impl_, std::move(*key), std::move(ask)), boost::asio::use_awaitable);
}

}  // namespace taloran::web
