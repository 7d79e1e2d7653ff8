// The one logging name of the signal tools. When the framework's logger is part of the build,
// `Logger` is that logger; otherwise it is `ToolPrintLogger`, which prints plain lines on
// standard output. The tools only use `Logger::instance()`, `print_info` and `print_warning`.
#pragma once

#include <concepts>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#if defined(VELMORA_TOOLS_FRAMEWORK_LOGGER)
#include "velmora_core/logger.hpp"
#endif

namespace velmora_qvx::tools {

// Text form of a value for a log line: texts as they are, paths without quotes, anything else
// through its stream output (numbers, Eigen arrays, tensors).
template <class T>
std::string tool_text(const T& value) {
  if constexpr (std::convertible_to<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::same_as<T, std::filesystem::path>) {
    return value.string();
  } else {
    std::ostringstream out;
    out << value;
    return out.str();
  }
}

// Prints each message, or a label directly followed by its value, as one line on standard
// output, with no level tag, prefix, colour or time stamp.
class ToolPrintLogger {
 public:
  static ToolPrintLogger& instance();

  ToolPrintLogger(const ToolPrintLogger&) = delete;
  ToolPrintLogger& operator=(const ToolPrintLogger&) = delete;

  template <class... Parts>
  static void print_trace(const Parts&... parts) {
    print_line(join(parts...));
  }
  template <class... Parts>
  static void print_info(const Parts&... parts) {
    print_line(join(parts...));
  }
  template <class... Parts>
  static void print_warning(const Parts&... parts) {
    print_line(join(parts...));
  }
  template <class... Parts>
  static void print_error(const Parts&... parts) {
    print_line(join(parts...));
  }

 private:
  ToolPrintLogger() = default;

  template <class... Parts>
  static std::string join(const Parts&... parts) {
    std::string text;
    ((text += tool_text(parts)), ...);
    return text;
  }
  static void print_line(const std::string& text);
};

#if defined(VELMORA_TOOLS_FRAMEWORK_LOGGER)
using Logger = velmora_core::Logger;
#else
using Logger = ToolPrintLogger;
#endif

}  // namespace velmora_qvx::tools
