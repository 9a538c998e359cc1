/*
 * Implements the process-wide facade `logging`. It parses level names, runs a lazy first-use
 * set-up that reads AppConfig and attaches one standard-error handler to "Velmaris", and adds
 * marks to warning and error text. Every public log call passes through _setup_logging, which runs
 * _run_setup under _setup_mutex until _initialized is stored true at its very end.
 * _reset_for_testing clears that flag, so the next call configures everything again. An armed
 * _fail_step makes one set-up throw at a chosen step.
 */
#include "core/logger/logging_.hpp"

#include "core/config/app_config.hpp"
#include "platform/runtime/modules.hpp"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

namespace taloran_core {

namespace {
constexpr std::string_view cross_mark = "\xE2\x9D\x8C";        // U+274C
constexpr std::string_view exclamation_mark = "\xE2\x9D\x97";  // U+2757

// Only ASCII a to z change; every other byte passes through untouched, so "warning" becomes
// "WARNING" while a name with non-ASCII letters matches no level and takes the fallback.
std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}
}  // namespace

// Comparison is exact and case-sensitive, which is why _run_setup upper-cases first; "CRITICAL",
// "NOTSET" and the empty name all reach the throw.
LoggingLevel logging_level_from_name(std::string_view name) {
    if (name == "DEBUG") return LoggingLevel::DEBUG;
    if (name == "INFO") return LoggingLevel::INFO;
    if (name == "WARNING") return LoggingLevel::WARNING;
    if (name == "ERROR") return LoggingLevel::ERROR;
    throw std::out_of_range(fmt::format("'{}'", name));
}

Logger_ logging;

Logger_::Logger_() : logger(logkit::get_logger("Velmaris")) {
    logger.set_propagate(false);
}

void Logger_::debug_line() {
    _setup_logging();
    logger.debug(std::string(line_length, '-'));
}

void Logger_::info_line() {
    _setup_logging();
    logger.info(std::string(line_length, '-'));
}

void Logger_::_suppress_third_party_logs(int level_value) {
    logkit::get_logger("casbin").set_level(level_value);
    logkit::get_logger("chromadb").set_level(level_value);
}

std::string Logger_::_decorate(std::string msg_str, std::optional<bool> is_error) const {
    // The three cases of is_error: true is an error, nullopt a warning, false plain. With emoji
    // off, warning("disk") yields "[WARN] disk" and error("disk") yields "[ERROR] disk".
    const bool error = is_error.has_value() && *is_error;
    const bool warning = !is_error.has_value();
    if (_use_emoji.load(std::memory_order_relaxed)) {
        if (error) return fmt::format("{} {} {}", cross_mark, msg_str, cross_mark);
        if (warning) return fmt::format("{}{} {}", exclamation_mark, msg_str, exclamation_mark);
        return msg_str;
    }
    if (error) return "[ERROR] " + msg_str;
    if (warning) return "[WARN] " + msg_str;
    return msg_str;
}

void Logger_::_check_injected_failure(int step) {
    int expected = step;
    // Fires only when _fail_step equals this step, and stores 0 in the same operation, so one
    // arming throws once. With 5 armed, step 4 passes, step 5 throws, and the retried set-up runs
    // through.
    if (_fail_step.compare_exchange_strong(expected, 0)) {
        throw std::runtime_error(fmt::format("injected logging set-up failure at step {}", step));
    }
}

void Logger_::_run_setup() {
    // A lock the facade's own description leaves out: the server logs from several loop threads, and two
    // first uses at once must not attach two handlers.
    std::lock_guard lock(_setup_mutex);
    // Checked again under the lock: a second thread that saw false in _setup_logging waits on the
    // mutex and returns here once the first thread has finished.
    if (_initialized.load(std::memory_order_relaxed)) return;

    int level = logkit::INFO;
    try {
        _use_emoji.store(AppConfig.environment().model() == "dev", std::memory_order_relaxed);
        std::string level_name = ascii_upper(AppConfig.environment().logging_level());
        level = static_cast<int>(logging_level_from_name(level_name));
    } catch (const std::exception& e) {
        // Written on the named logger, before its handler exists: the library's fallback output prints
        // it bare, without the layout and without a mark.
        logger.warning(std::string("Logger config error, fallback to INFO: ") + e.what());
        level = logkit::INFO;
        _use_emoji.store(false, std::memory_order_relaxed);
    } catch (...) {
        logger.warning(std::string("Logger config error, fallback to INFO: unknown error"));
        level = logkit::INFO;
        _use_emoji.store(false, std::memory_order_relaxed);
    }

    // If any step from here throws, _initialized stays false and the next log call repeats
    // everything. Step 6 then removes a handler that an earlier partial attempt attached at step
    // 7, so handlers never pile up.
    _check_injected_failure(4);
    auto handler = std::make_shared<logkit::StreamHandler>(2);
    // The handler lets everything through; filtering happens only at the logger's level, set at
    // step 8.
    handler->set_level(logkit::DEBUG);

    _check_injected_failure(5);
    handler->set_formatter(std::make_shared<const logkit::Formatter>(line_layout));

    _check_injected_failure(6);
    // handlers() hands back a copy, so removing while looping does not disturb the iteration.
    for (const auto& old : logger.handlers()) logger.remove_handler(old);

    _check_injected_failure(7);
    logger.add_handler(handler);

    _check_injected_failure(8);
    logger.set_level(level);

    _check_injected_failure(9);
    _suppress_third_party_logs(level);

    // The release store pairs with the acquire load in _setup_logging: a thread that sees true
    // also sees the attached handler and the levels.
    _initialized.store(true, std::memory_order_release);
}

void Logger_::_reset_for_testing() {
    std::lock_guard lock(_setup_mutex);
    for (const auto& old : logger.handlers()) logger.remove_handler(old);
    // With NOTSET, "Velmaris" inherits root's level, and having no handler and no propagation, its
    // warnings reach only the bare fallback output.
    logger.set_level(logkit::NOTSET);
    logkit::get_logger("casbin").set_level(logkit::NOTSET);
    logkit::get_logger("chromadb").set_level(logkit::NOTSET);
    _use_emoji.store(false);
    _fail_step.store(0);
    _initialized.store(false, std::memory_order_release);
}

void Logger_::_fail_setup_at_step_for_testing(int step) {
    _fail_step.store(step);
}

// The facade is a static object, so the module binds it without owning it.
TALORAN_MODULE("taloran_core.logger.logging_", [](taloran::rt::Module& m) {
    // Aliasing constructor with an empty owner: the pointer is &logging but there is no control
    // block, so no copy ever deletes the static object.
    m.define("logging", std::shared_ptr<Logger_>(std::shared_ptr<void>(), &logging));
});

}  // namespace taloran_core
