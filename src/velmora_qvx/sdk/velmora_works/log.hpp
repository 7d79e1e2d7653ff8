// The device link logs straight to the process's structured logger: it sits below the
// framework and the SDK, whose logging doors are built on the same logger, so one level
// setting governs every line. Device replies and other outside text go in through
// base::log_text / base::log_bytes.
#pragma once

#include <utility>

#include <fmt/format.h>

#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/base/structured_logger.hpp"

namespace velmora_qvx::sdk::velmora_works::log {

using base::LoggerLevel;

inline bool enabled(LoggerLevel level) { return base::StructuredLogger::instance().enabled(level); }

template <class... Args>
void write(LoggerLevel level, fmt::format_string<Args...> format, Args&&... args) {
  auto& logger = base::StructuredLogger::instance();
  if (!logger.enabled(level)) return;
  logger.log(level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
  write(LoggerLevel::TRACE, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  write(LoggerLevel::DEBUG, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  write(LoggerLevel::INFO, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  write(LoggerLevel::WARNING, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  write(LoggerLevel::ERROR, format, std::forward<Args>(args)...);
}

}  // namespace velmora_qvx::sdk::velmora_works::log
