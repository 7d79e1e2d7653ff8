#pragma once

#include <string_view>

#include "velmora_qvx/sdk/core/singleton.hpp"

namespace velmora_qvx::sdk {

// Logging facade of the SDK layers: one per process (Logger::instance()). debug, info,
// warning, error and success go to the framework logger's print_ operations, trace straight
// to the structured logger; messages pass unchanged. The level and on/off state live in those
// two loggers and are shared with every other user of them.
class Logger : public Singleton<Logger> {
 public:
  // Re-installs the framework logger's standard-output sink at `level` (trace, debug, info,
  // success, warning, error or critical, in any letter case), coloured and in the framework's
  // line format, and records the new sink's id with the framework logger. An unknown level
  // throws std::invalid_argument and leaves the current sink in place.
  void set_level(std::string_view level);
  // Switches the framework logger's output off; trace still reaches the structured logger.
  void off();

  void trace(std::string_view message);
  void debug(std::string_view message);
  void info(std::string_view message);
  void warning(std::string_view message);
  void error(std::string_view message);
  void success(std::string_view message);

 private:
  friend class Singleton<Logger>;
  Logger() = default;
};

}  // namespace velmora_qvx::sdk
