// A folder of its own below the system's temporary folder, removed with the object; its name is unique
// across the test processes that run side by side.
//
//     taloran_tests::TempDir dir;
//     auto file = dir.write("casbin/model.conf", text);     // folders made as needed
//     engine = sql::create_async_engine(dir.sqlite_url("test.db"));
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace taloran_tests {

class TempDir {
  public:
    explicit TempDir(std::string_view kind = "test") {
        static std::atomic<int> n{0};
        path_ =
            std::filesystem::temp_directory_path() /
            ("taloran-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes `text` (as bytes) to the file at `relative`, and gives its path.
    std::filesystem::path write(const std::string& relative, const std::string& text) const {
        std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    // The URL of a SQLite database file in the folder.
    std::string sqlite_url(std::string_view file) const { return "sqlite:///" + (path_ / file).string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace taloran_tests
