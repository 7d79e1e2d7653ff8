/*
 * Registers an in-memory sink at TRACE level with the shared structured logger for as long as one
 * object lives, so a test can read back what was logged.
 */
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "velmora_core/structured_logger.hpp"

namespace velmora_qvx::sdk::testing {

// Collects every line the structured logger writes, as "<LEVEL> <message>".
class LogCapture {
 public:
  LogCapture() {
    id_ = velmora_core::StructuredLogger::instance().add(
        std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_), "%* %v", "TRACE");
  }
  // The sink refers to stream_, so it is removed here, before the members are destroyed.
  ~LogCapture() { velmora_core::StructuredLogger::instance().remove(id_); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::ostringstream stream_;
  int id_;
};

}  // namespace velmora_qvx::sdk::testing
