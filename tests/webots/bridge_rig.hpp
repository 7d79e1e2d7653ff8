// What the bridge tests share: a kinematic world that has the motors of a bridge, a scripted
// gamepad feeding the frame's joystick, the bridge's console lines, and stand-in networks made
// by the tests (zero walkers, a PD-law hip-roll actuator network, the nohla walker's networks).
#pragma once

#include <linux/input.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_networks.hpp"
#include "velmora_core/peripheral_joystick.hpp"
#include "velmora_core/webots/kinematic_backend.hpp"
#include "velmora_qvx/webots/sim_bridge.hpp"
#include "velmora_qvx/webots/stand_in_walker.hpp"

namespace velmora_test {

using velmora_core::webots::KinematicBackend;
using velmora_core::webots::KinematicBody;
using velmora_core::webots::MotorMode;
using velmora_qvx::webots::BridgeTable;
using velmora_qvx::webots::SimBridge;

inline std::shared_ptr<KinematicBackend> world_for(const BridgeTable& bridge_table) {
  KinematicBody body;
  body.robot_name = bridge_table.robot_name;
  for (const auto& row : bridge_table.joints) {
    body.motors.emplace_back(row.motor);
    body.links.emplace_back(row.link);
  }
  return std::make_shared<KinematicBackend>(body);
}

// Networks written once per test process.
inline const std::filesystem::path& stand_in_network_folder() {
  static TempDir dir("bridge_networks");
  static const bool written = [] {
    velmora_qvx::webots::write_stand_in_networks(dir.path());
    return true;
  }();
  (void)written;
  return dir.path();
}

// A gamepad the test drives: buttons pressed and sticks set as a pad's events.
class ScriptPad {
 public:
  void attach(SimBridge& bridge) { bridge.joystick.attach(&pad_); }
  // Selects and assigns the task at `index` as an operator would (R1/L1, then Cross).
  void assign(SimBridge& bridge, int index) {
    for (int k = bridge.task_selected; k < index; ++k) press(BTN_TR);
    for (int k = bridge.task_selected; k > index; --k) press(BTN_TL);
    press(BTN_SOUTH);
  }
  void idle() { press(BTN_EAST); }
  // Frame signs: left y -1 is full forward.
  void sticks(double left_x, double left_y, double right_x) {
    pad_.apply_event(EV_ABS, ABS_X, static_cast<int>(left_x * 1000), -1000, 1000);
    pad_.apply_event(EV_ABS, ABS_Y, static_cast<int>(left_y * 1000), -1000, 1000);
    pad_.apply_event(EV_ABS, ABS_RX, static_cast<int>(right_x * 1000), -1000, 1000);
  }

 private:
  void press(unsigned code) {
    pad_.apply_event(EV_KEY, code, 1, 0, 0);
    pad_.apply_event(EV_KEY, code, 0, 0, 0);
  }
  velmora_core::PeripheralJoystick pad_;
};

// The motor commands of the world since the last call, and clears them.
inline std::vector<KinematicBackend::Command> take_commands(KinematicBackend& world) {
  auto commands = world.commands();
  world.clear_commands();
  return commands;
}

inline int count_mode(const std::vector<KinematicBackend::Command>& commands, MotorMode mode) {
  int n = 0;
  for (const auto& c : commands) n += c.mode == mode ? 1 : 0;
  return n;
}

}  // namespace velmora_test
