/*
 * Implements the named-logger library. A layout string is parsed once into parts that format()
 * only walks, and a handler filters, formats and writes one line under its own lock. Loggers live
 * in a registry that is never destroyed. A log call builds a Record in the header template and
 * calls Logger::handle, which climbs the parent chain offering the record to each logger's
 * handlers, stopping after a logger with propagation off. Handler lists are immutable vectors
 * replaced whole under a mutex, so handle copies the pointer and emits without holding the
 * logger's lock.
 */
#include "core/logger/logkit.hpp"

#include <fmt/format.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <stdexcept>
#include <thread>

namespace taloran_core::logkit {

std::string level_name(int level) {
    switch (level) {
        case NOTSET:
            return "NOTSET";
        case DEBUG:
            return "DEBUG";
        case INFO:
            return "INFO";
        case WARNING:
            return "WARNING";
        case ERROR:
            return "ERROR";
        case CRITICAL:
            return "CRITICAL";
        default:
            // Unnamed numbers still print, e.g. 25 gives "Level 25".
            return fmt::format("Level {}", level);
    }
}

// ---- Formatter -------------------------------------------------------------------------------------

Formatter::Formatter(std::string_view layout) {
    std::string literal;
    // Clearing after the move leaves `literal` known empty for the next run of plain characters.
    auto flush = [&] {
        if (!literal.empty()) parts_.push_back({Part::literal, std::move(literal)});
        literal.clear();
    };
    std::size_t i = 0;
    while (i < layout.size()) {
        char c = layout[i];
        if (c != '%') {
            literal += c;
            ++i;
            continue;
        }
        // "%%" is tested before the '(' check, so it never counts as a malformed field.
        if (i + 1 < layout.size() && layout[i + 1] == '%') {
            literal += '%';
            i += 2;
            continue;
        }
        // A '%' that is last or not followed by '(' throws; in "100%" the '%' at offset 3 is last,
        // so that layout is rejected.
        if (i + 1 >= layout.size() || layout[i + 1] != '(') {
            throw std::invalid_argument(fmt::format("log layout: expected '(' after '%' at offset {}", i));
        }
        auto close = layout.find(')', i + 2);
        if (close == std::string_view::npos) {
            throw std::invalid_argument("log layout: unclosed '%(' field");
        }
        std::string_view key = layout.substr(i + 2, close - i - 2);
        Part part{Part::literal, {}};
        if (key == "name")
            part.kind = Part::name;
        else if (key == "levelname")
            part.kind = Part::levelname;
        else if (key == "levelno")
            part.kind = Part::levelno;
        else if (key == "message")
            part.kind = Part::message;
        else if (key == "process")
            part.kind = Part::process;
        else if (key == "thread")
            part.kind = Part::thread;
        else
            throw std::invalid_argument(fmt::format("log layout: unknown field '{}'", key));
        // Trace of "%(levelname)-7s": after ')' comes '-', so left is true; the digits "7" give
        // width 7; 's' ends the field and i moves past it.
        std::size_t j = close + 1;
        if (j < layout.size() && layout[j] == '-') {
            part.left = true;
            ++j;
        }
        std::size_t digits = j;
        while (j < layout.size() && layout[j] >= '0' && layout[j] <= '9') ++j;
        if (j > digits) std::from_chars(layout.data() + digits, layout.data() + j, part.width);
        // 's' and 'd' are both accepted and treated alike; the conversion letter does not change
        // the output.
        if (j >= layout.size() || (layout[j] != 's' && layout[j] != 'd')) {
            throw std::invalid_argument(
                fmt::format("log layout: field '{}' needs a conversion 's' or 'd'", key));
        }
        // Flushing the pending literal first keeps parts in layout order.
        flush();
        parts_.push_back(std::move(part));
        i = j + 1;
    }
    flush();
}

namespace {
// Width counts characters, not bytes: UTF-8 continuation bytes do not count.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so a two-byte character counts
    // as one.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}
}  // namespace

std::string Formatter::format(const Record& record) const {
    std::string out;
    out.reserve(record.message.size() + 32);
    for (const Part& part : parts_) {
        std::string value;
        switch (part.kind) {
            case Part::literal:
                out += part.text;
                // Literals skip the padding code below.
                continue;
            case Part::name:
                value = record.logger_name;
                break;
            case Part::levelname:
                value = level_name(record.level);
                break;
            case Part::levelno:
                value = std::to_string(record.level);
                break;
            case Part::message:
                value = record.message;
                break;
            case Part::process:
                value = std::to_string(::getpid());
                break;
            case Part::thread:
                value = fmt::format("{}", static_cast<unsigned long>(::gettid()));
                break;
        }
        std::size_t n = char_count(value);
        // Values are padded but never cut: "INFO" at left width 7 becomes "INFO   ", while
        // "CRITICAL" (8 characters) stays as is.
        std::string pad = n < part.width ? std::string(part.width - n, ' ') : std::string();
        if (part.left) {
            out += value;
            out += pad;
        } else {
            out += pad;
            out += value;
        }
    }
    return out;
}

// ---- Handlers --------------------------------------------------------------------------------------

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
    // handle dereferences formatter_ without a check; this rejection plus the default member value
    // keep it non-null.
    if (!formatter) throw std::invalid_argument("log handler: null formatter");
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
}

void Handler::handle(const Record& record) {
    // The level test reads an atomic before locking, so filtered records never wait on the handler
    // lock.
    if (record.level < level()) return;
    // The lock covers both formatting and emit, so lines written by one handler never interleave.
    std::lock_guard lock(mutex_);
    std::string line = formatter_->format(record);
    line += '\n';
    emit(line);
}

