#include "velmora_qvx/tools/zd_tool_logger.hpp"

#include <cstdio>

namespace velmora_qvx::tools {

ToolPrintLogger& ToolPrintLogger::instance() {
  static ToolPrintLogger logger;
  return logger;
}

void ToolPrintLogger::print_line(const std::string& text) {
  // One write per line so lines of concurrent callers do not interleave.
  std::string line = text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velmora_qvx::tools
