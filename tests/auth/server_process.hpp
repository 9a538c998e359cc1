// A server program as a child process on an ephemeral loopback port, for end-to-end tests: started
// with its arguments and extra environment, its standard error kept in a file, its port read from the
// line "监听 127.0.0.1:<port>" it writes once it serves.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace authtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProcessOptions {
    fs::path binary;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    fs::path log;  // standard error goes here
};

class ServerProcess {
  public:
    explicit ServerProcess(ProcessOptions o) : log_(o.log) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            for (const auto& [k, v] : o.env) ::setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(o.binary.c_str())};
            for (auto& a : o.args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(o.binary.c_str(), argv.data());
            ::_exit(127);
        }
        static const std::regex listening("监听 127\\.0\\.0\\.1:([0-9]+)");
        for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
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
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { stop(SIGKILL); }

    // 0 when the program ended before it served.
    unsigned short port() const { return port_; }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Sends `sig` and waits (up to 20 s) for the program to end.
    void stop(int sig = SIGTERM) {
        if (pid_ <= 0 || exited_) return;
        ::kill(pid_, sig);
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                exited_ = true;
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        exited_ = true;
    }

  private:
    fs::path log_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
    unsigned short port_ = 0;
};

}  // namespace authtest
