#include "velmora_qvx/sdk/core/logger.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/structured_logger.hpp"

namespace velmora_qvx::sdk {

void Logger::set_level(std::string_view level) {
  auto& core = velmora_core::Logger::instance();
  auto& structured = velmora_qvx::base::StructuredLogger::instance();
  // Check the level before the old sink goes, so a bad name cannot leave the process without
  // console output.
  const auto parsed = velmora_qvx::base::logger_level_from_name(level);
  if (!parsed) throw std::invalid_argument(fmt::format("Unknown log level: {}", level));
  structured.remove(core.logger_stdout_id.load());
  core.logger_stdout_id =
      structured.add_stdout(true, core.log_format, velmora_qvx::base::to_string(*parsed));
}

void Logger::off() {
  auto& core = velmora_core::Logger::instance();
  core.state = core.STATE_OFF;
}

void Logger::trace(std::string_view message) {
  velmora_qvx::base::StructuredLogger::instance().trace(message);
}
void Logger::debug(std::string_view message) {
  velmora_core::Logger::instance().print_debug(message);
}
void Logger::info(std::string_view message) {
  velmora_core::Logger::instance().print_info(message);
}
void Logger::warning(std::string_view message) {
  velmora_core::Logger::instance().print_warning(message);
}
void Logger::error(std::string_view message) {
  velmora_core::Logger::instance().print_error(message);
}
void Logger::success(std::string_view message) {
  velmora_core::Logger::instance().print_success(message);
}

}  // namespace velmora_qvx::sdk
