// The demo program as a child process on an ephemeral loopback port, for end-to-end tests.
//
//     e2e::DataDir data;                                  // SQLite files of the run, removed at the end
//     e2e::DemoProcess demo({.config_dir = cfg.path(), .data = &data});
//     testhttp::get(demo.port(), "/hello");
//     demo.stop();                                        // SIGTERM: the lifespan's shutdown runs
//
// The program runs in examples/demo (where its "static" folder is). Its data sources never point into
// the source tree: each is a SQLite file of `data` (a folder of the process's own when none is given),
// unless `env` names a URL for it (TALORAN_DB_<NAME>_URL).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path source_dir() {
    const char* s = std::getenv("TALORAN_SOURCE_DIR");
    return fs::absolute(s ? s : ".");
}
inline fs::path bin_dir() {
    const char* b = std::getenv("TALORAN_BIN_DIR");
    return fs::absolute(b ? b : "build/bin");
}

// A temporary folder of its own, removed with the object.
class TempFolder {
public:
    explicit TempFolder(const std::string& kind) {
        static std::atomic<int> n{0};
        path_ = fs::temp_directory_path() /
                ("taloran-e2e-" + kind + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Where the SQLite data sources of one or more runs live.
class DataDir : public TempFolder {
public:
    DataDir() : TempFolder("data") {}
    std::string url(const std::string& file) const { return "sqlite:///" + (path() / file).string(); }
};

// A configuration folder: app.yaml as given, with the demo's policy model beside it.
class ConfigDir : public TempFolder {
public:
    explicit ConfigDir(const std::string& app_yaml) : TempFolder("config") {
        std::ofstream(path() / "app.yaml") << app_yaml;
        fs::create_directories(path() / "casbin");
        fs::copy_file(source_dir() / "examples/demo/config/casbin/model.conf", path() / "casbin/model.conf");
    }
};

struct DemoOptions {
    // Relative to examples/demo, or absolute.
    fs::path config_dir = "config";
    // The folder of the SQLite files; nullptr: one of the process's own.
    const DataDir* data = nullptr;
    // Set in the program's environment, after the defaults (so a database URL here wins).
    std::map<std::string, std::string> env = {};
};

class DemoProcess {
public:
    explicit DemoProcess(DemoOptions options = {}) {
        static std::atomic<int> n{0};
        log_ = fs::temp_directory_path() /
               ("taloran-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".log");
        if (!options.data) options.data = (own_data_ = std::make_unique<DataDir>()).get();
        fs::path binary = bin_dir() / "taloran-demo";
        fs::path workdir = source_dir() / "examples/demo";
        std::map<std::string, std::string> env = {
            {"TALORAN_PORT", "0"},
            {"TALORAN_HOST", "127.0.0.1"},
            {"TALORAN_WORKERS", "2"},
            {"TALORAN_DB_AUTH_URL", options.data->url("auth.db")},
            {"TALORAN_DB_META_URL", options.data->url("meta.db")},
            {"TALORAN_DB_DEMO_URL", options.data->url("demo.db")},
        };
        for (auto& [k, v] : options.env) env[k] = v;
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            if (::chdir(workdir.c_str()) != 0) ::_exit(126);
            ::unsetenv("TALORAN_CONFIG_DIR");
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            ::execl(binary.c_str(), binary.c_str(), "--config-dir", options.config_dir.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        static const std::regex listening("监听 127\\.0\\.0\\.1:([0-9]+)");
        for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
            std::smatch m;
            std::string text = log();
            if (std::regex_search(text, m, listening)) {
                port_ = static_cast<unsigned short>(std::stoi(m[1]));
                return;
            }
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ~DemoProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove(log_);
    }
    DemoProcess(const DemoProcess&) = delete;
    DemoProcess& operator=(const DemoProcess&) = delete;

    // 0 when the program did not start serving (see log()).
    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Sends `sig` and returns the exit status (-1 when the program does not end within 20 s).
    int stop(int sig = SIGTERM) {
        if (exited_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
        ::kill(pid_, sig);
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

private:
    std::unique_ptr<DataDir> own_data_;
    fs::path log_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
    unsigned short port_ = 0;
};

}  // namespace e2e
