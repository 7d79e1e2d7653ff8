/*
 * Forwards each logging call to a process-wide logger that it fetches through instance() at the
 * moment of the call, so no reference to either backend is kept between calls.
 */
#include "velmora_qvx/sdk/core/logger.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/structured_logger.hpp"

namespace velmora_qvx::sdk {

void Logger::set_level(std::string_view level) {
  velmora_core::Logger::instance().set_level(level);
}

void Logger::off() {
  // Only the state field is written: the sink and level that set_level installed are not removed
  // here.
  auto& core = velmora_core::Logger::instance();
  core.state = core.STATE_OFF;
}

// Takes a different route from the five methods below, so the framework logger's state has no say
// in it.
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
