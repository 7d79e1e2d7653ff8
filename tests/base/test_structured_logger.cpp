/*
 * Checks that the logger's level test follows the sinks present at the moment: a more permissive
 * LogCapture in an inner scope lowers the threshold, and its destruction raises it again.
 */
#include "velmora_qvx/base/structured_logger.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora_qvx::base {
namespace {

TEST(StructuredLogger, EnabledFollowsTheLowestSinkLevel) {
  auto& logger = StructuredLogger::instance();
  {
    velmora_test::LogCapture warnings("WARNING");
    EXPECT_FALSE(logger.enabled(LoggerLevel::INFO));
    EXPECT_TRUE(logger.enabled(LoggerLevel::WARNING));
    {
      velmora_test::LogCapture all("trace");
      EXPECT_TRUE(logger.enabled(LoggerLevel::TRACE));
    }
    EXPECT_FALSE(logger.enabled(LoggerLevel::DEBUG));
  }
  EXPECT_FALSE(logger.enabled(LoggerLevel::CRITICAL));  // no sink at all
}

}  // namespace
}  // namespace velmora_qvx::base
