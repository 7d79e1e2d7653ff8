// What the body a set of simulated actuators carries does to them, beyond their own commands:
// the weight of the robot they drive, for the posture they are in.
//
// A simulator with a load moves all its devices on together in short steps; before each step
// it hands the load every device's absolute position and takes one outside torque per device,
// which acts through that step. Without one every joint is weightless (a rig for the wire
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
  // the simulator's serving thread, every few milliseconds of device time: no blocking, no I/O,
  // nothing thrown.
  virtual void torques(std::span<const double> positions, std::span<double> torques) = 0;
};

// A robot's simulated devices: their profiles and the load of the robot's body (null: none).
struct DeviceSet {
  std::vector<DeviceProfile> profiles;
  std::shared_ptr<DeviceLoad> load;
};

}  // namespace velmora_devices
