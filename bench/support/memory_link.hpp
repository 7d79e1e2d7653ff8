// A device link whose actuators all answer at once from memory with a still reading, so a
// benchmark of a robot's tick measures the robot's own work, not the network's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora_core/device_link.hpp"

namespace velmora_bench {

class MemoryLink : public velmora_core::DeviceLink {
 public:
  bool send_fast(const std::string&, velmora_core::ZDFastIdentifier) override { return true; }
  bool send_set_point(const std::string&, velmora_core::ZDFastIdentifier, float) override {
    return true;
  }
  std::optional<velmora_core::PvcReading> request_pvc(const std::string&) override {
    return std::nullopt;
  }
  std::optional<velmora_core::PvcReading> receive_pvc(const std::string&,
                                                      Clock::time_point) override {
    return velmora_core::PvcReading{1.0, 0.0, 0.0};
  }
  std::optional<nlohmann::json> request_json(const std::string&, velmora_core::DeviceKind,
                                             std::string_view, std::string_view,
                                             const nlohmann::json&, double) override {
    return std::nullopt;
  }
};

}  // namespace velmora_bench
