// The table of simulated devices: which devices exist, where, and how they start.
//
//   devices:
//     - {name: left_hip_pitch, ip: 192.168.137.11, type: actuator, max_velocity: 6.0}
//     - {name: left_knee_encoder, ip: 192.168.137.170, type: abs_encoder, position: 0.1}
//
// `ip` is the robot's address of the device; the simulator's address map sends it to
// loopback. `type` is the kind the device announces at discovery, written as the devices
// write it ("actuator", "Actuator", "AbsEncoder", ...). A table names known kinds only; a
// device of an unknown kind can still be built in code (a DeviceProfile) to test the link.
#pragma once

#include <limits>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace velmora_devices {

struct DeviceProfile {
  std::string name;
  std::string ip;
  std::string type = "actuator";
  // The "status" of the discovery reply: "OK" for a device in order.
  std::string status = "OK";
  // Initial position in the device's own unit (radians for an encoder).
  double position = 0.0;
  // Largest speed of the joint, unit per second.
  double max_velocity = 6.0;
  // The joint behind an actuator in torque and current mode: a rigid body turned by the
  // command against viscous friction. Joint torque in N·m per unit of a torque command (what
  // the robot divides its torques by) and per ampere of a current command, inertia at the
  // joint in kg·m², friction in N·m·s/rad. Positions and speeds are read in degrees for this
  // model. `max_torque`: the most the actuator gives at the joint, N·m (its peak torque; none by
  // default): a command asking more gives that much.
  double torque_constant = 1.0;
  double torque_per_ampere = 1.0;
  double max_torque = std::numeric_limits<double>::infinity();
  double inertia = 0.05;
  double damping = 0.05;
  // The joint's end stops on the device's absolute scale (unit of `position`); none by
  // default. The joint stops there in every mode; one put outside by hand can only move back.
  double min_position = -std::numeric_limits<double>::infinity();
  double max_position = std::numeric_limits<double>::infinity();
  // Seconds the device stays silent after a reboot request.
  double reboot_time = 0.5;
  // What GET_ERROR reports.
  int error_code = 0;
};

// Reads the `devices` list of a table. An entry needs `name` and `ip`; a key that is no field
// above, a value of the wrong kind or out of range (non-finite numbers, a speed that is not
// positive, a negative reboot time, end stops not in order) throws std::invalid_argument
// naming the entry and key,
// prefixed with "`source`: " when a source (the file) is given.
std::vector<DeviceProfile> device_table_from_yaml(const YAML::Node& devices,
                                                  const std::string& source = "");

}  // namespace velmora_devices
