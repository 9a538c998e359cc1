// A small named-logger library: the layer under the logging facade.
//
// Loggers are found by dotted name (`get_logger("a.b")`), one shared object per name, arranged in a
// hierarchy below the root logger. Each logger has a level (NOTSET takes the nearest ancestor's), a
// propagation switch and a list of handlers; a handler has its own level and a line layout. A record is
// offered to the handlers of its logger and, while propagation is on, of each ancestor. A record that
// finds no handler at all and is at least a WARNING is written bare (message only) to standard error by
// the fallback output, so a misconfigured program still shows its warnings.
//
// Messages take {fmt} arguments, merged only when the record is enabled and only when arguments are
// given, so a message without arguments is written as it stands, braces included:
//
//     auto& log = logkit::get_logger("app.db");
//     log.add_handler(std::make_shared<logkit::StreamHandler>());
//     log.set_level(logkit::INFO);
//     log.info("{} rows in {} ms", rows, ms);
//
// Thread safety: every operation may be called from any thread. Each handler writes one line with one
// write(2) call under its own lock, so lines from several threads never interleave.
#pragma once

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <atomic>
#include <concepts>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace taloran_core::logkit {

// Numeric levels; any integer is a valid level, these are the named ones.
inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "NOTSET", or "Level N" for any other number.
std::string level_name(int level);

// One log event, as handlers see it. `message` has its arguments merged already.
struct Record {
    std::string_view logger_name;
    int level = NOTSET;
    std::string message;
};

// Lays a record out as one line. The layout uses %-style fields: `%(name)s`, `%(levelname)s`,
// `%(levelno)d`, `%(message)s`, `%(process)d`, `%(thread)d`, each optionally with `-` (left-align)
// and a minimum width counted in characters (`%(levelname)-7s`); `%%` is a percent sign.
// Throws std::invalid_argument for an unknown field or a malformed layout.
class Formatter {
  public:
    explicit Formatter(std::string_view layout = "%(message)s");
    std::string format(const Record& record) const;

  private:
    struct Part {
        enum Kind { literal, name, levelname, levelno, message, process, thread } kind;
        std::string text;  // for literal parts
        bool left = false;
        std::size_t width = 0;
    };
    std::vector<Part> parts_;
};

// Writes formatted records somewhere. `handle` filters by the handler's level, formats and emits.
class Handler {
  public:
    virtual ~Handler() = default;

    void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
    int level() const { return level_.load(std::memory_order_relaxed); }
    void set_formatter(std::shared_ptr<const Formatter> formatter);

    void handle(const Record& record);

  protected:
    // Called with the handler's lock held; `line` ends with a newline.
    virtual void emit(std::string_view line) = 0;

  private:
    std::atomic<int> level_{NOTSET};
    std::mutex mutex_;
    std::shared_ptr<const Formatter> formatter_ = std::make_shared<Formatter>();
};

// Writes to a file descriptor, standard error by default. The descriptor is written at each record, so
// redirecting fd 2 (dup2) redirects the handler too.
class StreamHandler : public Handler {
  public:
    explicit StreamHandler(int fd = 2) : fd_(fd) {}

  protected:
    void emit(std::string_view line) override;

  private:
    int fd_;
};

namespace detail {
// Best-effort ordinary text conversion of any loggable value.
template <class T>
std::string to_text(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        if constexpr (std::is_pointer_v<T>) {
            if (value == nullptr) return "None";
        }
        return std::string(std::string_view(value));
    } else if constexpr (fmt::is_formattable<T>::value) {
        return fmt::format("{}", value);
    } else {
        std::ostringstream out;
        out << value;
        return out.str();
    }
}

// Reports a record that could not be built (a failing conversion or a bad format string) without
// throwing into the caller of a log call.
void report_logging_error(std::string_view logger_name, std::string_view what) noexcept;
void write_fd(int fd, std::string_view text) noexcept;
}  // namespace detail

class Logger {
  public:
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    const std::string& name() const { return name_; }

    void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
    int level() const { return level_.load(std::memory_order_relaxed); }
    // The level that filters records: this logger's, or the nearest ancestor's that is not NOTSET.
    int effective_level() const;
    bool is_enabled_for(int level) const { return level >= effective_level(); }

    void set_propagate(bool on) { propagate_.store(on, std::memory_order_relaxed); }
    bool propagate() const { return propagate_.load(std::memory_order_relaxed); }

    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler>& handler);
    std::vector<std::shared_ptr<Handler>> handlers() const;

    // Logs `message` (any value with an ordinary text conversion) at `level`. With arguments the text is
    // a {fmt} format string. Errors of conversion or formatting are reported on standard error, never
    // thrown.
    template <class M, class... Args>
    void log(int level, const M& message, Args&&... args) {
        if (!is_enabled_for(level)) return;
        Record record{name_, level, {}};
        try {
            record.message = detail::to_text(message);
            if constexpr (sizeof...(Args) > 0) {
                record.message = fmt::vformat(record.message, fmt::make_format_args(args...));
            }
        } catch (const std::exception& e) {
            detail::report_logging_error(name_, e.what());
            return;
        }
        handle(record);
    }

    template <class M, class... Args>
    void debug(const M& message, Args&&... args) {
        log(DEBUG, message, std::forward<Args>(args)...);
    }
    template <class M, class... Args>
    void info(const M& message, Args&&... args) {
        log(INFO, message, std::forward<Args>(args)...);
    }
    template <class M, class... Args>
    void warning(const M& message, Args&&... args) {
        log(WARNING, message, std::forward<Args>(args)...);
    }
    template <class M, class... Args>
    void error(const M& message, Args&&... args) {
        log(ERROR, message, std::forward<Args>(args)...);
    }
    template <class M, class... Args>
    void critical(const M& message, Args&&... args) {
        log(CRITICAL, message, std::forward<Args>(args)...);
    }

    // Offers a finished record to the handlers, walking up while propagation is on.
    void handle(const Record& record) const;

  private:
    friend class Registry;
    Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

    std::string name_;
    std::atomic<Logger*> parent_;
    std::atomic<int> level_{NOTSET};
    std::atomic<bool> propagate_{true};
    mutable std::mutex handlers_mutex_;
    std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> handlers_ =
        std::make_shared<const std::vector<std::shared_ptr<Handler>>>();
};

// The one logger of that name, created on first request and alive until the process ends. The empty
// name and "root" both give the root logger, whose level starts at WARNING.
Logger& get_logger(std::string_view name);
Logger& root_logger();

}  // namespace taloran_core::logkit
