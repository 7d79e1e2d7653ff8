// One simulated smart device: the protocol it speaks and the joint behind it. Pure logic,
// driven by the datagrams handed to it and the time passed with them, so it can be tested
// without sockets or real waiting.
//
// What it understands:
//   discovery (the query on port 2334): {"type": ..., "status": ..., "ip": ...}
//   JSON on its CTRL port: GET "/" (state object), GET "/measured" (encoder:
//     {"status": "OK", "radian": x}; actuator: {"status": "OK", "abs_position": x}),
//     SET "/reboot" ({"status": "OK"}, then silent for the reboot time and disabled
//     afterwards), and on an actuator SET "/abs_offset" with {"abs_offset": x} (positions are
//     reported relative to that absolute position from then on) and SET "/abs_zero" (the
//     present position becomes the offset, so it reads zero); anything else gets
//     {"status": "ERROR", "message": ...}.
//   fast packets on port 2335: ENABLE, DISABLE, CLEAR_FAULT, MODE_*, SET_POSITION (first
//     value the target), SET_VELOCITY, SET_TORQUE, SET_CURRENT, SET_PD (first value the
//     target position) change the device and get no reply; GET_PVC and GET_ERROR are
//     answered.
//
// The joint: in position and PD mode it runs at full speed to the target (the device's own
// stiff position loop); in velocity mode it turns at the commanded speed; in torque and current
// mode it is a rigid body that the command (through the profile's torque constant or torque per
// ampere, no more than its peak torque) and the outside load turn against its inertia and
// friction, so a PD law closed over the link through torque commands moves it as it moves a real
// joint, sagging under the load. The torque it reports is that torque in its own unit (per
// torque constant), in current mode too.
// Every mode keeps within the speed limit and the end stops, its own and those the mechanism
// puts on it (a linkage's joints' ends); a disabled joint stays where it is (its gear holds it).
// Packets that are malformed (unknown identifier, missing values) are ignored
//     and counted, as a device would drop them.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/device_table.hpp"
#include "velmora_qvx/sdk/velmora_works/common.hpp"

namespace velmora_devices {

using velmora_qvx::sdk::velmora_works::Bytes;
using velmora_qvx::sdk::velmora_works::VelmoraUDPPort;

enum class ControlMode { POSITION, VELOCITY, TORQUE, CURRENT, PD };
std::string_view to_string(ControlMode mode);

struct DeviceState {
  double position = 0.0;
  double velocity = 0.0;
  double torque = 0.0;
  double target_position = 0.0;
  double target_velocity = 0.0;
  double target_torque = 0.0;
  // Absolute position at which the reported position is zero.
  double abs_offset = 0.0;
  bool enabled = false;
  ControlMode mode = ControlMode::POSITION;
  bool booting = false;
  int reboots = 0;
  int error_code = 0;
  std::size_t malformed = 0;  // datagrams ignored as malformed
};

class SimulatedDevice {
 public:
  // `now`: the simulation time in seconds at which the device comes up.
  SimulatedDevice(DeviceProfile profile, double now);

  const DeviceProfile& profile() const { return profile_; }
  // The kind the device is, when its announced type names one (a device of unknown type
  // only answers discovery).
  std::optional<velmora_qvx::sdk::velmora_works::VelmoraServerType> kind() const { return kind_; }
  // The ports the device listens on: its CTRL, COMM and FAST ports.
  std::vector<VelmoraUDPPort> ports() const;
  VelmoraUDPPort ctrl_port() const;

  // Handles one datagram that arrived on `port` at time `now`; returns the reply, if any.
  std::optional<Bytes> handle(VelmoraUDPPort port, std::span<const std::uint8_t> data, double now);
  // The reply to the discovery query, none while rebooting.
  std::optional<Bytes> discovery_reply(double now);

  // The state at time `now` (the joint moved on to that time).
  DeviceState state(double now);
  // Moves the joint by hand (an encoder turned, an actuator pushed): position and target.
  void set_position(double position, double now);

  // The outside torque on the joint (N·m, the device's sense of rotation), acting from now on
  // in torque and current mode: what the joint carries (DeviceLoad). The stiff position and
  // velocity loops hold against it.
  void set_load(double torque_nm) { load_ = torque_nm; }
  // The mechanism's stops on the joint from now on (DeviceLoad::stops), on the device's absolute
  // scale, beside its own end stops: the joint stops at either in every mode.
  void set_mechanism_stops(double lower, double upper) {
    mechanism_lower_ = lower;
    mechanism_upper_ = upper;
  }
  // Where the joint is on the device's absolute scale (what "/measured" reports).
  double absolute_position() const { return state_.position + state_.abs_offset; }
  // Moves the joint on to `now` under its present command and load.
  void advance_to(double now) { advance(now); }

 private:
  void advance(double now);
  // The torque the joint gets from the torque or current command, N·m: within its peak.
  double motor_torque() const;
  void turn_by_torque(double dt);
  // `to`, a position the joint moves to from `from`, kept off the end stops (reported units).
  double within_stops(double from, double to) const;
  // Whether the joint rests against a stop in the sense of `velocity`.
  bool against_stop(double velocity) const;
  void set_abs_offset(double offset);
  std::optional<Bytes> handle_fast(std::span<const std::uint8_t> data);
  Bytes handle_json(std::span<const std::uint8_t> data, double now);

  DeviceProfile profile_;
  std::optional<velmora_qvx::sdk::velmora_works::VelmoraServerType> kind_;
  DeviceState state_;
  double last_time_;
  double boot_until_ = 0.0;
  double load_ = 0.0;
  double mechanism_lower_ = -std::numeric_limits<double>::infinity();
  double mechanism_upper_ = std::numeric_limits<double>::infinity();
};

}  // namespace velmora_devices
