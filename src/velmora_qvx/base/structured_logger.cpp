/*
 * Passes each message to the installed sinks whose level admits it and keeps the formatting of
 * level names in its own hands. The sink list and the process id are guarded by one mutex, which
 * log() holds for the whole write, so messages reach the sinks one at a time. Each change of the
 * list also refreshes an atomic copy of the lowest sink level, which lets enabled() answer without
 * the lock. The level of the current message reaches the line formatter through a thread-local
 * variable.
 */
#include "velmora_qvx/base/structured_logger.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace velmora_qvx::base {
namespace {

// Read in both directions, by to_string and logger_level_from_name; names must be upper case here
// because the lookup compares them with upper-cased input.
constexpr std::array<std::pair<LoggerLevel, std::string_view>, 7> kLevels{{
    {LoggerLevel::TRACE, "TRACE"},
    {LoggerLevel::DEBUG, "DEBUG"},
    {LoggerLevel::INFO, "INFO"},
    {LoggerLevel::SUCCESS, "SUCCESS"},
    {LoggerLevel::WARNING, "WARNING"},
    {LoggerLevel::ERROR, "ERROR"},
    {LoggerLevel::CRITICAL, "CRITICAL"},
}};

// spdlog has no SUCCESS level; it travels as info (and gets info's colour), while "%*" prints
// our own level name.
spdlog::level::level_enum spdlog_level(LoggerLevel level) {
  switch (level) {
    case LoggerLevel::TRACE:
      return spdlog::level::trace;
    case LoggerLevel::DEBUG:
      return spdlog::level::debug;
    case LoggerLevel::INFO:
    case LoggerLevel::SUCCESS:
      return spdlog::level::info;
    case LoggerLevel::WARNING:
      return spdlog::level::warn;
    case LoggerLevel::ERROR:
      return spdlog::level::err;
    case LoggerLevel::CRITICAL:
      return spdlog::level::critical;
  }
  // Reached only by a value cast from an integer that is none of the enumerators.
  return spdlog::level::info;
}

// The level being written; sinks are called synchronously on the writing thread.
thread_local LoggerLevel tl_level = LoggerLevel::INFO;

// Prints the name held in tl_level and ignores the spdlog message, whose level can no longer tell
// SUCCESS from INFO.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const auto name = to_string(tl_level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

}  // namespace

std::string_view to_string(LoggerLevel level) {
  for (const auto& [l, name] : kLevels) {
    if (l == level) return name;
  }
  return "LEVEL";
}

std::optional<LoggerLevel> logger_level_from_name(std::string_view name) {
  std::string upper(name);
  // toupper is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const auto& [l, n] : kLevels) {
    if (n == upper) return l;
  }
  return std::nullopt;
}

StructuredLogger& StructuredLogger::instance() {
  static StructuredLogger logger;
  return logger;
}

// Both checks come before the sink is touched, and the sink is fully set up before it enters the
// list, so log() cannot reach it with another format.
int StructuredLogger::add(SinkPtr sink, std::string_view format, std::string_view level) {
  const auto parsed = logger_level_from_name(level);
  if (!parsed) throw std::invalid_argument(fmt::format("Level '{}' does not exist", level));
  if (!sink) throw std::invalid_argument("A sink is required");
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').set_pattern(std::string(format));
  sink->set_formatter(std::move(formatter));
  sink->set_level(spdlog::level::trace);  // filtering is ours, by LoggerLevel
  std::lock_guard lock(mutex_);
  // Ids only count up and are not given out again after remove(), so an old id cannot hit a newer
  // sink.
  const int id = next_id_++;
  sinks_.push_back(Entry{id, *parsed, std::move(sink)});
  update_min_level();
  return id;
}

int StructuredLogger::add_stdout(bool colorize, std::string_view format, std::string_view level) {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      colorize ? spdlog::color_mode::always : spdlog::color_mode::never);
  return add(std::move(sink), format, level);
}

void StructuredLogger::remove(int id) {
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(sinks_.begin(), sinks_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == sinks_.end()) {
    throw std::invalid_argument(fmt::format("There is no existing handler with id {}", id));
  }
  sinks_.erase(it);
  update_min_level();
}

void StructuredLogger::update_min_level() {
  // One above CRITICAL, so with no sinks enabled() is false for every named level.
  int lowest = static_cast<int>(LoggerLevel::CRITICAL) + 1;
  for (const auto& entry : sinks_) lowest = std::min(lowest, static_cast<int>(entry.level));
  // Relaxed order is enough: no other data is read on the strength of this value, and log()
  // compares levels again under the lock.
  min_level_.store(lowest, std::memory_order_relaxed);
}

void StructuredLogger::set_process_id(std::string id) {
  std::lock_guard lock(mutex_);
  process_id_ = std::move(id);
}

std::string StructuredLogger::process_id() const {
  std::lock_guard lock(mutex_);
  return process_id_;
}

void StructuredLogger::log(LoggerLevel level, std::string_view message) {
  // The mutex is not recursive: a sink must not call back into this logger while it writes.
  std::lock_guard lock(mutex_);
  // Must be set before the sinks run, since LevelNameFlag reads it while they format the line.
  tl_level = level;
  // The message only refers to process_id_ and `message`; the lock keeps the id from being
  // replaced while sinks read it.
  const spdlog::details::log_msg msg(spdlog::source_loc{}, process_id_, spdlog_level(level),
                                     message);
  for (const auto& entry : sinks_) {
    // A sink at WARNING (30) skips SUCCESS (25) and takes ERROR (40).
    if (static_cast<int>(level) < static_cast<int>(entry.level)) continue;
    // A failing sink must not take the writer (often the control loop) down with it.
    try {
      entry.sink->log(msg);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace velmora_qvx::base
