/*
 * Checks the SDK's Logger facade against the process-wide loggers beneath it: messages pass
 * through with their level and text, set_level() swaps the stdout sink whose id the framework
 * logger holds, and off() changes the framework logger's state. Because these loggers are
 * singletons, the level and state left by one test are what the next one in the same process
 * starts with. Nothing here restores the state after off(), so a test added behind it would begin
 * with STATE_OFF.
 */
#include "velmora_qvx/sdk/core/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/structured_logger.hpp"
#include "velmora_qvx/sdk/velmora_works/log.hpp"

namespace velmora_qvx::sdk {
namespace {

using ::testing::ElementsAre;

TEST(LoggerFacade, OneInstanceRoutingEveryLevelUnchanged) {
  EXPECT_EQ(&Logger::instance(), &Logger::instance());
  velmora_test::LogCapture capture;
  auto& log = Logger::instance();
  // The braces must arrive untouched: a message used as a format string would have {x} read as a
  // placeholder.
  log.trace("t {x}");
  log.debug("d");
  log.info("i");
  log.success("s");
  log.warning("w");
  log.error("e");
  EXPECT_THAT(capture.lines(),
              ElementsAre("TRACE t {x}", "DEBUG d", "INFO i", "SUCCESS s", "WARNING w", "ERROR e"));
}

TEST(LoggerFacade, SetLevelReplacesTheStdoutSinkEachTime) {
  auto& core = velmora_core::Logger::instance();
  auto& structured = velmora_qvx::base::StructuredLogger::instance();
  const int original = core.logger_stdout_id;

  Logger::instance().set_level("trace");
  const int first = core.logger_stdout_id;
  EXPECT_NE(first, original);
  // remove() throws for an id it does not know, which proves that the old sink was really taken
  // out. A sink left behind would go on printing beside the new one.
  EXPECT_THROW(structured.remove(original), std::invalid_argument);  // already gone

  // Level names are accepted in mixed case.
  Logger::instance().set_level("Info");
  const int second = core.logger_stdout_id;
  EXPECT_NE(second, first);
  EXPECT_THROW(structured.remove(first), std::invalid_argument);
}

TEST(LoggerFacade, SetLevelGovernsTheLinesOfEveryLayer) {
  // Each layer's door: the device link, the framework logger, this facade, and the loop
  // utilities on the structured logger itself.
  const auto write_one_of_each = [](std::string_view level) {
    const std::string tag(level);
    if (level == "info") {
      velmora_works::log::info("device link {}", tag);
      velmora_core::Logger::instance().print_info("framework", tag);
      Logger::instance().info("sdk " + tag);
      base::StructuredLogger::instance().info("loop " + tag);
    } else {
      velmora_works::log::error("device link {}", tag);
      velmora_core::Logger::instance().print_error("framework", tag);
      Logger::instance().error("sdk " + tag);
      base::StructuredLogger::instance().error("loop " + tag);
    }
  };
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The tag is the last word of each line, so searching for it together with the newline counts
    // a line once, by its ending.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  for (const char* level : {"error", "info"}) {
    Logger::instance().set_level(level);
    ::testing::internal::CaptureStdout();
    write_one_of_each("info");
    write_one_of_each("error");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // At level error the four info lines must vanish, and at info they must all appear. A layer
    // that bypassed the sink would show up as 1 instead of 0.
    const std::size_t infos = std::string_view(level) == "info" ? 4 : 0;
    EXPECT_EQ(count(printed, " info\n"), infos) << level << ":\n" << printed;
    EXPECT_EQ(count(printed, " error\n"), 4u) << level << ":\n" << printed;
  }
}

TEST(LoggerFacade, UnknownLevelKeepsTheCurrentSink) {
  auto& core = velmora_core::Logger::instance();
  Logger::instance().set_level("debug");
  const int before = core.logger_stdout_id;
  // The name has to be checked before the old sink is removed, or a failed call would leave no
  // stdout sink.
  EXPECT_THROW(Logger::instance().set_level("loud"), std::invalid_argument);
  EXPECT_EQ(core.logger_stdout_id, before);
  // The sink is still installed: replacing it works.
  EXPECT_NO_THROW(Logger::instance().set_level("warning"));
}

TEST(LoggerFacade, OffSilencesTheFrameworkLevelsButNotTrace) {
  velmora_test::LogCapture capture;
  Logger::instance().off();
  EXPECT_EQ(velmora_core::Logger::instance().state, velmora_core::Logger::STATE_OFF);
  // The capture's own sink accepts everything from TRACE up, so these lines are dropped before
  // they reach any sink.
  Logger::instance().info("hidden");
  Logger::instance().error("hidden");
  Logger::instance().trace("still here");
  EXPECT_THAT(capture.lines(), ElementsAre("TRACE still here"));
}

}  // namespace
}  // namespace velmora_qvx::sdk
