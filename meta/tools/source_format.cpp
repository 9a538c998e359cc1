#include "meta/tools/source_format.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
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
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw FormatError(std::string("cannot create a pipe: ") + std::strerror(errno));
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

using Clock = std::chrono::steady_clock;

// Starts `argv` with its standard input, output and error on the given descriptors (-1: /dev/null).
pid_t spawn(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd, bool search_path) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto wire = [&](int fd, int target, int flags) {
        if (fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, fd, target);
        else
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    };
    wire(in_fd, 0, O_RDONLY);
    wire(out_fd, 1, O_WRONLY);
    wire(err_fd, 2, O_WRONLY);
    pid_t pid = -1;
    int rc = search_path ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                         : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw FormatError("cannot run " + args[0] + ": " + std::strerror(rc));
    return pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Writes `request` to `to` (made non-blocking; closed once written when `close_after`) while reading
// `from` into `reply`, until `done(reply)` says the reply is whole, `from` ends, or the deadline
// passes. False on the deadline.
template <class Done>
bool exchange(Fd& to, Fd& from, std::string_view request, std::string& reply, Clock::time_point deadline,
              Done done, bool close_after = false, Fd* also_drain = nullptr, std::string* drained = nullptr) {
    std::size_t written = 0;
    if (to.get() >= 0) ::fcntl(to.get(), F_SETFL, ::fcntl(to.get(), F_GETFL) | O_NONBLOCK);
    bool writing = to.get() >= 0 && !request.empty();
    while (from.get() >= 0 && !done(reply)) {
        std::vector<pollfd> fds;
        if (writing) fds.push_back({to.get(), POLLOUT, 0});
        fds.push_back({from.get(), POLLIN, 0});
        if (also_drain && also_drain->get() >= 0) fds.push_back({also_drain->get(), POLLIN, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (auto& p : fds) {
            if (!p.revents) continue;
            if (writing && p.fd == to.get()) {
                ssize_t w = ::write(p.fd, request.data() + written, request.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= request.size()) {
                    writing = false;
                    if (close_after) to.close();
                }
                continue;
            }
            char buf[65536];
            ssize_t r = ::read(p.fd, buf, sizeof buf);
            Fd& src = p.fd == from.get() ? from : *also_drain;
            if (r > 0)
                (p.fd == from.get() ? reply : *drained).append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                src.close();
        }
    }
    return true;
}

// One black process per text: the way black is run when it cannot be kept running.
std::string format_once(std::string_view text, const FileMode& mode, std::chrono::milliseconds timeout) {
    std::vector<std::string> args = {"black",    "-q",       "--fast", "-l", std::to_string(mode.line_length),
                                     "--config", "/dev/null"};
    if (!mode.string_normalization) args.emplace_back("-S");
    if (mode.is_pyi) args.emplace_back("--pyi");
    args.emplace_back("-");

    SigpipeGuard sigpipe;
    Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
    pid_t pid = spawn(args, in.read.get(), out.write.get(), err.write.get(), true);
    in.read.close();
    out.write.close();
    err.write.close();
    if (text.empty()) in.write.close();

    // Feed the text and drain both outputs together, so that neither side can block the other.
    std::string stdout_text, stderr_text;
    bool finished = exchange(
        in.write, out.read, text, stdout_text, Clock::now() + timeout,
        [](const std::string&) { return false; }, true, &err.read, &stderr_text);
    in.write.close();
    if (finished) {
        // stdout has ended; what black still writes to stderr comes before it exits.
        exchange(in.write, err.read, {}, stderr_text, Clock::now() + timeout,
                 [](const std::string&) { return false; });
    } else {
        ::kill(pid, SIGKILL);
    }
    int status = reap(pid);
    if (!finished)
        throw FormatError("black did not finish within " + std::to_string(timeout.count()) + " ms");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return stdout_text;
    std::string message = trim(stderr_text);
    if (message.empty())
        message =
            WIFEXITED(status) && WEXITSTATUS(status) == 127
                ? "cannot run black: not found"
                : "black failed with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    throw FormatError(message);
}

// A black kept running: the interpreter of the `black` program imports black once and formats text
// after text with black.format_str, so a generator run that formats hundreds of modules pays for
// starting black once instead of once per module (about a second each). Requests are "<length>
// <line length> <normalise> <pyi>\n" followed by the UTF-8 text; answers "OK <length>\n" or "ERR
// <length>\n" followed by the text or black's message.
constexpr const char* worker_script = R"PY(
import sys
import black
inp, out = sys.stdin.buffer, sys.stdout.buffer
out.write(b"READY\n")
out.flush()
while True:
    head = inp.readline()
    if not head:
        break
    size, line_length, normalise, pyi = head.split()
    src = inp.read(int(size)).decode("utf-8")
    mode = black.Mode(line_length=int(line_length), string_normalization=normalise == b"1", is_pyi=pyi == b"1")
    try:
        status, text = b"OK", black.format_str(src, mode=mode)
    except Exception as e:
        status, text = b"ERR", "error: cannot format -: " + str(e)
    data = text.encode("utf-8")
    out.write(status + b" " + str(len(data)).encode() + b"\n" + data)
    out.flush()
)PY";

// The interpreter line of the `black` program found on PATH ("#!/usr/bin/python3" gives
// {"/usr/bin/python3"}); empty when there is none.
std::vector<std::string> black_interpreter() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t pos = 0;
    while (pos <= dirs.size()) {
        auto colon = dirs.find(':', pos);
        std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        pos = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
        std::string file = (dir.empty() ? std::string(".") : dir) + "/black";
        if (::access(file.c_str(), X_OK) != 0) continue;
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n < 3 || buf[0] != '#' || buf[1] != '!') return {};
        std::string line(buf + 2, static_cast<std::size_t>(n) - 2);
        line = line.substr(0, line.find('\n'));
        std::vector<std::string> words;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
            if (j > i) words.push_back(line.substr(i, j - i));
            i = j;
        }
        return words;
    }
    return {};
}

