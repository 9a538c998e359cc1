#include "platform/web/staticfiles.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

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

StaticFiles::StaticFiles(StaticFilesOptions options) : options_(std::move(options)) {
    if (options_.check_dir && !fs::is_directory(options_.directory))
        throw std::runtime_error("StaticFiles: directory '" + options_.directory.string() + "' does not exist");
}

std::optional<fs::path> StaticFiles::resolve(std::string_view subpath) const {
    std::string decoded = percent_decode(subpath);
    fs::path rel;
    std::string_view rest = decoded;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        // Segments that climb, or that hide a separator or a NUL, never reach the file system.
        if (seg == ".." || seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos)
            return std::nullopt;
        rel /= std::string(seg);
    }
    std::error_code ec;
    fs::path root = fs::canonical(options_.directory, ec);
    if (ec) return std::nullopt;
    fs::path full = fs::canonical(root / rel, ec);
    if (ec) return std::nullopt;
    // Symbolic links are followed, so the final target must still lie inside the folder.
    auto [r, f] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
    if (r != root.end()) return std::nullopt;
    if (fs::is_directory(full, ec)) {
        if (!options_.html) return std::nullopt;
        full = fs::canonical(full / "index.html", ec);
        if (ec) return std::nullopt;
        auto [r2, f2] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
        if (r2 != root.end()) return std::nullopt;
    }
    if (!fs::is_regular_file(full, ec)) return std::nullopt;
    return full;
}

namespace {
std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}
}  // namespace

Response StaticFiles::respond(const Request& req, std::string_view subpath) const {
    if (req.method != "GET" && req.method != "HEAD") {
        Response r = PlainTextResponse("Method Not Allowed", 405);
        r.headers.set("allow", "GET, HEAD");
        return r;
    }
    auto file = resolve(subpath);
    if (!file) return PlainTextResponse("Not Found", 404);
    struct stat st{};
    if (::stat(file->c_str(), &st) != 0) return PlainTextResponse("Not Found", 404);
    char etag[64];
    std::snprintf(etag, sizeof etag, "\"%lx-%lx\"", static_cast<unsigned long>(st.st_mtime),
                  static_cast<unsigned long>(st.st_size));
    Response r;
    r.headers.set("content-type", std::string(content_type_for(*file)));
    r.headers.set("etag", etag);
    r.headers.set("last-modified", http_date(st.st_mtime));
    r.headers.set("accept-ranges", "bytes");
    if (auto inm = req.header("if-none-match"); inm && inm->find(etag) != std::string_view::npos) {
        r.status = 304;
        return r;
    }
    std::ifstream in(*file, std::ios::binary);
    if (!in) return PlainTextResponse("Not Found", 404);
    std::ostringstream buf;
    buf << in.rdbuf();
    r.body = std::move(buf).str();
    return r;
}

awaitable<Response> StaticFiles::handle(Request& request, std::string_view subpath) {
    co_return respond(request, subpath);
}

}  // namespace taloran::web
