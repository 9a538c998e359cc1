// The demo program as a child process on an ephemeral loopback port, for end-to-end tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Started in examples/demo (where its "static" folder is) with its own configuration and port 0.
class DemoProcess {
public:
    DemoProcess() {
        log_ = fs::temp_directory_path() / ("taloran-e2e-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log");
        fs::path binary = bin_dir() / "taloran-demo";
        fs::path workdir = source_dir() / "examples/demo";
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            if (::chdir(workdir.c_str()) != 0) ::_exit(126);
            ::setenv("TALORAN_PORT", "0", 1);
            ::setenv("TALORAN_HOST", "127.0.0.1", 1);
            ::setenv("TALORAN_WORKERS", "2", 1);
            ::unsetenv("TALORAN_CONFIG_DIR");
            ::execl(binary.c_str(), binary.c_str(), "--config-dir", "config", static_cast<char*>(nullptr));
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

    unsigned short port() const { return port_; }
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
    fs::path log_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
    unsigned short port_ = 0;
};

}  // namespace e2e
