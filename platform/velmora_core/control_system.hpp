// The control system: one per process. It finds the robot (running the robot selection once),
// brings it up in a deploy mode, and offers the per-tick jobs that a fixed-rate scheduler runs:
//
//   auto& cs = ControlSystem::get();
//   cs.debug_mode(cs.control_period);                   // developer mode
//   scheduler.every(cs.control_period,       [&] { cs.robot_control_loop_run(); });
//   scheduler.every(cs.communication_period, [&] { cs.robot_control_loop_communication(); });
//
// In SDK mode the robot server drives the robot's steps itself and hands client commands over
// with robot_control_set_task_command and robot_control_loop_set_control (any thread).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "velmora_core/control_record.hpp"
#include "velmora_core/predefine.hpp"
#include "velmora_core/realtime.hpp"

namespace velmora_core {

class RobotTORVI;

class ControlSystem {
 public:
  // The process's one control system. A program whose control system derives from this one
  // (ControlSystemQV) makes it first; from then on get() returns that object.
  static ControlSystem& get();

  virtual ~ControlSystem();
  ControlSystem(const ControlSystem&) = delete;
  ControlSystem& operator=(const ControlSystem&) = delete;

  // Periods in seconds, from robot.control_period, robot.communication_period and
  // robot.algorithm_period (defaults: ControlSystemPeriod).
  double control_period = ControlSystemPeriod::DEFAULT_CTRL_PERIOD;
  double communication_period = ControlSystemPeriod::DEFAULT_COMM_PERIOD;
  double algorithm_period = ControlSystemPeriod::DEFAULT_ALGO_PERIOD;
  DeployMode deploy_mode = DeployMode::DEFAULT;
  // Real-time scheduling of the thread that runs the control loop, from robot.realtime,
  // robot.realtime_priority and robot.realtime_lock_memory (default: off).
  RealtimeSettings realtime;

  // The robot, once check_robot_interface succeeded.
  std::shared_ptr<RobotTORVI> robot_interface;

  // Loads the configuration file into gl_config and re-reads the periods; FAIL, with the error
  // logged, when the file cannot be loaded or a period is refused (the periods then stay).
  FunctionResult load_config(const std::filesystem::path& file);
  // Re-reads the periods from gl_config. Throws ConfigError, changing nothing, when a period is
  // not a finite positive number (so does the first get() while such a configuration is loaded).
  void read_periods();
  // Puts the calling thread (the one about to run the control loop) under the configured
  // real-time scheduling; logs what the system refused and goes on without it. Every program
  // asks through here, so one set of settings governs them all; `who` names the thread in the
  // log line.
  RealtimeResult enter_realtime(std::string_view who = "control loop") const;

  // Runs the robot selection (once per process) and takes the selected robot; FAIL without one.
  FunctionResult check_robot_interface();
  // Brings the robot up: _init, _prepare and _ready_state, once per robot.
  FunctionResult robot_control_loop_before();

  // Developer mode: this process's scheduler runs the control loop at `control_period`.
  FunctionResult debug_mode(double control_period);
  // SDK mode: a robot server drives the loop at `control_frequency` Hz.
  FunctionResult sdk_mode(int control_frequency);

  // Text facts about the system: robot, type, mechanism, deploy mode, periods, counts.
  std::map<std::string, std::string> get_info() const;

  // One control tick (update state, task, output) under the robot's tick lock. FAIL, with
  // nothing done, while the robot is in AGV_MODE: a loop of its own drives it then, and two
  // drivers would interleave their commands.
  FunctionResult robot_control_loop_run();
  // For a program that needs a one-shot task done before its loop starts (a set home at
  // start-up): selects `task` and runs one tick. Empty when the robot accepted the task and its
  // tick did its work; otherwise why not ("refused", or the task's error).
  std::string robot_control_run_oneshot(TaskId task);
  // One communication step: gamepad shortcuts to task commands, device health.
  FunctionResult robot_control_loop_communication();

  // Any thread.
  FunctionResult robot_control_set_task_command(TaskId task_command);
  // Both check the record on the calling thread (RobotTORVI::set_control_record); FAIL when
  // it is refused. The second takes it by swap and gives back an earlier record's buffers
  // (RobotTORVI::hand_over_control_record).
  FunctionResult robot_control_loop_set_control(const ControlRecord& record);
  FunctionResult robot_control_loop_hand_over_control(ControlRecord& record);

  // Forgets robot and mode (tests).
  virtual void reset();

 protected:
  // Registers the new object as the process's control system; std::logic_error when the
  // process already has one.
  ControlSystem();

 private:
  FunctionResult enter_mode(DeployMode mode, double period);

  RobotTORVI* prepared_robot_ = nullptr;
};

}  // namespace velmora_core
