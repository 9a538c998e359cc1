// Files of one folder served below a mount point, never anything outside that folder.
//
//     app.mount("/static", std::make_shared<web::StaticFiles>(web::StaticFilesOptions{.directory = "static"}), "static");
//
// GET and HEAD only (405 otherwise). A path that names something outside the folder, by "..", by an
// encoded "%2e%2e", by a backslash or NUL, or through a symbolic link that leads out, is answered 404 like a
// missing file. Content types follow the file extension; ETag and Last-Modified allow conditional requests.
#pragma once

#include "platform/web/routing.hpp"

#include <filesystem>

namespace taloran::web {

struct StaticFilesOptions {
    std::filesystem::path directory;
    bool html = false;       // serve index.html for a folder
    bool check_dir = true;   // the folder must exist when the object is made
};

class StaticFiles : public Mountable {
public:
    explicit StaticFiles(StaticFilesOptions options);
    awaitable<Response> handle(Request& request, std::string_view subpath) override;

    // The answer for `subpath` (raw, below the mount point), without I/O suspension.
    Response respond(const Request& request, std::string_view subpath) const;

private:
    std::optional<std::filesystem::path> resolve(std::string_view subpath) const;
    StaticFilesOptions options_;
};

// "text/css; charset=utf-8" for "x.css"; application/octet-stream for unknown extensions.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace taloran::web
