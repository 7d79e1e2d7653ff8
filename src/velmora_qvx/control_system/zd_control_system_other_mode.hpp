// A mode in which a loop thread of its own drives the robot (update state, algorithm, output at
// the mode's period) instead of the program's scheduler. The AGV mode is its one user.
//
// The loop is the robot's only driver while it runs: the framework's control tick refuses to
// run while the robot's deploy mode is AGV_MODE, and each of the loop's ticks holds the robot's
// tick lock. It stops on request (stop(), or the owner's destruction): the loop ends before its
// next tick, commands servo off, runs one last tick so that the command reaches the actuators,
// and the thread is joined.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "velmora_core/predefine.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace velmora_qvx::control_system {

using velmora_core::FunctionResult;

class OtherModeLoop {
 public:
  explicit OtherModeLoop(std::shared_ptr<sdk::SteadyClock> clock = sdk::monotonic_clock());
  ~OtherModeLoop();
  OtherModeLoop(const OtherModeLoop&) = delete;
  OtherModeLoop& operator=(const OtherModeLoop&) = delete;

  // Hands the robot of RobotInterface to the loop: sets its control period to `period_s`,
  // commands servo on (TASK_SERVO_ON, flag_task_command_update SET) and starts the loop thread.
  // Throws std::runtime_error when RobotInterface holds no robot, std::logic_error while a loop
  // runs.
  FunctionResult other_mode_init(const std::string& mode_name, double period_s);

  // Whether the loop thread is driving the robot.
  bool running() const;
  // Ends the loop (servo off after its last tick) and joins the thread; nothing when none runs.
  void stop();

  void set_clock(std::shared_ptr<sdk::SteadyClock> clock) { clock_ = std::move(clock); }
  sdk::SteadyClock& clock() const { return *clock_; }

  // One period of the loop: the robot's three steps under its tick lock, in order.
  // Called every tick: no allocation, no blocking beyond the tick lock, no I/O but the devices'.
  static void schedule_other_mode_handle(velmora_core::RobotTORVI& robot);

 private:
  void thread_other_mode_handle(std::stop_token stop, std::string mode_name,
                                std::shared_ptr<velmora_core::RobotTORVI> robot);

  std::shared_ptr<sdk::SteadyClock> clock_;
  std::jthread thread_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmora_qvx::control_system
