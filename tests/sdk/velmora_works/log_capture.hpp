// Captures what the device link logs, for tests that check its log lines. Installed once as
// the process's default logger before any test runs, so no logger is swapped while threads
// are logging.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace velmora_test {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Whether a line at `level` contains `text`.
  bool has(spdlog::level::level_enum level, const std::string& text) {
    for (const auto& [l, line] : lines()) {
      if (l == level && line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.level, std::string(msg.payload.begin(), msg.payload.end()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
};

inline std::shared_ptr<CaptureSink>& capture_sink() {
  static auto sink = std::make_shared<CaptureSink>();
  return sink;
}

class LogCaptureEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto logger = std::make_shared<spdlog::logger>("device_link_test", capture_sink());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
};

}  // namespace velmora_test
