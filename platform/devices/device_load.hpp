// What the body a set of simulated actuators carries does to them, beyond their own commands:
// the weight of the robot they drive, for the posture they are in.
//
// A simulator with a load takes it afresh about every millisecond of its devices' time: it hands
// the load every device's absolute position and takes one outside torque per device, which acts
// from then until the next time. Without one every joint is weightless (a rig for the wire
// protocol, a device on a bench).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "devices/device_table.hpp"

namespace velmora_devices {

class DeviceLoad {
 public:
  virtual ~DeviceLoad() = default;
  // `positions`: each device's absolute position (device units: degrees for an actuator), in
  // the order the simulator was given the devices. `torques` (as long): the outside torque on
  // each device's joint in N·m, in the device's own sense of rotation; 0 for none. Called on
  // one thread of the simulator at a time (its own load thread on the steady clock; on a test's
  // clock the thread of the request that moves the devices on), about every millisecond of
  // device time, without the lock the devices' replies take on the steady clock: no blocking,
  // no I/O, nothing thrown. A load slower than a millisecond is taken less often; the devices
  // answer meanwhile under the torques it gave last.
  virtual void torques(std::span<const double> positions, std::span<double> torques) = 0;
};

// A robot's simulated devices: their profiles and the load of the robot's body (null: none).
struct DeviceSet {
  std::vector<DeviceProfile> profiles;
  std::shared_ptr<DeviceLoad> load;
};

}  // namespace velmora_devices
