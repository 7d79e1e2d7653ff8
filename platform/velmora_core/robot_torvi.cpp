#include "velmora_core/robot_torvi.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "velmora_core/logger.hpp"

namespace velmora_core {

RobotTORVI::RobotTORVI() = default;
RobotTORVI::~RobotTORVI() = default;

void RobotTORVI::build() {
  // Servoing joints whose homes are unknown is not safe: the request fails, so that whoever
  // asked learns it (a robot may guard the tick as well).
  add_task(TaskEntry{TaskMenuRobotBase::TASK_SERVO_ON,
                     nullptr,
                     [this] { return task_servo_on(); },
                     TaskType::ONESHOT,
                     {},
                     {},
                     [this] {
                       return home_calibrated() ? std::string()
                                                : std::string(
                                                      "the robot has no home calibration (run "
                                                      "TASK_SET_HOME, then restart)");
                     }});
  add_task(
      TaskMenuRobotBase::TASK_SERVO_OFF, nullptr, [this] { return task_servo_off(); },
      TaskType::ONESHOT);
  construct();
  number_of_sensor_usb_imu = static_cast<int>(sensor_usb_imus.size());
  number_of_actuator = static_cast<int>(actuators.size());
  number_of_joint = static_cast<int>(joints.size());
  number_of_end_effector = static_cast<int>(end_effectors.size());
  if (flag_actuator_communication_time_out.size() != actuators.size()) {
    flag_actuator_communication_time_out.assign(actuators.size(), value_of(FlagState::CLEAR));
  }
  if (actuator_communication_check_count.size() != actuators.size()) {
    actuator_communication_check_count.assign(actuators.size(), 0.0);
  }
}

FunctionResult RobotTORVI::_init() { return FunctionResult::SUCCESS; }
FunctionResult RobotTORVI::_prepare() { return FunctionResult::SUCCESS; }
FunctionResult RobotTORVI::_ready_state() { return FunctionResult::SUCCESS; }

FunctionResult RobotTORVI::prepare() {
  // Once, at bring-up: wait longer than a tick's budget, so that the first task starts from
  // the pose the robot really has.
  if (actuator_group) actuator_group->upload(0.1);
  if (joint_group) joint_group->update();
  for (const auto& imu : sensor_usb_imus) imu->upload();
  return FunctionResult::SUCCESS;
}

FunctionResult RobotTORVI::log_info() {
  auto& log = Logger::instance();
  log.print_info(fmt::format("robot {} {} (type 0x{:08X})", robot_name, robot_mechanism_type,
                             robot_type.value()));
  log.print_info(fmt::format("{} joints, {} actuators, {} IMUs, control period {} s", joints.size(),
                             actuators.size(), sensor_usb_imus.size(), control_period));
  return FunctionResult::SUCCESS;
}

FunctionResult RobotTORVI::control_loop_update_state() {
  FunctionResult result = FunctionResult::SUCCESS;
  if (actuator_group && actuator_group->upload() != FunctionResult::SUCCESS) {
    result = FunctionResult::FAIL;
  }
  for (std::size_t i = 0; i < actuators.size(); ++i) {
    const bool silent = actuators[i]->flag_communication_time_out == FlagState::SET;
    if (i < flag_actuator_communication_time_out.size()) {
      flag_actuator_communication_time_out[i] =
          value_of(silent ? FlagState::SET : FlagState::CLEAR);
    }
    if (i < actuator_communication_check_count.size()) {
      actuator_communication_check_count[i] = actuators[i]->missed_replies;
    }
  }
  if (joint_group) joint_group->update();
  for (const auto& imu : sensor_usb_imus) imu->upload();
  if (end_effector_group) end_effector_group->update();
  return result;
}

FunctionResult RobotTORVI::control_loop_update_share() {
  const auto publish_joints = [&](std::string_view key, double JointRotary::*field) {
    scratch_.resize(joints.size());
    for (std::size_t i = 0; i < joints.size(); ++i) scratch_[i] = (*joints[i]).*field;
    publish_state(key, scratch_);
  };
  publish_joints("joint_position", &JointRotary::measured_position);
  publish_joints("joint_velocity", &JointRotary::measured_velocity);
  publish_joints("joint_effort", &JointRotary::measured_kinetic);
  publish_joints("joint_current", &JointRotary::measured_current);

  const auto publish_imus = [&](std::string_view key, auto field) {
    scratch_.clear();
    for (const auto& imu : sensor_usb_imus) {
      const auto& values = (*imu).*field;
      scratch_.insert(scratch_.end(), values.begin(), values.end());
    }
    publish_state(key, scratch_);
  };
  publish_imus("imu_quat", &SensorUSBIMUHipnuc::measured_quat);
  publish_imus("imu_euler_angle", &SensorUSBIMUHipnuc::measured_angle);
  publish_imus("imu_angular_velocity", &SensorUSBIMUHipnuc::measured_angular_velocity);
  publish_imus("imu_acceleration", &SensorUSBIMUHipnuc::measured_acceleration);

  publish_state("base_estimate_xyz", base_xyz);
  publish_state("base_estimate_xyz_vel", base_xyz_vel);
  return FunctionResult::SUCCESS;
}

void RobotTORVI::publish_state(std::string_view key, std::span<const double> values) {
  std::lock_guard lock(state_mutex_);
  auto it = state_dict_.find(key);
  if (it == state_dict_.end())
    it = state_dict_.emplace(std::string(key), std::vector<double>{}).first;
  it->second.assign(values.begin(), values.end());
}

StateDict RobotTORVI::control_loop_get_state() {
  std::lock_guard lock(state_mutex_);
  return state_dict_;
}

FunctionResult RobotTORVI::control_loop_set_control(const ControlRecord* control_dict) {
  if (!control_dict) return FunctionResult::SUCCESS;
  dispatch_control_record(*control_dict);
  return FunctionResult::SUCCESS;
}

void RobotTORVI::dispatch_control_record(const ControlRecord& r,
                                         std::span<const int> position_withheld) {
  work_space = RobotWorkSpace::JOINT_SPACE;
  for (std::size_t i = 0; i < joints.size(); ++i) {
    JointRotary& j = *joints[i];
    const bool withhold = std::find(position_withheld.begin(), position_withheld.end(),
                                    static_cast<int>(i)) != position_withheld.end();
    apply_record_entry(j, r, i, withhold);
  }
}

FunctionResult RobotTORVI::control_loop_intf_update_state() {
  const FunctionResult state = control_loop_update_state();
  control_loop_update_share();
  return state;
}

FunctionResult RobotTORVI::control_loop_intf_algorithm() {
  update();
  return execute();
}

FunctionResult RobotTORVI::control_loop_intf_output_control() {
  control_loop_set_control(take_control_record());
  return output_to_devices();
}

void RobotTORVI::set_control_record(const ControlRecord& record) {
  std::lock_guard lock(record_mutex_);
  pending_record_ = record;  // copies into buffers that keep their capacity
  record_pending_ = true;
}

void RobotTORVI::clear_control_record() {
  std::lock_guard lock(record_mutex_);
  record_pending_ = false;
  record_active_ = false;
}

const ControlRecord* RobotTORVI::take_control_record() {
  {
    std::lock_guard lock(record_mutex_);
    if (record_pending_) {
      std::swap(pending_record_, active_record_);
      record_pending_ = false;
      // A record that cannot drive this robot is refused whole: no joint is touched by it, and
      // the last good record stays in force.
      std::string fault = active_record_.check(joints.size());
      if (fault.empty()) {
        record_active_ = true;
        last_record_fault_.clear();
      } else {
        std::swap(pending_record_, active_record_);
        if (fault != last_record_fault_) {
          Logger::instance().print_error("control record refused:", fault);
          last_record_fault_ = std::move(fault);
        }
      }
    }
  }
  return record_active_ ? &active_record_ : nullptr;
}

FunctionResult RobotTORVI::output_to_devices() {
  if (servo_off_requested_.exchange(false)) {
    for (const auto& a : actuators) a->set_target_control_mode(ActuatorControlMode::SERVO_OFF);
  }
  if (work_space == RobotWorkSpace::JOINT_SPACE && joint_group) joint_group->output();
  if (actuator_group) return actuator_group->download();
  FunctionResult result = FunctionResult::SUCCESS;
  for (const auto& a : actuators) {
    if (a->download() != FunctionResult::SUCCESS) result = FunctionResult::FAIL;
  }
  return result;
}

FunctionResult RobotTORVI::task_servo_on() {
  // Hold where the robot is: a servo that comes on drives to its target, and a stale target
  // would make the joint jump.
  for (const auto& j : joints) j->set_target_position(j->measured_position);
  for (const auto& a : actuators) {
    a->set_target_position(a->measured_position);
    a->set_target_control_mode(ActuatorControlMode::SERVO_ON);
  }
  Logger::instance().print_info("servo on");
  return FunctionResult::SUCCESS;
}

FunctionResult RobotTORVI::task_servo_off() {
  for (const auto& a : actuators) a->set_target_control_mode(ActuatorControlMode::SERVO_OFF);
  Logger::instance().print_info("servo off");
  return FunctionResult::SUCCESS;
}

void RobotTORVI::on_task_command_accepted(TaskId id) {
  // Servo-off acts in the output step of the very tick that asks for it, also when a tick asks
  // (a failed linkage conversion does) after its own targets were set.
  if (id == TaskMenuRobotBase::TASK_SERVO_OFF) servo_off_requested_ = true;
}

void RobotTORVI::on_task_error(TaskId id, const std::string& what) {
  Logger::instance().print_error(
      fmt::format("task {} failed: {}; servo off", task_id_text(id), what));
  servo_off_requested_ = true;
  task_command = TaskMenuRobotBase::TASK_NONE;
  task_state = TaskMenuRobotBase::TASK_NONE;
}

}  // namespace velmora_core
