/*
 * Checks the logging facade, which configures itself on its first call. That call reads
 * `environment.model` and `environment.logging_level` from `AppConfig`, attaches one handler and
 * sets the level on the facade and on the "casbin" and "chromadb" loggers. Only the exact model
 * "dev" decorates warnings and errors with emoji; other models use bracket tags. A bad or missing
 * setting falls back to INFO and writes one bare line that starts with `fallback`. The fixture
 * resets both singletons before and after each test so that every test starts unconfigured, and
 * `StderrCapture` collects what is written to standard error.
 */
#include "core/logger/logging_.hpp"

#include "core/config/app_config.hpp"
#include "tests/core/stderr_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace taloran_core {
namespace {

using testing::ScopedEnv;
using testing::StderrCapture;

const std::string cross = "\xE2\x9D\x8C";        // U+274C
const std::string exclamation = "\xE2\x9D\x97";  // U+2757
// The fallback line continues with either the quoted, upper-cased level or the text of the
// configuration error.
const std::string fallback = "Logger config error, fallback to INFO: ";

// The values are quoted in the YAML so that inputs such as "10" or " info " stay strings with
// their spaces kept.
void configure(std::string_view model, std::string_view level) {
    AppConfig.load_string(
        fmt::format("environment:\n  model: \"{}\"\n  logging_level: \"{}\"\n", model, level), "test.yaml");
}

class LoggingFacade : public ::testing::Test {
  protected:
    void SetUp() override {
        logging._reset_for_testing();
        AppConfig.reset();
    }
    void TearDown() override {
        logging._reset_for_testing();
        AppConfig.reset();
    }

    // Logs one record of each kind and returns the lines written.
    static std::vector<std::string> log_each_kind() {
        // The capture has to exist before the first call, because configuration happens inside
        // that call and the fallback line is written at that point.
        StderrCapture capture;
        logging.debug("d");
        logging.info("i");
        logging.warning("w");
        logging.error("e");
        logging.critical("c");
        return capture.lines();
    }
};

// `numeric_level` is the level expected on the facade and on the two third-party loggers, for
// example 10 for debug and 40 for error.
struct LevelCase {
    const char* level;
    const char* model;
    std::vector<std::string> lines;
    int numeric_level;
};

// Level names match in any letter case. Names are padded to a fixed width, which CRITICAL exceeds.
// A warning mark touches its text on the left, while error marks are spaced on both sides.
TEST_F(LoggingFacade, LevelsAndMarks) {
    const std::vector<std::string> emoji_all = {
        "Velmaris:DEBUG  : d",
        "Velmaris:INFO   : i",
        "Velmaris:WARNING: " + exclamation + "w " + exclamation,
        "Velmaris:ERROR  : " + cross + " e " + cross,
        "Velmaris:CRITICAL: " + cross + " c " + cross,
    };
    const std::vector<std::string> tags_all = {
        "Velmaris:DEBUG  : d",         "Velmaris:INFO   : i",          "Velmaris:WARNING: [WARN] w",
        "Velmaris:ERROR  : [ERROR] e", "Velmaris:CRITICAL: [ERROR] c",
    };
    // `from` drops the records below the level; for example, "warning" keeps `from(emoji_all, 2)`,
    // which is the last three lines.
    auto from = [](const std::vector<std::string>& all, std::size_t first) {
        return std::vector<std::string>(all.begin() + first, all.end());
    };
    const LevelCase cases[] = {
        {"debug", "dev", emoji_all, 10},
        {"Debug", "prod", tags_all, 10},
        {"DEBUG", "test", tags_all, 10},
        {"info", "dev", from(emoji_all, 1), 20},
        {"InFo", "prod", from(tags_all, 1), 20},
        {"warning", "dev", from(emoji_all, 2), 30},
        {"ERROR", "dev", from(emoji_all, 3), 40},  // critical still passes, unpadded
        {"error", "prod", from(tags_all, 3), 40},
        {"info", "Dev", from(tags_all, 1), 20},  // only the exact "dev" gives emoji
        {"info", "development", from(tags_all, 1), 20},
        {"info", "", from(tags_all, 1), 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("level={} model={}", c.level, c.model));
        // The reset is needed inside the loop because a configured facade ignores later
        // configuration changes.
        logging._reset_for_testing();
        configure(c.model, c.level);
        EXPECT_EQ(log_each_kind(), c.lines);
        EXPECT_EQ(logging.logger.level(), c.numeric_level);
        // The chosen level is pushed to these named loggers as well, so their output follows the
        // same threshold.
        EXPECT_EQ(logkit::get_logger("casbin").level(), c.numeric_level);
        EXPECT_EQ(logkit::get_logger("chromadb").level(), c.numeric_level);
    }
}

// Only the four names debug, info, warning and error are accepted, with no trimming and no
// numbers. Even with model "dev", the fallback uses bracket tags instead of emoji.
TEST_F(LoggingFacade, BadLevelFallsBackToInfoWithBracketTags) {
    struct Case {
        const char* level;
        const char* quoted;
    };
    const Case cases[] = {
        {"CRITICAL", "'CRITICAL'"}, {"warn", "'WARN'"}, {" info ", "' INFO '"}, {"10", "'10'"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        logging._reset_for_testing();
        configure("dev", c.level);
        EXPECT_EQ(log_each_kind(), (std::vector<std::string>{
                                       fallback + c.quoted,  // bare: no handler attached yet
                                       "Velmaris:INFO   : i",
                                       "Velmaris:WARNING: [WARN] w",
                                       "Velmaris:ERROR  : [ERROR] e",
                                       "Velmaris:CRITICAL: [ERROR] c",
                                   }));
        // The fallback level is also applied to the third-party loggers.
        EXPECT_EQ(logkit::get_logger("casbin").level(), logkit::INFO);
        EXPECT_EQ(logkit::get_logger("chromadb").level(), logkit::INFO);
    }
}

TEST_F(LoggingFacade, MissingSettingsFallBackWithTheConfigurationsOwnText) {
    // No environment section.
    AppConfig.load_string("webapp:\n  name: x\n", "no-env.yaml");
    std::string error_text;
    try {
        AppConfig.environment();
    } catch (const ConfigError& e) {
        error_text = e.what();
    }
    // This makes sure that `environment()` really throws, so the next check compares against a
    // real error text.
    ASSERT_NE(error_text, "");
    auto lines = log_each_kind();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], fallback + error_text);
    // The configuration's own message, including the file name given to `load_string`, is written
    // unchanged after the prefix.
    EXPECT_EQ(lines[0], fallback + "no-env.yaml: key 'environment' is missing");
    EXPECT_EQ(lines[2], "Velmaris:WARNING: [WARN] w");

