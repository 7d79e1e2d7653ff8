// The process-wide structured logger: a set of sinks, each with its own level and line format,
// that every logging layer of the process writes through (the device link directly, the
// framework through its `Logger`, the SDK layers through their facade). Sinks are named by the
// integer id that `add` returns, so a layer can replace the one it installed.
//
// Text from outside the process (keys, payloads, device replies) goes into a message only
// through log_text()/log_bytes() (log_text.hpp): escaped and bounded.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace velmora_qvx::base {

// Severities of the log levels; SUCCESS sits between INFO and WARNING.
enum class LoggerLevel : int {
  TRACE = 5,
  DEBUG = 10,
  INFO = 20,
  SUCCESS = 25,
  WARNING = 30,
  ERROR = 40,
  CRITICAL = 50,
};

// "TRACE", "DEBUG", ...
std::string_view to_string(LoggerLevel level);
// Level of a name in any letter case ("info", "Trace"); nullopt for an unknown name.
std::optional<LoggerLevel> logger_level_from_name(std::string_view name);

class StructuredLogger {
 public:
  using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

  static StructuredLogger& instance();

  // Installs `sink` with a line format (spdlog pattern; "%*" is the level name, "%n" the process
  // id) and a minimum level name in any letter case. Returns the sink's id. An unknown level
  // throws std::invalid_argument and installs nothing.
  int add(SinkPtr sink, std::string_view format, std::string_view level);
  // A sink on standard output; `colorize` forces colour on or off whatever the terminal.
  int add_stdout(bool colorize, std::string_view format, std::string_view level);
  // Removes the sink; std::invalid_argument when no sink has that id.
  void remove(int id);

  // Name written for "%n" in every later line.
  void set_process_id(std::string id);
  std::string process_id() const;

  // Whether any sink writes lines of `level`: lets a caller skip building a costly message.
  bool enabled(LoggerLevel level) const {
    return static_cast<int>(level) >= min_level_.load(std::memory_order_relaxed);
  }

  void log(LoggerLevel level, std::string_view message);
  void trace(std::string_view message) { log(LoggerLevel::TRACE, message); }
  void debug(std::string_view message) { log(LoggerLevel::DEBUG, message); }
  void info(std::string_view message) { log(LoggerLevel::INFO, message); }
  void success(std::string_view message) { log(LoggerLevel::SUCCESS, message); }
  void warning(std::string_view message) { log(LoggerLevel::WARNING, message); }
  void error(std::string_view message) { log(LoggerLevel::ERROR, message); }
  void critical(std::string_view message) { log(LoggerLevel::CRITICAL, message); }

 private:
  StructuredLogger() = default;
  void update_min_level();  // under mutex_

  struct Entry {
    int id;
    LoggerLevel level;
    SinkPtr sink;
  };

  mutable std::mutex mutex_;
  std::vector<Entry> sinks_;
  int next_id_ = 0;
  // Lowest level of any sink (above CRITICAL when there is none).
  std::atomic<int> min_level_{static_cast<int>(LoggerLevel::CRITICAL) + 1};
  std::string process_id_ = "velmora";
};

}  // namespace velmora_qvx::base
