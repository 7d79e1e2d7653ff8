/*
 * Compares the exact text that reaches a captured sink with what the logger was asked to print.
 * Logger and StructuredLogger are process-wide instances, so a changed state or name outlives the
 * test that set it and has to be put back.
 */
#include "velmora_core/logger.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora_core {
namespace {

using velmora_qvx::base::StructuredLogger;

// The framework's own line shape, with the process id.
struct Capture : velmora_test::LogCapture {
  // The default level lets even DEBUG lines through, so a missing line means that the logger
  // dropped it.
  explicit Capture(std::string_view level = "TRACE") : LogCapture(level, "%* [%n] %v") {}
};

TEST(Logger, PrintsEachLevelWithItsNameAndJoinsParts) {
  auto& logger = Logger::instance();
  EXPECT_EQ(&logger, &Logger::instance());
  Capture capture;
  logger.print_debug("d");
  logger.print_info("192.168.137.70", "no answer");
  logger.print_success("s");
  logger.print_warning("w", 3);
  logger.print_error("e");
  EXPECT_EQ(capture.text(),
            "DEBUG [velmora] d\n"
            "INFO [velmora] 192.168.137.70 no answer\n"
            "SUCCESS [velmora] s\n"
            "WARNING [velmora] w 3\n"
            "ERROR [velmora] e\n");
}

TEST(Logger, StateOffSilencesAndUpdateIdNamesLaterLines) {
  auto& logger = Logger::instance();
  Capture capture;
  logger.state = Logger::STATE_OFF;
  logger.print_error("hidden");
  // Switching back on here, and restoring the name below, keeps later tests from losing lines or
  // seeing "[server]".
  logger.state = Logger::STATE_ON;
  logger.update_id("server");
  logger.print_info("shown");
  logger.update_id("velmora");
  EXPECT_EQ(capture.text(), "INFO [server] shown\n");
}

TEST(StructuredLogger, SinkLevelsFilterAndSinksAreReplaceable) {
  auto& structured = StructuredLogger::instance();
  // SUCCESS ranks below WARNING, so both of the first two lines are filtered out.
  Capture warnings("warning");  // any letter case
  structured.info("below");
  structured.success("below too");
  structured.warning("at");
  structured.critical("above");
  EXPECT_EQ(warnings.text(), "WARNING [velmora] at\nCRITICAL [velmora] above\n");

  EXPECT_THROW(structured.add_stdout(false, "%v", "LOUD"), std::invalid_argument);
  EXPECT_THROW(structured.remove(-5), std::invalid_argument);

  // The framework's standard-output sink can be swapped for one at another level.
  auto& logger = Logger::instance();
  const int old_id = logger.logger_stdout_id;
  structured.remove(old_id);
  // Storing the new id keeps logger_stdout_id pointing at the live sink; the old id is dead, and
  // removing it a second time throws.
  logger.logger_stdout_id = structured.add_stdout(false, logger.log_format, "info");
  EXPECT_NE(logger.logger_stdout_id, old_id);
  EXPECT_THROW(structured.remove(old_id), std::invalid_argument);
}

}  // namespace
}  // namespace velmora_core
