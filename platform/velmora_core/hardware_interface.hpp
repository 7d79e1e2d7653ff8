// The process's hardware: the device link every device object talks through, and the
// maintenance operations on smart actuators (reboot, absolute zero, one-off readings).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora_core/device_link.hpp"
#include "velmora_core/predefine.hpp"

namespace velmora_core {

class Hardware {
 public:
  explicit Hardware(std::shared_ptr<DeviceLink> link);
  virtual ~Hardware() = default;

  const std::shared_ptr<DeviceLink>& device_link() const { return link_; }

  // Asks every actuator at `ips` to restart; FAIL when one did not acknowledge.
  FunctionResult zd_vdr_set_servo_reboot_group(const std::vector<std::string>& ips);

 private:
  std::shared_ptr<DeviceLink> link_;
};

class HardwareInterface {
 public:
  static HardwareInterface& get();

  // The hardware object, or null before one is installed.
  std::shared_ptr<Hardware> instance() const;
  void set_instance(std::shared_ptr<Hardware> hardware);
  // The installed hardware's link, or null.
  std::shared_ptr<DeviceLink> device_link() const;

 private:
  HardwareInterface() = default;
  mutable std::mutex mutex_;
  std::shared_ptr<Hardware> instance_;
};

// Maintenance requests to one smart actuator, over the process's device link.
namespace zd_vdr_v2 {
// Makes the present position the actuator's absolute zero.
FunctionResult set_vdr_abs_zero(const std::string& address);
// Restarts the actuator's communication.
FunctionResult reboot_comm(const std::string& address);
// One position, velocity, torque reading (degrees, degrees per second, device torque unit).
std::optional<PvcReading> fast_get_pvc(const std::string& address);
}  // namespace zd_vdr_v2

}  // namespace velmora_core
