// Files of one folder served below a mount point, never anything outside that folder.
//
//     app.mount("/static", std::make_shared<web::StaticFiles>(web::StaticFilesOptions{.directory =
//     "static"}), "static");
//
// GET and HEAD only (405 otherwise). A path that names something outside the folder, by "..", by an
// encoded "%2e%2e", by a backslash or NUL, or through a symbolic link that leads out, is answered 404 like a
// missing file; so is a file named with a trailing "/". Content types follow the file extension.
// Conditional requests (If-None-Match, If-Modified-Since) are answered 304, a single byte range 206 (416 when
// it lies past the end; several ranges get the whole file), with If-Range honoured.
//
// The loop threads never touch the disk: paths are resolved and files read on a small pool of worker
// threads, and what was resolved (with the content of small files) is kept and served from memory until it
// is a second old, when a worker checks the file again.
#pragma once

#include "platform/web/routing.hpp"

#include <filesystem>
#include <memory>

namespace taloran::web {

struct StaticFilesOptions {
    std::filesystem::path directory;
    bool html = false;      // serve index.html for a folder
    bool check_dir = true;  // the folder must exist when the object is made
};

class StaticFiles : public Mountable {
  public:
    explicit StaticFiles(StaticFilesOptions options);
    ~StaticFiles() override;
    awaitable<Response> handle(Request& request, std::string_view subpath) override;

    // The answer for `subpath` (raw, below the mount point), computed on the calling thread: it blocks on the
    // file system.
    Response respond(const Request& request, std::string_view subpath) const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// "text/css; charset=utf-8" for "x.css"; application/octet-stream for unknown extensions.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace taloran::web
