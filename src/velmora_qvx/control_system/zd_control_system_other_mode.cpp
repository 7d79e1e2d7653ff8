/*
 * Runs a robot's control tick on a thread of its own at a fixed rate. Starting stores the period
 * and the servo-on command in the robot under its tick lock, then launches the thread, which reads
 * the period back, enters realtime and lets a fixed-rate scheduler repeat the tick until a stop is
 * requested. Whether the scheduler returns or throws a std::exception, the thread goes on to
 * command servo off and run one more tick. Joining is left to stop().
 */
#include "velmora_qvx/control_system/zd_control_system_other_mode.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "velmora_core/control_system.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/robot/zd_robot_interface.hpp"

namespace velmora_qvx::control_system {

using velmora_core::FlagState;
using velmora_core::Logger;
using velmora_core::RobotTORVI;
using velmora_core::TaskMenuRobotBase;

namespace {
// Flushed line by line, so the text appears at once even when stdout is a pipe or file and
// therefore fully buffered.
void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace

OtherModeLoop::OtherModeLoop(std::shared_ptr<sdk::SteadyClock> clock) : clock_(std::move(clock)) {}

// Joins before the members go: running_ is declared after thread_ and would be destroyed first,
// while the thread still has to store false into it.
OtherModeLoop::~OtherModeLoop() { stop(); }

bool OtherModeLoop::running() const { return running_->load(); }

FunctionResult OtherModeLoop::other_mode_init(const std::string& mode_name, double period_s) {
  // A loop that ended on an error leaves its thread joinable, so stop() has to come before a new
  // start even though running() is already false.
  if (thread_.joinable()) throw std::logic_error("the " + mode_name + " loop already runs");
  std::shared_ptr<RobotTORVI> robot = robot::RobotInterface::get().instance;
  if (!robot) throw std::runtime_error("RobotInterface holds no robot");
  {
    // Written before the loop starts, under the tick lock: another driver may be mid-tick.
    std::lock_guard lock(robot->tick_mutex);
    robot->control_period = period_s;
    robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
    robot->flag_task_command_update = FlagState::SET;
  }
  // Raised before the thread exists; set afterwards, it could overwrite the false of a loop that
  // ended at once.
  running_->store(true);
  // The robot pointer is captured by value, so the thread shares ownership and the robot outlives
  // its last tick.
  thread_ = std::jthread([this, mode_name, robot](std::stop_token stop) {
    thread_other_mode_handle(std::move(stop), mode_name, robot);
  });
  return FunctionResult::SUCCESS;
}

void OtherModeLoop::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = std::jthread();
}

void OtherModeLoop::schedule_other_mode_handle(RobotTORVI& robot) {
  std::lock_guard lock(robot.tick_mutex);
  robot.control_loop_intf_update_state();
  robot.control_loop_intf_algorithm();
  robot.control_loop_intf_output_control();
}

void OtherModeLoop::thread_other_mode_handle(std::stop_token stop, std::string mode_name,
                                             std::shared_ptr<RobotTORVI> robot) {
  print_line(std::string(86, '='));
  double period_s = 0.0;
  {
    std::lock_guard lock(robot->tick_mutex);
    period_s = robot->control_period;
  }
  print_line(fmt::format("thread_ {} _mode_control_loop period:  {} s", mode_name,
                         base::float_repr(period_s)));
  velmora_core::ControlSystem::get().enter_realtime();

  sdk::FixedRateScheduler scheduler(clock_);
  // 0.0025 s becomes 2,500,000 ns; rounding instead of truncating keeps a product just under a
  // whole number from losing a nanosecond.
  scheduler.schedule([&robot] { schedule_other_mode_handle(*robot); },
                     std::chrono::nanoseconds(std::llround(period_s * 1e9)));
  print_line("thread_other_mode_control_loop enter loop");
  try {
    scheduler.run(stop);
  } catch (const std::exception& e) {
    Logger::instance().print_error(
        fmt::format("thread_{}_mode_control_loop stopped by an error: {}", mode_name,
                    base::log_text(e.what())));
  }

  // The loop was the robot's only driver: leave the actuators switched off, not holding the
  // last command with nobody watching them.
  try {
    robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_OFF);
    schedule_other_mode_handle(*robot);
  } catch (const std::exception& e) {
    // Logged here because an exception leaving the thread function would call std::terminate and
    // end the whole process.
    Logger::instance().print_error(fmt::format("thread_{}_mode_control_loop servo off failed: {}",
                                               mode_name, base::log_text(e.what())));
  }
  Logger::instance().print_info(
      fmt::format("thread_{}_mode_control_loop stopped, servo off", mode_name));
  // Lowered last, so running() still answers true during the servo-off tick.
  running_->store(false);
}

}  // namespace velmora_qvx::control_system
