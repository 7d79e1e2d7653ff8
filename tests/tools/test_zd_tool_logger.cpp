/*
 * Checks that the print logger is a single shared instance and that its methods, called through
 * the instance or the class, write bare lines to standard output.
 */
#include "velmora_qvx/tools/zd_tool_logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora_qvx::tools {
namespace {

TEST(ToolPrintLogger, OneInstancePlainLinesOnStandardOutput) {
  EXPECT_EQ(&ToolPrintLogger::instance(), &ToolPrintLogger::instance());

  testing::internal::CaptureStdout();
  ToolPrintLogger::instance().print_warning("Sensor offset file not found. Please check the path!");
  ToolPrintLogger::print_error("same line");
  // Repeating the previous text is deliberate: both copies must appear, so equal messages are not
  // merged.
  ToolPrintLogger::instance().print_error("same line");
  ToolPrintLogger::print_info(2.5);
  // The pieces are joined without a separator, and the path must come out without the quotes that
  // streaming it would add.
  ToolPrintLogger::print_info("Loading origin sensor offset file at path: ",
                              std::filesystem::path("/home/u/absAngle.json"));
  ToolPrintLogger::print_trace("t");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Sensor offset file not found. Please check the path!\n"
            "same line\nsame line\n"
            "2.5\n"
            "Loading origin sensor offset file at path: /home/u/absAngle.json\n"
            "t\n");
}

}  // namespace
}  // namespace velmora_qvx::tools
