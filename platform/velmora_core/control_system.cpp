/*
 * Keeps the process's one control system and takes a robot from selection through bring-up to its
 * ticks. enter_mode fetches the robot, sets mode and period on it under its tick lock, then brings
 * it up; robot_control_loop_run takes the same lock for each tick. Task commands and control
 * records are passed straight to the robot. Until check_robot_interface has stored a robot, the
 * per-tick jobs fail without doing anything.
 */
#include "velmora_core/control_system.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <stdexcept>

#include "velmora_core/config.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_core/peripheral_joystick.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_core/zd_device_link.hpp"

namespace velmora_core {

namespace {
// The slot is a function-local static, so it is initialised on first use even when a control
// system is built during static initialisation. It holds a plain pointer and owns nothing.
std::atomic<ControlSystem*>& process_control_system() {
  static std::atomic<ControlSystem*> instance{nullptr};
  return instance;
}
}  // namespace

ControlSystem& ControlSystem::get() {
  // An object that registered itself earlier, such as a derived one, is returned here and the
  // static below is never built. Otherwise building that static fills the slot through the
  // constructor.
  if (ControlSystem* made = process_control_system().load()) return *made;
  static ControlSystem control_system;
  return *process_control_system().load();
}

ControlSystem::ControlSystem() {
  // Read before registering, so a configuration error thrown here leaves the slot empty and a
  // later attempt can still succeed.
  read_periods();
  ControlSystem* none = nullptr;
  if (!process_control_system().compare_exchange_strong(none, this)) {
    throw std::logic_error("the process already has its control system");
  }
}

ControlSystem::~ControlSystem() {
  ControlSystem* self = this;
  // Empties the slot only if it still names this object.
  process_control_system().compare_exchange_strong(self, nullptr);
}

void ControlSystem::read_periods() {
  const auto robot = gl_config().parameters().section("robot");
  // A period that is not a finite positive number is refused, never replaced by the default:
  // the loop would otherwise run at a rate nobody configured.
  const auto period = [&](const char* key, double fallback) {
    const double value = robot.get(key, fallback);
    if (!(std::isfinite(value) && value > 0.0)) {
      throw ConfigError(
          fmt::format("Configuration key 'robot.{}' must be a positive number of "
                      "seconds, not {}",
                      key, value));
    }
    return value;
  };
  const double control = period("control_period", ControlSystemPeriod::DEFAULT_CTRL_PERIOD);
  const double communication =
      period("communication_period", ControlSystemPeriod::DEFAULT_COMM_PERIOD);
  const double algorithm = period("algorithm_period", ControlSystemPeriod::DEFAULT_ALGO_PERIOD);
  // Starts from default settings, not from the member's current ones, so a key that has left the
  // configuration goes back to its default.
  RealtimeSettings rt;
  rt.enabled = robot.get("realtime", rt.enabled);
  rt.priority = robot.get("realtime_priority", rt.priority);
  rt.lock_memory = robot.get("realtime_lock_memory", rt.lock_memory);
  // Members are assigned only after all reads have passed. A bad algorithm_period therefore cannot
  // leave a new control_period beside an old communication_period.
  control_period = control;
  communication_period = communication;
  algorithm_period = algorithm;
  realtime = rt;
}

RealtimeResult ControlSystem::enter_realtime(std::string_view who) const {
  try {
    return apply_realtime(realtime, who);
  } catch (const std::invalid_argument& e) {
    // Only invalid settings are turned into a warning and a default result; other exceptions reach
    // the caller.
    Logger::instance().print_warning(e.what(), "; normal scheduling");
    return {};
  }
}

FunctionResult ControlSystem::load_config(const std::filesystem::path& file) {
  try {
    gl_config().load_file(file);
    // This also replaces a control_period that enter_mode set on this object; the robot's own
    // period is not touched.
    read_periods();
  } catch (const ConfigError& e) {
    Logger::instance().print_error(e.what());
    return FunctionResult::FAIL;
  }
  return FunctionResult::SUCCESS;
}

FunctionResult ControlSystem::check_robot_interface() {
  // Robots may talk to their devices while they are built (encoder calibration).
  if (!HardwareInterface::get().instance()) open_hardware_from_config();
  auto& robots = RobotInterface::get();
  robots.run_robot_selection_once();
  robot_interface = robots.instance;
  if (!robot_interface) {
    Logger::instance().print_error("ControlSystem: no robot in RobotInterface");
    return FunctionResult::FAIL;
  }
  return FunctionResult::SUCCESS;
}

FunctionResult ControlSystem::robot_control_loop_before() {
  if (!robot_interface) return FunctionResult::FAIL;
  // The address tells whether this robot was already brought up. Entering a second mode on it
  // changes mode and period but does not repeat the steps below.
  if (prepared_robot_ == robot_interface.get()) return FunctionResult::SUCCESS;
  prepared_robot_ = robot_interface.get();
  // The deploy mode is the robot's own: a mode entered through this class set it, and a caller
  // that set it on the robot directly (the AGV mode) keeps what it set.
  RobotTORVI& robot = *robot_interface;
  // Nothing may come on by itself: servos a killed program left on go off before the first tick.
  robot.switch_off_actuators_left_enabled();
  robot.prepare();
  robot._init();
  robot._prepare();
  robot._ready_state();
  return FunctionResult::SUCCESS;
}

FunctionResult ControlSystem::enter_mode(DeployMode mode, double period) {
  if (!(std::isfinite(period) && period > 0.0)) {
    Logger::instance().print_error(fmt::format("ControlSystem: invalid period {}", period));
    return FunctionResult::FAIL;
  }
  if (check_robot_interface() != FunctionResult::SUCCESS) return FunctionResult::FAIL;
  {
    // The AGV test and both writes share one hold of the tick lock, so a tick run under that lock
    // cannot pair the new mode with the old period. The hold ends before bring-up starts.
    std::lock_guard lock(robot_interface->tick_mutex);
    if (robot_interface->deploy_mode == DeployMode::AGV_MODE) {
      Logger::instance().print_error(
          fmt::format("ControlSystem: {} refused: the AGV loop drives the robot", to_string(mode)));
      return FunctionResult::FAIL;
    }
    robot_interface->deploy_mode = mode;
    robot_interface->control_period = period;
  }
  // This object's copies change only after the robot's have, so a refused mode leaves get_info
  // reporting the earlier one.
  deploy_mode = mode;
  control_period = period;
  return robot_control_loop_before();
}

FunctionResult ControlSystem::debug_mode(double period) {
  return enter_mode(DeployMode::DEVELOPER_MODE, period);
}

FunctionResult ControlSystem::sdk_mode(int control_frequency) {
  if (control_frequency <= 0) {
    Logger::instance().print_error(
        fmt::format("ControlSystem: invalid control frequency {}", control_frequency));
    return FunctionResult::FAIL;
  }
  // The floating-point numerator matters: 500 Hz gives 0.002 s, where integer division would give
  // 0.
  return enter_mode(DeployMode::SDK_MODE, 1.0 / control_frequency);
}

std::map<std::string, std::string> ControlSystem::get_info() const {
  std::map<std::string, std::string> info{
      {"deploy_mode", to_string(deploy_mode)},
      {"control_period", fmt::format("{}", control_period)},
      {"communication_period", fmt::format("{}", communication_period)},
      {"algorithm_period", fmt::format("{}", algorithm_period)},
  };
  // These keys exist only once a robot is held, so a reader has to allow for their absence.
  if (robot_interface) {
    const RobotTORVI& r = *robot_interface;
    info["robot_name"] = r.robot_name;
    info["robot_mechanism"] = r.robot_mechanism_type;
    info["robot_type"] = fmt::format("0x{:08X}", r.robot_type.value());
    info["number_of_joint"] = std::to_string(r.joints.size());
    info["number_of_actuator"] = std::to_string(r.actuators.size());
    info["velmora_qvx_version"] = r.velmora_qvx_version;
  }
  return info;
}

FunctionResult ControlSystem::robot_control_loop_run() {
  if (!robot_interface) return FunctionResult::FAIL;
  RobotTORVI& robot = *robot_interface;
  std::lock_guard lock(robot.tick_mutex);
  // Tested under the lock, because enter_mode also changes the mode under it.
  if (robot.deploy_mode == DeployMode::AGV_MODE) return FunctionResult::FAIL;
  robot.control_loop_intf_update_state();
  robot.control_loop_intf_algorithm();
  return robot.control_loop_intf_output_control();
}

std::string ControlSystem::robot_control_run_oneshot(TaskId task) {
  if (!robot_interface) return "no robot";
  RobotTORVI& robot = *robot_interface;
  // Taken before the request as a baseline. If it is 3 here and still 3 after the tick, the task
  // did not run, whatever an older outcome says.
  const auto runs = robot.task_outcome(task).runs;
  if (robot.set_task_command(task) != FunctionResult::SUCCESS) {
    const std::string why = robot.task_refusal(task);
    return why.empty() ? "refused" : "refused: " + why;
  }
  // The tick's result is not used: it also reflects the output step, while the run count and
  // outcome below speak for the task itself.
  robot_control_loop_run();
  // A request the tick did not run (the AGV loop drives the robot) must not run in a later tick
  // after the caller was told it did not.
  robot.withdraw_task_command(task);
  const auto outcome = robot.task_outcome(task);
  if (outcome.runs == runs) return "the task did not run";
  return outcome.succeeded ? std::string() : outcome.error;
}

FunctionResult ControlSystem::robot_control_loop_communication() {
  if (!robot_interface) return FunctionResult::FAIL;
  RobotTORVI& robot = *robot_interface;
  if (robot.flag_use_joystick != FlagState::SET) return FunctionResult::SUCCESS;
  // Buttons without a shortcut are skipped, and a task command the robot refuses does not make
  // this step fail.
  for (const auto& button : peripheral_joystick().take_pressed()) {
    const auto it = robot.task_shortcuts.find(button);
    if (it != robot.task_shortcuts.end()) robot.set_task_command(it->second);
  }
  return FunctionResult::SUCCESS;
}

FunctionResult ControlSystem::robot_control_set_task_command(TaskId task_command) {
  if (!robot_interface) return FunctionResult::FAIL;
  return robot_interface->set_task_command(task_command);
}

FunctionResult ControlSystem::robot_control_loop_set_control(const ControlRecord& record) {
  if (!robot_interface) return FunctionResult::FAIL;
  return robot_interface->set_control_record(record);
}

FunctionResult ControlSystem::robot_control_loop_hand_over_control(ControlRecord& record) {
  if (!robot_interface) return FunctionResult::FAIL;
  return robot_interface->hand_over_control_record(record);
}

// The shared pointer is changed here without a lock, so no other thread may be calling into this
// object meanwhile.
void ControlSystem::reset() {
  robot_interface.reset();
  // Without this, the same robot selected again would count as already brought up and skip its
  // bring-up.
  prepared_robot_ = nullptr;
  deploy_mode = DeployMode::DEFAULT;
  // Restores the configured control_period over the one the last mode set. A refused period throws
  // here, after the robot has already been let go.
  read_periods();
}

}  // namespace velmora_core
