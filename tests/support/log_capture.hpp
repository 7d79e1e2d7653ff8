// What tests share for log lines: a sink on the process's structured logger that keeps every
// line written while it lives, safe to read while other threads log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "velmora_qvx/base/structured_logger.hpp"

namespace velmora_test {

using velmora_qvx::base::LoggerLevel;

class LogCapture {
 public:
  // Keeps the lines at `level` and above, each formatted by `pattern` (spdlog pattern, "%*" the
  // level name, "%n" the process id).
  explicit LogCapture(std::string_view level = "TRACE", std::string_view pattern = "%* %v")
      : sink_(std::make_shared<Sink>()) {
    id_ = logger().add(sink_, std::string("%*") + kSeparator + std::string(pattern), level);
  }
  ~LogCapture() { logger().remove(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The formatted lines, oldest first.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& [level, line] : sink_->entries()) out.push_back(std::move(line));
    return out;
  }
  // Every line followed by a newline.
  std::string text() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }
  // Whether a line is exactly `line`.
  bool contains(std::string_view line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // Whether a line written at `level` contains `text`.
  bool has(LoggerLevel level, std::string_view text) const {
    const std::string_view name = velmora_qvx::base::to_string(level);
    for (const auto& [l, line] : sink_->entries()) {
      if (l == name && line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Number of lines that contain `text`.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void clear() { sink_->clear(); }

 private:
  static constexpr char kSeparator = '\x1f';
  static velmora_qvx::base::StructuredLogger& logger() {
    return velmora_qvx::base::StructuredLogger::instance();
  }

  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::pair<std::string, std::string>> entries() {
      std::lock_guard lock(mutex_);
      return entries_;
    }
    void clear() {
      std::lock_guard lock(mutex_);
      entries_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      std::string text(buf.data(), buf.size());
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      const auto sep = text.find(kSeparator);
      entries_.emplace_back(text.substr(0, sep), text.substr(sep + 1));
    }
    void flush_() override {}

   private:
    std::vector<std::pair<std::string, std::string>> entries_;
  };

  std::shared_ptr<Sink> sink_;
  int id_ = -1;
};

}  // namespace velmora_test
