// The logging facade: every module of the framework logs through the one object `logging`.
//
//     #include "core/logger/logging_.hpp"
//     using taloran_core::logging;
//     logging.info("加载路由 {}", name);     // Velmaris:INFO   : 加载路由 auth
//     logging.warning("磁盘将满");            // Velmaris:WARNING: [WARN] 磁盘将满
//
// Lines go to standard error through the logger "Velmaris" (propagation off, so handlers that an
// application attaches elsewhere never see them) in the layout "%(name)s:%(levelname)-7s: %(message)s".
// The facade configures itself on its first use, not when the program loads, from two settings of
// `AppConfig`: `environment.logging_level` (DEBUG, INFO, WARNING or ERROR in any case) and
// `environment.model` (exactly "dev" turns the marks of warnings and errors into emoji). When either
// setting cannot be read the facade falls back to INFO with bracket marks, after a bare warning line.
// The configuration is read once; later changes of `AppConfig` do not reach the facade.
//
// {fmt} arguments are merged after the mark is added, so in the emoji forms they stand between the
// marks; a message without arguments is written as it stands, braces included.
//
// Thread safety: any thread may log at any time; the first-use set-up runs once under a lock. Do not
// log from the initialiser of a static object: the facade itself is such an object.
#pragma once

#include "core/logger/logkit.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace taloran_core {

// The levels the configuration may name, with the logging library's numbers. CRITICAL is not one of
// them: a configured CRITICAL takes the facade's fallback.
enum class LoggingLevel : int {
    DEBUG = 10,
    INFO = 20,
    WARNING = 30,
    ERROR = 40,
};

// The member named exactly `name` (upper case). Throws std::out_of_range whose text is the name in
// single quotes, e.g. 'CRITICAL'.
LoggingLevel logging_level_from_name(std::string_view name);

class Logger_ {
  public:
    // Number of "-" characters in a separator line.
    static constexpr int line_length = 60;

    // The layout of every line of the facade.
    static constexpr std::string_view line_layout = "%(name)s:%(levelname)-7s: %(message)s";

    // Takes the logger "Velmaris" and switches its propagation off; reads no configuration and attaches
    // no handler.
    Logger_();
    Logger_(const Logger_&) = delete;
    Logger_& operator=(const Logger_&) = delete;

    // The library's logger "Velmaris".
    logkit::Logger& logger;

    // `message` may be any value with a text conversion; debug and info hand it to the library as it is.
    template <class M, class... Args>
    void debug(const M& message, Args&&... args) {
        _setup_logging();
        logger.debug(message, std::forward<Args>(args)...);
    }
    void debug_line();

    template <class M, class... Args>
    void info(const M& message, Args&&... args) {
        _setup_logging();
        logger.info(message, std::forward<Args>(args)...);
    }
    void info_line();

    // Warning, error and critical turn `message` into text and mark it first; an error of that conversion
    // reaches the caller and nothing is logged.
    template <class M, class... Args>
    void warning(const M& message, Args&&... args) {
        _setup_logging();
        logger.warning(_format_message(message, std::nullopt), std::forward<Args>(args)...);
    }
    template <class M, class... Args>
    void error(const M& message, Args&&... args) {
        _setup_logging();
        logger.error(_format_message(message, true), std::forward<Args>(args)...);
    }
    template <class M, class... Args>
    void critical(const M& message, Args&&... args) {
        _setup_logging();
        logger.critical(_format_message(message, true), std::forward<Args>(args)...);
    }

    // The first-use set-up; does nothing once a set-up has run to its end. An error of the logging
    // library during set-up reaches the caller and the next call runs the whole set-up again.
    void _setup_logging() {
        if (!_initialized.load(std::memory_order_acquire)) _run_setup();
    }

    // Sets the levels of the loggers "casbin" and "chromadb".
    static void _suppress_third_party_logs(int level_value);

    // `message` as text with the mark of its kind: `is_error` true marks an error, std::nullopt a
    // warning, false (the default) nothing.
    template <class M>
    std::string _format_message(const M& message, std::optional<bool> is_error = false) const {
        return _decorate(logkit::detail::to_text(message), is_error);
    }

    // Test support: forget the set-up (flags, the handler, the levels of "Velmaris", "casbin" and
    // "chromadb"), as if the program had just loaded.
    void _reset_for_testing();
    // Test support: make the next set-up throw at the start of `step` (4 to 9: handler, layout, removal
    // of old handlers, attaching, level, third-party levels). 0 disarms.
    void _fail_setup_at_step_for_testing(int step);

  private:
    void _run_setup();
    void _check_injected_failure(int step);
    std::string _decorate(std::string msg_str, std::optional<bool> is_error) const;

    std::atomic<bool> _initialized{false};
    std::atomic<bool> _use_emoji{false};
    std::atomic<int> _fail_step{0};
    std::mutex _setup_mutex;
};

// The one facade of the process.
extern Logger_ logging;

}  // namespace taloran_core
