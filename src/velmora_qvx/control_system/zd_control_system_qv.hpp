// The system's control system: the framework's, plus the AGV mode, in which a loop thread of
// its own drives the robot at 400 Hz.
//
//   auto& cs = ControlSystemQV::get();   // the first reach runs the robot selection
//   cs.debug_mode(period);               // or sdk_mode(frequency), or agv_mode()
//
// ControlSystemQV::get() and the framework's ControlSystem::get() are one object once the
// former has been reached first (programs reach it first; the framework refuses a second
// control system).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "velmora_core/control_system.hpp"
#include "velmora_qvx/control_system/zd_control_system_other_mode.hpp"

namespace velmora_qvx::control_system {

class ControlSystemQV : public velmora_core::ControlSystem {
 public:
  static constexpr std::string_view kAgvModeName = "agv";
  static constexpr double kAgvControlPeriod = 0.0025;
  static constexpr std::chrono::seconds kAgvStartPause{2};

  // The process's control system. Every reach makes sure the robot holder has the robot
  // selection (installed again after the holder was reset), which runs when the robot is
  // first needed (check_robot_interface).
  static ControlSystemQV& get();

  ~ControlSystemQV() override;

  // Hands the robot to the AGV loop: brings the robot up (home calibration included) if that
  // has not happened, refuses an uncalibrated robot, sets the deploy mode to AGV_MODE, starts
  // the loop (control period 0.0025 s, servo on) and returns after a pause of 2 s. FAIL, with
  // nothing started, when there is no robot, the robot has no home calibration or the loop
  // already runs.
  FunctionResult agv_mode();
  // Ends the AGV loop (the actuators servo off after its last tick), joins its thread and gives
  // the robot back to the control system's mode. Nothing when no loop runs.
  void stop_other_mode();
  bool other_mode_running() const { return other_mode_.running(); }

  // The clock of the start pause and of the loop (tests inject a manual one).
  void set_clock(std::shared_ptr<sdk::SteadyClock> clock) {
    other_mode_.set_clock(std::move(clock));
  }

  // Stops the AGV loop, then forgets robot and mode (tests).
  void reset() override;

 private:
  ControlSystemQV();

  OtherModeLoop other_mode_;
  velmora_core::DeployMode mode_before_other_ = velmora_core::DeployMode::DEFAULT;
};

}  // namespace velmora_qvx::control_system