class Worker {
  public:
    ~Worker() { stop(); }

    // The formatted text, or FormatError with black's message; nullopt when no worker can be run
    // (the caller then runs black once for the text).
    std::optional<std::string> format(std::string_view text, const FileMode& mode,
                                      std::chrono::milliseconds timeout) {
        if (!start()) return std::nullopt;
        std::string request = std::to_string(text.size()) + " " + std::to_string(mode.line_length) + " " +
                              (mode.string_normalization ? "1" : "0") + " " + (mode.is_pyi ? "1" : "0") +
                              "\n";
        request.append(text);
        std::string reply;
        std::size_t header = 0, size = 0;
        auto whole = [&](const std::string& r) {
            if (!header) {
                auto nl = r.find('\n');
                if (nl == std::string::npos) return false;
                header = nl + 1;
                size = std::strtoull(r.c_str() + r.find(' ') + 1, nullptr, 10);
            }
            return r.size() >= header + size;
        };
        SigpipeGuard sigpipe;
        bool in_time = exchange(in_, out_, request, reply, Clock::now() + timeout, whole);
        if (!in_time || !header || reply.size() < header + size) {
            stop();
            if (!in_time)
                throw FormatError("black did not finish within " + std::to_string(timeout.count()) + " ms");
            throw FormatError("black stopped while formatting");
        }
        std::string body = reply.substr(header, size);
        if (reply.compare(0, 3, "OK ") == 0) return body;
        throw FormatError(body);
    }

  private:
    bool start() {
        if (pid_ > 0) return true;
        if (failed_) return false;
        failed_ = true;
        if (const char* once = std::getenv("TALORAN_BLACK_ONCE");
            once && *once && std::string_view(once) != "0")
            return false;
        std::vector<std::string> args = black_interpreter();
        if (args.empty()) return false;
        args.push_back("-c");
        args.push_back(worker_script);
        try {
            SigpipeGuard sigpipe;
            Pipe in = make_pipe(), out = make_pipe();
            pid_ = spawn(args, in.read.get(), out.write.get(), -1, args[0].find('/') == std::string::npos);
            in_ = std::move(in.write);
            out_ = std::move(out.read);
            std::string ready;
            bool in_time = exchange(in_, out_, {}, ready, Clock::now() + std::chrono::seconds(30),
                                    [](const std::string& r) { return r.find('\n') != std::string::npos; });
            if (!in_time || ready != "READY\n") {
                stop();
                return false;
            }
        } catch (const FormatError&) {
            stop();
            return false;
        }
        failed_ = false;
        return true;
    }

    void stop() {
        in_.close();
        out_.close();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap(pid_);
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    bool failed_ = false;
    Fd in_, out_;
};

}  // namespace

namespace {

// Results of format_ahead, each handed out once, by mode and text.
std::mutex ahead_lock;
std::unordered_map<std::string, std::string> ahead;

std::string ahead_key(std::string_view text, const FileMode& mode) {
    std::string key = std::to_string(mode.line_length) + (mode.string_normalization ? "n" : "-") +
                      (mode.is_pyi ? "p" : "-");
    key += '\n';
    key.append(text);
    return key;
}

}  // namespace

std::string format_str(std::string_view text, const FileMode& mode, std::chrono::milliseconds timeout) {
    {
        std::lock_guard guard(ahead_lock);
        if (!ahead.empty()) {
            if (auto it = ahead.find(ahead_key(text, mode)); it != ahead.end()) {
                std::string formatted = std::move(it->second);
                ahead.erase(it);
                return formatted;
            }
        }
    }
    static std::mutex lock;
    static Worker worker;
    {
        std::lock_guard guard(lock);
        if (auto formatted = worker.format(text, mode, timeout)) return *formatted;
    }
    return format_once(text, mode, timeout);
}

void format_ahead(const std::vector<std::string>& texts, const FileMode& mode, unsigned jobs) {
    {
        std::lock_guard guard(ahead_lock);
        ahead.clear();
    }
    if (texts.empty()) return;
    // Starting a black costs about as much as formatting a dozen modules: a process per 16 texts at most.
    if (jobs == 0) jobs = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    jobs = static_cast<unsigned>(std::clamp<std::size_t>(texts.size() / 16, 1, jobs));
    std::atomic<std::size_t> next{0};
    std::vector<std::optional<std::string>> results(texts.size());
    auto work = [&]() noexcept {
        try {
            Worker worker;
            for (std::size_t i; (i = next.fetch_add(1)) < texts.size();) {
                try {
                    results[i] = worker.format(texts[i], mode, std::chrono::seconds(60));
                    if (!results[i]) return;  // black cannot be kept running: format_str runs it per text
                } catch (const FormatError&) {
                    // Not kept: format_str formats the text again and reports the error where it is asked.
                }
            }
        } catch (...) {
        }
    };
    std::vector<std::thread> threads;
    for (unsigned j = 1; j < jobs; ++j) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
    std::lock_guard guard(ahead_lock);
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (results[i]) ahead.emplace(ahead_key(texts[i], mode), std::move(*results[i]));
}

}  // namespace taloran_meta