void StreamHandler::emit(std::string_view line) {
    detail::write_fd(fd_, line);
}

namespace detail {

void write_fd(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        // write may take only part of the text; the loop resends the rest, retries on EINTR and
        // gives up on any other error.
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing log stream
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void report_logging_error(std::string_view logger_name, std::string_view what) noexcept {
    // The function is noexcept, and formatting can throw, for instance on allocation, so every
    // exception is swallowed here.
    try {
        write_fd(2, fmt::format("--- Logging error in logger '{}': {}\n", logger_name, what));
    } catch (...) {
    }
}

}  // namespace detail

// ---- Logger ----------------------------------------------------------------------------------------

int Logger::effective_level() const {
    // Returns NOTSET only when every logger up to the root is NOTSET; then every level passes
    // is_enabled_for.
    for (const Logger* l = this; l; l = l->parent_.load(std::memory_order_acquire)) {
        int level = l->level();
        if (level != NOTSET) return level;
    }
    return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
    if (!handler) throw std::invalid_argument("logger: null handler");
    std::lock_guard lock(handlers_mutex_);
    // Adding a handler already present, by pointer identity, does nothing.
    for (const auto& h : *handlers_)
        if (h == handler) return;
    // Copy-on-write: a reader still holding the old vector keeps it alive through its shared_ptr.
    auto next = std::make_shared<std::vector<std::shared_ptr<Handler>>>(*handlers_);
    next->push_back(std::move(handler));
    handlers_ = std::move(next);
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
    std::lock_guard lock(handlers_mutex_);
    // Drops every occurrence; removing an absent handler just installs an equal copy.
    auto next = std::make_shared<std::vector<std::shared_ptr<Handler>>>();
    for (const auto& h : *handlers_)
        if (h != handler) next->push_back(h);
    handlers_ = std::move(next);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lock(handlers_mutex_);
    return *handlers_;
}

void Logger::handle(const Record& record) const {
    // Counts handlers offered the record, whether or not their level accepted it; a WARNING
    // offered only to a handler at ERROR prints nothing and skips the fallback.
    std::size_t found = 0;
    for (const Logger* l = this; l; l = l->parent_.load(std::memory_order_acquire)) {
        std::shared_ptr<const std::vector<std::shared_ptr<Handler>>> snapshot;
        {
            // Handlers are copied out so that emitting runs without the logger's lock.
            std::lock_guard lock(l->handlers_mutex_);
            snapshot = l->handlers_;
        }
        for (const auto& h : *snapshot) {
            ++found;
            h->handle(record);
        }
        // Propagation is checked after the logger's own handlers, so a logger with propagation off
        // still writes through its own handlers.
        if (!l->propagate()) break;
    }
    // The fallback output: without it a program that never configured logging would lose its warnings.
    if (found == 0 && record.level >= WARNING) {
        // A lock of its own, apart from every handler's, so fallback lines stay whole; the line
        // carries the message only, with no layout.
        static std::mutex fallback_mutex;
        std::lock_guard lock(fallback_mutex);
        std::string line = record.message;
        line += '\n';
        detail::write_fd(2, line);
    }
}

// ---- Registry --------------------------------------------------------------------------------------

class Registry {
  public:
    static Registry& instance() {
        // Leaked on purpose: loggers must outlive every static object that may log while it is destroyed.
        static Registry* registry = new Registry;
        return *registry;
    }

    Logger& get(std::string_view name) {
        // The root is returned without locking; root_ is fixed once the registry is built.
        if (name.empty() || name == "root") return *root_;
        std::lock_guard lock(mutex_);
        auto it = loggers_.find(name);
        if (it != loggers_.end()) return *it->second;

        Logger* parent = root_;
        // Tries the longest prefix first: for "a.b.c" it looks up "a.b", then "a". The dot > 0
        // test stops at a leading dot, and the root is used when nothing matches.
        for (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0;
             dot = name.rfind('.', dot - 1)) {
            auto found = loggers_.find(name.substr(0, dot));
            if (found != loggers_.end()) {
                parent = found->second;
                break;
            }
        }
        auto* logger = new Logger(std::string(name), parent);
        // Loggers made earlier below this name, whose parent is above it, now hang under it.
        std::string prefix = std::string(name) + ".";
        for (auto& [other_name, other] : loggers_) {
            if (other_name.starts_with(prefix)) {
                Logger* p = other->parent_.load();
                // Creating "a.b" after "a.b.c" (parent "a") re-parents "a.b.c", since "a" is
                // shorter and a prefix of "a.b". A child already under "a.b.c" keeps its longer
                // parent.
                if (p == root_ || (p->name_.size() < name.size() && name.starts_with(p->name_ + "."))) {
                    other->parent_.store(logger, std::memory_order_release);
                }
            }
        }
        // The key is the logger's own name copy; loggers are never deleted, so references from get
        // stay valid.
        loggers_.emplace(logger->name_, logger);
        return *logger;
    }

    Logger& root() { return *root_; }

  private:
    // The root starts at WARNING, so loggers left at NOTSET drop DEBUG and INFO by default.
    Registry() : root_(new Logger("root", nullptr)) { root_->set_level(WARNING); }

    std::mutex mutex_;
    Logger* root_;
    std::map<std::string, Logger*, std::less<>> loggers_;
};

Logger& get_logger(std::string_view name) {
    return Registry::instance().get(name);
}
Logger& root_logger() {
    return Registry::instance().root();
}

}  // namespace taloran_core::logkit