    // A model without a level: the emoji switch read first is undone by the fallback.
    logging._reset_for_testing();
    AppConfig.load_string("environment:\n  model: dev\n", "no-level.yaml");
    lines = log_each_kind();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], fallback + "no-level.yaml: key 'environment.logging_level' is missing");
    EXPECT_EQ(lines[3], "Velmaris:ERROR  : [ERROR] e");

    // No configuration file at all.
    logging._reset_for_testing();
    // With the configuration reset, first use loads app.yaml from the folder named by
    // `TALORAN_CONFIG_DIR`; here that folder is empty.
    AppConfig.reset();
    auto empty_dir = std::filesystem::temp_directory_path() / fmt::format("taloran-noconf-{}", ::getpid());
    std::filesystem::create_directories(empty_dir);
    {
        // The variable is set only for this block, so it covers the first use alone.
        ScopedEnv dir("TALORAN_CONFIG_DIR", empty_dir.c_str());
        lines = log_each_kind();
    }
    std::filesystem::remove_all(empty_dir);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[0].starts_with(fallback + (empty_dir / "app.yaml").string() + ": cannot read"))
        << lines[0];
}

// Configuration is deferred until the first log call, and its result is frozen from then on.
TEST_F(LoggingFacade, ConfiguresOnFirstUseOnlyAndKeepsItsSettings) {
    // Loading the module and the configuration attaches nothing and reads nothing.
    configure("dev", "debug");
    EXPECT_TRUE(logging.logger.handlers().empty());
    // Propagation is already off before first use, so records never reach ancestor handlers.
    EXPECT_FALSE(logging.logger.propagate());

    {
        StderrCapture capture;
        logging.debug("first");
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"Velmaris:DEBUG  : first"});
    }
    // Later changes of the configuration do not reach a configured facade.
    configure("prod", "error");
    auto lines = log_each_kind();
    EXPECT_EQ(lines.size(), 5u);
    // Emoji from the first "dev" setup remain after reconfiguring to "prod" with level "error",
    // and all five kinds still pass.
    EXPECT_EQ(lines[2], "Velmaris:WARNING: " + exclamation + "w " + exclamation);
    EXPECT_EQ(logging.logger.handlers().size(), 1u);
}

// A handler on the root logger gets nothing, because the facade does not propagate; one record
// yields exactly one line.
TEST_F(LoggingFacade, LinesDoNotReachHandlersOfOtherLoggers) {
    configure("prod", "info");
    StderrCapture capture;
    auto root_handler = std::make_shared<logkit::StreamHandler>(2);
    root_handler->set_formatter(std::make_shared<logkit::Formatter>("ROOT %(message)s"));
    logkit::root_logger().add_handler(root_handler);
    logging.info("only once");
    logkit::root_logger().remove_handler(root_handler);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"Velmaris:INFO   : only once"});
}

