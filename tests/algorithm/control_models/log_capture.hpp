// Captures the framework log lines of one level and above while it lives, one message a line.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "velmora_core/structured_logger.hpp"

namespace velmora_test {

class LogCapture {
 public:
  explicit LogCapture(const char* level = "INFO") {
    id_ = velmora_core::StructuredLogger::instance().add(
        std::make_shared<spdlog::sinks::ostream_sink_mt>(out_), "%v", level);
  }
  ~LogCapture() { velmora_core::StructuredLogger::instance().remove(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  void clear() { out_.str({}); }

 private:
  std::ostringstream out_;
  int id_;
};

}  // namespace velmora_test
