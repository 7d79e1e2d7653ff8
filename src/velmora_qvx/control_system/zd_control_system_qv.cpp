#include "velmora_qvx/control_system/zd_control_system_qv.hpp"

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "velmora_core/logger.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_qvx/robot/zd_robot_interface.hpp"

namespace velmora_qvx::control_system {

using velmora_core::DeployMode;
using velmora_core::Logger;

ControlSystemQV& ControlSystemQV::get() {
  // What the AGV loop uses is made first, so that it outlives this object at process exit.
  Logger::instance();
  robot::RobotInterface::get();
  robot::install_robot_selection();
  static ControlSystemQV control_system;
  return control_system;
}

ControlSystemQV::ControlSystemQV() = default;

ControlSystemQV::~ControlSystemQV() { stop_other_mode(); }

FunctionResult ControlSystemQV::agv_mode() {
  if (check_robot_interface() != FunctionResult::SUCCESS) return FunctionResult::FAIL;
  auto& log = Logger::instance();
  if (other_mode_.running()) {
    log.print_error("ControlSystemQV agv_mode refused: the AGV loop already runs");
    return FunctionResult::FAIL;
  }
  // The robot is brought up in the mode it knows before AGV_MODE is set: its home calibration
  // runs only in the modes it was made for, and servo on needs it.
  robot_control_loop_before();
  velmora_core::RobotTORVI& robot = *robot_interface;
  if (!robot.home_calibrated()) {
    log.print_error(
        "ControlSystemQV agv_mode refused: the robot has no home calibration, and servo on "
        "would drive joints whose home is unknown");
    return FunctionResult::FAIL;
  }
  {
    std::lock_guard lock(robot.tick_mutex);
    mode_before_other_ = robot.deploy_mode;
    robot.deploy_mode = DeployMode::AGV_MODE;
  }
  try {
    other_mode_.other_mode_init(std::string(kAgvModeName), kAgvControlPeriod);
  } catch (...) {
    std::lock_guard lock(robot.tick_mutex);
    robot.deploy_mode = mode_before_other_;
    throw;
  }
  auto& clock = other_mode_.clock();
  clock.sleep_until(clock.now() + kAgvStartPause);
  return FunctionResult::SUCCESS;
}

void ControlSystemQV::stop_other_mode() {
  other_mode_.stop();
  if (robot_interface) {
    std::lock_guard lock(robot_interface->tick_mutex);
    if (robot_interface->deploy_mode == DeployMode::AGV_MODE) {
      robot_interface->deploy_mode = mode_before_other_;
    }
  }
}

void ControlSystemQV::reset() {
  stop_other_mode();
  ControlSystem::reset();
}

}  // namespace velmora_qvx::control_system
