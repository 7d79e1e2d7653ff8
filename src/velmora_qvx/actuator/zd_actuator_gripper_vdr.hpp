// A parallel gripper whose jaws one smart actuator (VDR) moves, driven directly with the
// device link's fast packets over a socket of its own. Opening is a position command (50.0),
// closing a torque command (-0.5). No thread: every operation blocks its caller, a reading
// for at most the receive time-out (1/30 s).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "velmora_core/actuator_gripper.hpp"
#include "velmora_core/predefine.hpp"
#include "velmora_qvx/sdk/velmora_works/common.hpp"
#include "velmora_qvx/sdk/velmora_works/settings.hpp"
#include "velmora_qvx/sdk/velmora_works/socket_inbox.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"

namespace velmora_qvx::actuator {

struct GripperSettings {
  // Robot addresses -> wire addresses (identity on the robot).
  sdk::velmora_works::AddressMap address_map =
      sdk::velmora_works::default_device_link_settings().address_map;
  std::string left_ip = "192.168.137.17";
  std::string right_ip = "192.168.137.37";
  sdk::velmora_works::VelmoraUDPPort fast_port = sdk::velmora_works::VelmoraActuatorUDPPort::FAST;
  sdk::velmora_works::VelmoraUDPPort reboot_port = sdk::velmora_works::VelmoraActuatorUDPPort::CTRL;
  double timeout_s = 1.0 / 30.0;
  // Readings calibration tries after the reboot (0.5 s apart) before it reports failure.
  int calibrate_attempts = 20;
  // How the gripper waits (seconds); tests pass one that does not.
  std::function<void(double)> sleep;
};

class ActuatorGripperVDR : public velmora_core::ActuatorGripper {
 public:
  struct Reading {
    double position = 0.0;
    double velocity = 0.0;
    double current = 0.0;
  };

  // `side` "left" or "right" (exactly); any other text throws std::invalid_argument
  // "Invalid side <side>". Sends nothing.
  explicit ActuatorGripperVDR(std::string side, GripperSettings settings = {});

  std::string side;
  // Whether this object has enabled the actuator (what it sent, never read from the device).
  bool enabled = false;
  sdk::velmora_works::UdpSocket sock;
  // The last reading that arrived through angle() or torque().
  Reading reading;
  // The actuator's fast-packet endpoint.
  sdk::velmora_works::IpPortAddrType addr;

  // Enables the actuator and closes the gripper.
  void init();
  // Opens and closes the gripper, reboots the actuator, then waits for it to answer again.
  // SUCCESS once a reading arrived after the reboot; FAIL (logged) when none came within the
  // configured attempts.
  velmora_core::FunctionResult calibrate();
  void enable();
  void disable();
  // Requests one reading; none on a time-out or a reply that is no reading. A failed send
  // throws.
  std::optional<Reading> read();

  // Position of the latest reading (a fresh one when the actuator answers).
  double angle();
  // Position command: enables first if needed, selects position mode, sends the set-point.
  void set_angle(double angle = 60.0);
  // Current of the latest reading (a fresh one when the actuator answers).
  double torque();
  // Torque command: enables first if needed, selects torque mode, sends the set-point.
  void set_torque(double torque = -1.0);

  void open();   // angle 50.0
  void close();  // torque -0.5: the jaws shut; the socket stays open
  // Sends the reboot request once; waits for nothing and leaves `enabled` as it is.
  void reboot();

 private:
  void send(const sdk::velmora_works::Bytes& packet);
  void wait(double seconds);

  GripperSettings settings_;
  sdk::velmora_works::SocketInbox inbox_;
};

}  // namespace velmora_qvx::actuator
