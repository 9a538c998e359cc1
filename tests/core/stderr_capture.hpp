// Captures what the process writes to file descriptor 2 while the object lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace taloran_core::testing {

class StderrCapture {
  public:
    // Flushes stdio first, so text buffered before the capture is not written into the file. The
    // temporary file is unlinked at once and lives only while its descriptor is open. dup keeps
    // the current fd 2, which may itself be an outer capture, so captures can nest.
    StderrCapture() {
        std::fflush(stderr);
        char path[] = "/tmp/taloran-stderr-XXXXXX";
        file_ = ::mkstemp(path);
        if (file_ < 0) throw std::runtime_error("mkstemp failed");
        ::unlink(path);
        saved_ = ::dup(2);
        ::dup2(file_, 2);
    }
    ~StderrCapture() {
        restore();
        ::close(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Idempotent: after the first call `saved_` is -1, so the destructor does not restore a second
    // time. Flushing before switching back keeps buffered text in this capture.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

    // pread reads from offset 0 without moving the shared file offset, so later writes through fd
    // 2 still append at the end.
    std::string text() const {
        std::fflush(stderr);
        std::string out;
        char buffer[4096];
        off_t offset = 0;
        while (true) {
            ssize_t n = ::pread(file_, buffer, sizeof buffer, offset);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return out;
    }

    // Splits on '\n'. A trailing newline yields no empty last element, but empty lines in the
    // middle are kept.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string all = text();
        std::size_t start = 0;
        while (start < all.size()) {
            auto end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            out.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

  private:
    int file_ = -1;
    int saved_ = -1;
};

// Sets (or unsets, with nullptr) an environment variable for the life of the object.
class ScopedEnv {
  public:
    // Remembers whether the variable existed and what it held, so the destructor can put back
    // exactly that state.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace taloran_core::testing
