#include "meta/tools/source_format.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace taloran_meta {

namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { close(); }
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw FormatError(std::string("cannot create a pipe: ") + std::strerror(errno));
    Pipe p;
    p.read = Fd(fds[0]);
    p.write = Fd(fds[1]);
    return p;
}

// Keeps a write to a pipe whose reader has gone from raising SIGPIPE in this process: the signal is
// blocked on this thread while the child runs and a pending one is consumed afterwards.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeGuard() {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) {
            timespec zero{0, 0};
            sigtimedwait(&set_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t set_, old_;
};

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

std::string format_str(std::string_view text, const FileMode& mode, std::chrono::milliseconds timeout) {
    std::vector<std::string> args = {"black", "-q", "-l", std::to_string(mode.line_length), "--config", "/dev/null"};
    if (!mode.string_normalization) args.emplace_back("-S");
    if (mode.is_pyi) args.emplace_back("--pyi");
    args.emplace_back("-");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    SigpipeGuard sigpipe;
    Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "black", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw FormatError(std::string("cannot run black: ") + std::strerror(rc));
    in.read.close();
    ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
    out.write.close();
    err.write.close();

    // Feed the text and drain both outputs together, so that neither side can block the other.
    std::string stdout_text, stderr_text;
    std::size_t written = 0;
    if (text.empty()) in.write.close();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    while (out.read.get() >= 0 || err.read.get() >= 0) {
        std::vector<pollfd> fds;
        if (in.write.get() >= 0) fds.push_back({in.write.get(), POLLOUT, 0});
        if (out.read.get() >= 0) fds.push_back({out.read.get(), POLLIN, 0});
        if (err.read.get() >= 0) fds.push_back({err.read.get(), POLLIN, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (auto& p : fds) {
            if (!p.revents) continue;
            if (p.fd == in.write.get()) {
                ssize_t w = ::write(p.fd, text.data() + written, text.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR) in.write.close();
                if (written >= text.size()) in.write.close();
                continue;
            }
            char buf[65536];
            ssize_t r = ::read(p.fd, buf, sizeof buf);
            if (r > 0) {
                (p.fd == out.read.get() ? stdout_text : stderr_text).append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                (p.fd == out.read.get() ? out.read : err.read).close();
            }
        }
    }
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) throw FormatError("black did not finish within " + std::to_string(timeout.count()) + " ms");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return stdout_text;
    std::string message = trim(stderr_text);
    if (message.empty())
        message = WIFEXITED(status) && WEXITSTATUS(status) == 127
                      ? "cannot run black: not found"
                      : "black failed with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    throw FormatError(message);
}

}  // namespace taloran_meta
