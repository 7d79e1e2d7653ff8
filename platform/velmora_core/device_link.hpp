// How the framework's device objects reach the smart actuators and absolute encoders. The
// process's link runs over the device-link client (zd_device_link.hpp); unit tests give a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora_core {

enum class DeviceKind { ACTUATOR, ENCODER };

// Fast packets the framework sends (the protocol's identifier numbers).
enum class FastCommand : std::uint8_t {
  ENABLE = 1,
  DISABLE = 2,
  MODE_POSITION = 4,
  MODE_VELOCITY = 5,
  MODE_TORQUE = 6,
  MODE_CURRENT = 7,
  SET_POSITION = 10,
  SET_VELOCITY = 11,
  SET_TORQUE = 12,
  SET_CURRENT = 13,
  GET_PVC = 26,
};

// A GET_PVC reply: position (deg), velocity (deg/s), torque.
struct PvcReading {
  double position = 0.0;
  double velocity = 0.0;
  double torque = 0.0;
};

class DeviceLink {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~DeviceLink() = default;

  // Queues one fast packet (identifier, then single-precision values) for the device's fast
  // port; returns at once. False when the link cannot send to that address.
  virtual bool send_fast(const std::string& ip, FastCommand command,
                         std::span<const float> payload = {}) = 0;
  // Takes what the device sent since the last request (a reply that came after its round's
  // deadline), then asks it for a new PVC reading. Returns the freshest late reply, if any.
  virtual std::optional<PvcReading> request_pvc(const std::string& ip) = 0;
  // The reply to the last request_pvc, waiting at most until `deadline` (a deadline in the past
  // only takes what has already arrived).
  virtual std::optional<PvcReading> receive_pvc(const std::string& ip,
                                                Clock::time_point deadline) = 0;
  // One JSON request ("GET" or "SET", a path, further entries) to the device's control port and
  // its JSON reply; nullopt when none came within `timeout_s`.
  virtual std::optional<nlohmann::json> request_json(const std::string& ip, DeviceKind kind,
                                                     std::string_view method, std::string_view path,
                                                     const nlohmann::json& data,
                                                     double timeout_s) = 0;
};

}  // namespace velmora_core
