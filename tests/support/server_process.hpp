// A server program as a child process on an ephemeral loopback port, for end-to-end tests: started
// with its arguments, working folder and environment, its standard error kept in a file, its port read
// from the line "监听 127.0.0.1:<port>" it writes once it serves.
//
//     taloran_tests::ServerProcess server({.binary = taloran_tests::bin_dir() / "some-server",
//                                          .args = {"--config-dir", dir}, .env = {{"NAME", "value"}}});
//     ASSERT_NE(server.port(), 0) << server.log();
//     EXPECT_EQ(server.stop(), 0);                 // SIGTERM, then the exit status
//
// The child dies with the test program (a test that crashes leaves no server behind), and it is
// prepared without allocating after the fork, so a test that runs threads of its own may start one.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace taloran_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The source tree and the folder of the built programs, as CTest gives them.
inline fs::path source_dir() {
    const char* s = std::getenv("TALORAN_SOURCE_DIR");
    return fs::absolute(s ? s : ".");
}
inline fs::path bin_dir() {
    const char* b = std::getenv("TALORAN_BIN_DIR");
    return fs::absolute(b ? b : "build/bin");
}

// A name of this test program's own below the temporary folder.
inline fs::path temp_path(const std::string& kind) {
    static std::atomic<int> n{0};
    return fs::temp_directory_path() /
           ("taloran-e2e-" + kind + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
}

// A temporary folder of its own, removed with the object.
class TempFolder {
  public:
    explicit TempFolder(const std::string& kind) : path_(temp_path(kind)) { fs::create_directories(path_); }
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

struct ProcessOptions {
    fs::path binary;
    std::vector<std::string> args = {};
    // Set in the program's environment, over what the test program has.
    std::map<std::string, std::string> env = {};
    // Taken out of the program's environment.
    std::set<std::string> unset = {};
    // Empty: the test program's own.
    fs::path workdir = {};
    // Standard error goes here; empty: a file of its own, removed with the object.
    fs::path log = {};
};

class ServerProcess {
  public:
    explicit ServerProcess(ProcessOptions o) : log_(o.log), own_log_(o.log.empty()) {
        if (own_log_) log_ = temp_path("log");
        // Everything the child needs is built here: between fork and exec only async-signal-safe calls.
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            std::string name(entry.substr(0, entry.find('=')));
            if (!o.env.count(name) && !o.unset.count(name)) env_text.emplace_back(entry);
        }
        for (const auto& [k, v] : o.env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp, argv{const_cast<char*>(o.binary.c_str())};
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : o.args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();

        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(125);
            int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(124);
            if (!o.workdir.empty() && ::chdir(o.workdir.c_str()) != 0) ::_exit(126);
            ::execve(o.binary.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        static const std::regex listening("监听 127\\.0\\.0\\.1:([0-9]+)");
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < deadline;) {
            std::smatch m;
            std::string text = log();
            if (std::regex_search(text, m, listening)) {
                port_ = static_cast<unsigned short>(std::stoi(m[1]));
                return;
            }
            if (reaped(WNOHANG)) return;
            std::this_thread::sleep_for(10ms);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            reaped(0);
        }
        if (own_log_) fs::remove(log_);
    }

    // 0 when the program ended before it served (see log()).
    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Sends `sig` and returns the exit status (128 + the signal when one ended it), or -1 when the
    // program does not end within 20 s (it is then killed).
    int stop(int sig = SIGTERM) {
        if (pid_ <= 0) return -1;
        if (!exited_) {
            ::kill(pid_, sig);
            auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!reaped(WNOHANG)) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    reaped(0);
                    return -1;
                }
                std::this_thread::sleep_for(10ms);
            }
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

  private:
    bool reaped(int flags) {
        if (::waitpid(pid_, &status_, flags) == pid_) exited_ = true;
        return exited_;
    }

    fs::path log_;
    bool own_log_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
    unsigned short port_ = 0;
};

}  // namespace taloran_tests
