#include "velmora_core/logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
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

namespace {

// The console's level until a program's --log-level says otherwise: VELMORA_LOG_LEVEL when it
// names a level (a program's child processes inherit it), else info.
std::string initial_console_level() {
  const char* name = std::getenv("VELMORA_LOG_LEVEL");
  if (name == nullptr) return "INFO";
  const auto parsed = velmora_qvx::base::logger_level_from_name(name);
  return parsed ? std::string(velmora_qvx::base::to_string(*parsed)) : "INFO";
}

}  // namespace

Logger::Logger() : log_format(kLogFormat) {
  logger_stdout_id = velmora_qvx::base::StructuredLogger::instance().add_stdout(
      ::isatty(::fileno(stdout)) == 1, log_format, initial_console_level());
}

void Logger::set_level(std::string_view level) {
  auto& structured = velmora_qvx::base::StructuredLogger::instance();
  // The name is checked before the old sink goes, so a bad one cannot leave the process without
  // console output.
  const auto parsed = velmora_qvx::base::logger_level_from_name(level);
  if (!parsed) throw std::invalid_argument(fmt::format("Unknown log level: {}", level));
  structured.remove(logger_stdout_id.load());
  logger_stdout_id = structured.add_stdout(::isatty(::fileno(stdout)) == 1, log_format,
                                           velmora_qvx::base::to_string(*parsed));
}

void Logger::update_id(std::string id) {
  velmora_qvx::base::StructuredLogger::instance().set_process_id(std::move(id));
}

void Logger::write(LoggerLevel level, std::string_view message) {
  if (state.load(std::memory_order_relaxed) == STATE_OFF) return;
  velmora_qvx::base::StructuredLogger::instance().log(level, message);
}

}  // namespace velmora_core
