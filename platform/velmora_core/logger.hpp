// The framework's logger, the framework's door to the process's one structured logger: one
// per process, writing on a standard-output sink that it installs itself. Every `print_` call takes
// one or more parts, written separated by a space.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "velmora_qvx/base/structured_logger.hpp"

namespace velmora_core {

using LoggerLevel = velmora_qvx::base::LoggerLevel;

class Logger {
 public:
  static constexpr int STATE_OFF = 0;
  static constexpr int STATE_ON = 1;

  // The process's one logger; the first call installs the standard-output sink.
  static Logger& instance();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // STATE_OFF silences every `print_` call; the structured logger is untouched.
  std::atomic<int> state{STATE_ON};
  // Id of the standard-output sink on the structured logger; a layer that re-installs that sink
  // (at another level) stores the new id here.
  std::atomic<int> logger_stdout_id{-1};
  // Line format of the standard-output sink (spdlog pattern; "%*" level name, "%n" process id).
  const std::string log_format;

  // Names the process in every later line.
  void update_id(std::string id);
  // The lowest level the standard-output sink writes (a level name in any letter case; INFO
  // until told otherwise). An unknown name throws std::invalid_argument and changes nothing.
  void set_level(std::string_view level);

  template <class... Parts>
  void print_debug(const Parts&... parts) {
    write(LoggerLevel::DEBUG, join(parts...));
  }
  template <class... Parts>
  void print_info(const Parts&... parts) {
    write(LoggerLevel::INFO, join(parts...));
  }
  template <class... Parts>
  void print_success(const Parts&... parts) {
    write(LoggerLevel::SUCCESS, join(parts...));
  }
  template <class... Parts>
  void print_warning(const Parts&... parts) {
    write(LoggerLevel::WARNING, join(parts...));
  }
  template <class... Parts>
  void print_error(const Parts&... parts) {
    write(LoggerLevel::ERROR, join(parts...));
  }

 private:
  Logger();

  template <class First, class... Rest>
  static std::string join(const First& first, const Rest&... rest) {
    std::string text = fmt::format("{}", first);
    ((text += ' ', text += fmt::format("{}", rest)), ...);
    return text;
  }

  void write(LoggerLevel level, std::string_view message);
};

}  // namespace velmora_core
