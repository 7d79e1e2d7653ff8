#include "velmora_qvx/sdk/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "velmora_core/logger.hpp"

namespace velmora_qvx::sdk {
namespace {

using ::testing::ElementsAre;

TEST(LoggerFacade, OneInstanceRoutingEveryLevelUnchanged) {
  EXPECT_EQ(&Logger::instance(), &Logger::instance());
  testing::LogCapture capture;
  auto& log = Logger::instance();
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
  auto& structured = velmora_core::StructuredLogger::instance();
  const int original = core.logger_stdout_id;

  Logger::instance().set_level("trace");
  const int first = core.logger_stdout_id;
  EXPECT_NE(first, original);
  EXPECT_THROW(structured.remove(original), std::invalid_argument);  // already gone

  Logger::instance().set_level("Info");
  const int second = core.logger_stdout_id;
  EXPECT_NE(second, first);
  EXPECT_THROW(structured.remove(first), std::invalid_argument);
}

TEST(LoggerFacade, UnknownLevelKeepsTheCurrentSink) {
  auto& core = velmora_core::Logger::instance();
  Logger::instance().set_level("debug");
  const int before = core.logger_stdout_id;
  EXPECT_THROW(Logger::instance().set_level("loud"), std::invalid_argument);
  EXPECT_EQ(core.logger_stdout_id, before);
  // The sink is still installed: replacing it works.
  EXPECT_NO_THROW(Logger::instance().set_level("warning"));
}

TEST(LoggerFacade, OffSilencesTheFrameworkLevelsButNotTrace) {
  testing::LogCapture capture;
  Logger::instance().off();
  EXPECT_EQ(velmora_core::Logger::instance().state, velmora_core::Logger::STATE_OFF);
  Logger::instance().info("hidden");
  Logger::instance().error("hidden");
  Logger::instance().trace("still here");
  EXPECT_THAT(capture.lines(), ElementsAre("TRACE still here"));
}

}  // namespace
}  // namespace velmora_qvx::sdk