// At INFO the debug separator is filtered out, and the info separator is `line_length` dashes.
TEST_F(LoggingFacade, SeparatorLines) {
    configure("prod", "INFO");
    StderrCapture capture;
    logging.debug_line();
    logging.info_line();
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"Velmaris:INFO   : " + std::string(60, '-')});
    EXPECT_EQ(Logger_::line_length, 60);
}

// Decoration is applied to the template first and the arguments are substituted afterwards. A call
// with no arguments skips substitution, so braces and percent signs stay as written.
TEST_F(LoggingFacade, ArgumentsAreMergedAfterDecoration) {
    configure("dev", "debug");
    StderrCapture capture;
    logging.warning("磁盘 {} 将满", "/data");
    logging.error("code {}", 42);
    logging.critical("{}", "x");
    logging.info("n={} s={}", 3, "t");
    logging.info("{literal} 100%");  // no arguments: written as it stands
    logging.warning("{not a placeholder}");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "Velmaris:WARNING: " + exclamation + "磁盘 /data 将满 " + exclamation,
                                   "Velmaris:ERROR  : " + cross + " code 42 " + cross,
                                   "Velmaris:CRITICAL: " + cross + " x " + cross,
                                   "Velmaris:INFO   : n=3 s=t",
                                   "Velmaris:INFO   : {literal} 100%",
                                   "Velmaris:WARNING: " + exclamation + "{not a placeholder} " + exclamation,
                               }));
}

// Streaming this type throws, which stands in for a value that cannot become text.
struct Unprintable {};
std::ostream& operator<<(std::ostream&, const Unprintable&) {
    throw std::runtime_error("no text for this");
}

// The second argument of `_format_message` chooses the decoration: true gives the error mark,
// nullopt gives the warning mark, and false or nothing leaves the text bare.
TEST_F(LoggingFacade, MessagesOfAnyValue) {
    configure("prod", "debug");
    EXPECT_EQ(logging._format_message(12), "12");
    EXPECT_EQ(logging._format_message("abc"), "abc");
    EXPECT_EQ(logging._format_message("abc", true), "[ERROR] abc");
    EXPECT_EQ(logging._format_message("abc", std::nullopt), "[WARN] abc");
    EXPECT_EQ(logging._format_message("abc", false), "abc");

    StderrCapture capture;
    logging.debug(3.5);
    logging.info(7);
    logging.warning(8);
    // A message that cannot become text: warning and error raise in the caller and write nothing.
    EXPECT_THROW(logging.warning(Unprintable{}), std::runtime_error);
    EXPECT_THROW(logging.error(Unprintable{}), std::runtime_error);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "Velmaris:DEBUG  : 3.5",
                                   "Velmaris:INFO   : 7",
                                   "Velmaris:WARNING: [WARN] 8",
                               }));
}

// `_setup_logging` can be called directly to configure the facade without writing a record; after
// that, marks follow the "dev" model.
TEST_F(LoggingFacade, EmojiDecorationExactBytes) {
    configure("dev", "WARNING");
    logging._setup_logging();
    EXPECT_EQ(logging._format_message("abc", std::nullopt),
              "\xE2\x9D\x97"
              "abc \xE2\x9D\x97");
    EXPECT_EQ(logging._format_message("abc", true), "\xE2\x9D\x8C abc \xE2\x9D\x8C");
    EXPECT_EQ(logging._format_message("abc"), "abc");
}

// For each failing step from 4 to 9, the failed first call throws and writes nothing. The next
// call runs setup again and ends with a single handler, not one left over per attempt.
TEST_F(LoggingFacade, FailedSetUpRunsAgainWithExactlyOneHandler) {
    for (int step = 4; step <= 9; ++step) {
        SCOPED_TRACE(fmt::format("failing step {}", step));
        logging._reset_for_testing();
        configure("prod", "info");
        StderrCapture capture;
        logging._fail_setup_at_step_for_testing(step);
        EXPECT_THROW(logging.info("lost"), std::runtime_error);
        EXPECT_EQ(capture.text(), "");
        logging.info("kept");
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"Velmaris:INFO   : kept"});
        EXPECT_EQ(logging.logger.handlers().size(), 1u);
        EXPECT_EQ(logkit::get_logger("casbin").level(), logkit::INFO);
    }
}

// Eight threads make their first use at the same moment. All 2400 lines must come out whole and
// prefixed, and setup must attach only one handler.
TEST_F(LoggingFacade, ConcurrentFirstUseFromManyThreads) {
    configure("prod", "info");
    StderrCapture capture;
    constexpr int threads = 8, per_thread = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) logging.info("thread {} line {}", t, i);
        });
    }
    for (auto& th : pool) th.join();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), std::size_t(threads * per_thread));
    for (const auto& line : lines) ASSERT_TRUE(line.starts_with("Velmaris:INFO   : thread ")) << line;
    EXPECT_EQ(logging.logger.handlers().size(), 1u);
}

}  // namespace
}  // namespace taloran_core
