/*
 * Tests logkit, whose loggers are process-wide objects keyed by dotted names. A logger takes its
 * effective level from the nearest ancestor that has one set, and the root's default is WARNING.
 * Records propagate to ancestor handlers unless propagation is off. When no handler is reached,
 * warnings and above are written bare to standard error. Each test uses its own name prefix (lk1
 * to lk4) because loggers persist across tests.
 */
#include "core/logger/logkit.hpp"

#include "tests/core/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace taloran_core::logkit {
namespace {

using taloran_core::testing::StderrCapture;

// `get_logger("")` is the root, and asking for the same name twice returns the same object.
TEST(Logkit, OneLoggerPerNameInAHierarchy) {
    Logger& a = get_logger("lk1.a");
    Logger& ab = get_logger("lk1.a.b.c");
    EXPECT_EQ(&a, &get_logger("lk1.a"));
    EXPECT_EQ(&root_logger(), &get_logger(""));

    EXPECT_EQ(ab.effective_level(), WARNING);  // the root's
    a.set_level(DEBUG);
    EXPECT_EQ(ab.effective_level(), DEBUG);
    // A logger created between them takes over as the nearer ancestor.
    Logger& mid = get_logger("lk1.a.b");
    mid.set_level(ERROR);
    EXPECT_EQ(ab.effective_level(), ERROR);
    ab.set_level(INFO);
    EXPECT_EQ(ab.effective_level(), INFO);
}

TEST(Logkit, PropagationAndFallbackOutput) {
    Logger& parent = get_logger("lk2");
    Logger& child = get_logger("lk2.child");
    child.set_level(DEBUG);
    StderrCapture capture;

    // No handler anywhere: warnings and above come out bare, lower records are dropped.
    child.info("dropped");
    child.warning("bare {}", 1);
    child.error("bare error");

    auto handler = std::make_shared<StreamHandler>(2);
    handler->set_formatter(std::make_shared<Formatter>("P %(name)s %(levelname)s %(message)s"));
    parent.add_handler(handler);
    // Adding the same handler twice is allowed, but the record still appears only once.
    parent.add_handler(handler);  // the same handler once only
    child.info("up");
    child.set_propagate(false);
    child.warning("stays");  // no handler of its own and no propagation: the fallback output again
    parent.remove_handler(handler);

    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "bare 1",
                                   "bare error",
                                   "P lk2.child INFO up",
                                   "stays",
                               }));
}

// The handler's own level filters records on top of the logger's level. `%%` is a literal percent
// sign, `-8` pads on the right and `6` pads on the left. A level number without a name prints as
// "Level 35".
TEST(Logkit, HandlerLevelAndLayout) {
    Logger& log = get_logger("lk3");
    log.set_propagate(false);
    log.set_level(DEBUG);
    auto handler = std::make_shared<StreamHandler>(2);
    handler->set_level(WARNING);
    handler->set_formatter(
        std::make_shared<Formatter>("[%(levelname)-8s|%(name)6s|%(levelno)d] 100%% %(message)s"));
    log.add_handler(handler);
    StderrCapture capture;
    log.info("below the handler");
    log.warning("ünïcode");
    log.log(35, "custom");
    log.remove_handler(handler);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[WARNING |   lk3|30] 100% ünïcode",
                                   "[Level 35|   lk3|35] 100% custom",
                               }));

    // Padding counts characters, not bytes.
    Formatter f("%(message)-4s|");
    EXPECT_EQ(f.format({"x", INFO, "éé"}), "éé  |");
}

// Layouts are refused for an unknown key, an unclosed key, a bad conversion or a lone percent
// sign, all at construction.
TEST(Logkit, MalformedLayoutsAreRefused) {
    for (const char* layout : {"%(nope)s", "%(message", "%(message)x", "50% off"}) {
        SCOPED_TRACE(layout);
        EXPECT_THROW(Formatter{layout}, std::invalid_argument);
    }
}

// Too few arguments for the placeholders produce a report that names the logger instead of an
// exception.
TEST(Logkit, BadFormatArgumentsAreReportedNotThrown) {
    Logger& log = get_logger("lk4");
    log.set_level(DEBUG);
    StderrCapture capture;
    EXPECT_NO_THROW(log.warning("{} {}", 1));  // one argument missing
    EXPECT_NE(capture.text().find("Logging error in logger 'lk4'"), std::string::npos);
}

}  // namespace
}  // namespace taloran_core::logkit
