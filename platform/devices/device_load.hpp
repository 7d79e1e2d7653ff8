// What the body a set of simulated actuators carries does to them, beyond their own commands:
// the weight of the robot they drive, for the posture they are in, and the stops of the
// mechanism between them (a linkage whose two actuators turn its joints stops where its joints
// end, wherever that puts each actuator).
//
// A simulator with a load takes it afresh about every millisecond of its devices' time: it hands
// the load every device's absolute position and takes one outside torque per device, which acts
// from then until the next time. Without one every joint is weightless (a rig for the wire
// protocol, a device on a bench).
#pragma once

#include <algorithm>
#include <limits>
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

  // The mechanism's stops for the posture `positions` (as torques gets them): how far each
  // device may turn from where it is while the others stay, on its absolute scale, written into
  // `lower` and `upper` (as long; -inf and +inf where nothing of the body stops it, which is what
  // this one writes). They act, beside the device's own end stops, until the next call, which
  // comes right after each call of torques on the same thread: no blocking, no I/O, nothing
  // thrown. A device already beyond one may come back but go no further.
  virtual void stops(std::span<const double> /*positions*/, std::span<double> lower,
                     std::span<double> upper) {
    std::fill(lower.begin(), lower.end(), -std::numeric_limits<double>::infinity());
    std::fill(upper.begin(), upper.end(), std::numeric_limits<double>::infinity());
  }
};

// A robot's simulated devices: their profiles and the load of the robot's body (null: none).
struct DeviceSet {
  std::vector<DeviceProfile> profiles;
  std::shared_ptr<DeviceLoad> load;
};

}  // namespace velmora_devices
