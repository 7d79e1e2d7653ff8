#include "velmora_core/logger.hpp"

#include <cstdio>
#include <utility>

#include <unistd.h>

namespace velmora_core {

namespace {
constexpr std::string_view kLogFormat = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%*%$] %v";
}

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

Logger::Logger() : log_format(kLogFormat) {
  logger_stdout_id = velmora_qvx::base::StructuredLogger::instance().add_stdout(
      ::isatty(::fileno(stdout)) == 1, log_format, "DEBUG");
}

void Logger::update_id(std::string id) {
  velmora_qvx::base::StructuredLogger::instance().set_process_id(std::move(id));
}

void Logger::write(LoggerLevel level, std::string_view message) {
  if (state.load(std::memory_order_relaxed) == STATE_OFF) return;
  velmora_qvx::base::StructuredLogger::instance().log(level, message);
}

}  // namespace velmora_core
