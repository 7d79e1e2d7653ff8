// The maker's absolute encoder on the device link.
//
//   measured_angle = direction * (measured_angle_raw - sensor_offset) / reduction_ratio
//
// all in degrees; the device reports radians. `set_home` makes the present raw angle the offset.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "velmora_core/device_link.hpp"
#include "velmora_core/predefine.hpp"

namespace velmora_core {

class SensorZDVNC {
 public:
  explicit SensorZDVNC(std::string ip, double direction = 1.0, double reduction_ratio = 1.0,
                       double sensor_offset = 0.0, std::shared_ptr<DeviceLink> link = nullptr);

  const std::string ip;
  // Offsets are stored by address, so the encoder's key is its address.
  const std::string& id() const { return ip; }
  double direction;
  double reduction_ratio;
  double sensor_offset;  // degrees, in raw terms

  double measured_angle_raw = 0.0;  // degrees as the device reports them
  double measured_angle = 0.0;      // degrees, offset, direction and ratio applied
  bool has_reading = false;

  double request_timeout_s = 0.1;

  // Reads the encoder; FAIL (readings unchanged) when there is no reading.
  FunctionResult upload();
  // Reads every encoder of `encoders` (empty slots are passed over) until each has given a
  // reading or has had `attempts` reads. Each round asks every encoder still unread at once, so
  // a round costs one request timeout however many stay silent. Returns the slots of those
  // without a reading, in slot order (their readings unchanged).
  static std::vector<std::size_t> upload_all(std::span<const std::shared_ptr<SensorZDVNC>> encoders,
                                             int attempts);
  // Makes the present position home: reads the encoder, stores the raw angle as the offset and
  // returns it. Without a reading nothing changes and the present offset is returned.
  double set_home();
  // Makes the last reading (upload) home and returns the new offset: for a caller that reads
  // several encoders first and moves their homes only when every one of them was read.
  double set_home_from_reading();

 private:
  DeviceLink* link();
  // Takes a reply to GET /measured as the new reading; FAIL (readings unchanged) for none or
  // one without a usable angle.
  FunctionResult take_reading(const std::optional<nlohmann::json>& reply);
  std::shared_ptr<DeviceLink> link_;
};

}  // namespace velmora_core
