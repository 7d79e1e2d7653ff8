/*
 * Builds a robot from its options and registers one continuous task that swings the joints on a
 * sine. construct() makes one actuator and one joint per address and sizes the swing vectors to
 * match. begin_swing() has to run before the first task_swing(), because every target is an offset
 * from the pose it records; as the task's on_begin callback it does.
 */
#include "velmora_core/test_robot/test_robot.hpp"

#include <cmath>
#include <numbers>

namespace velmora_core::test_robot {

TestRobot::TestRobot(TestRobotOptions options_) : options(std::move(options_)) {}

FunctionResult TestRobot::construct() {
  robot_name = "TestRobot";
  robot_mechanism_type = "T0";
  for (std::size_t i = 0; i < options.actuator_ips.size(); ++i) {
    actuators.push_back(std::make_shared<ActuatorZDVDR>(options.actuator_ips[i]));
    // A directions list shorter than the address list is allowed: joints past its end turn in the
    // positive sense.
    const double direction = i < options.directions.size() ? options.directions[i] : 1.0;
    joints.push_back(std::make_shared<JointRotary>(actuators.back(), direction, 0.0,
                                                   -options.position_limit_deg,
                                                   options.position_limit_deg, 1.0, 1.0));
  }
  actuator_group = std::make_shared<ActuatorZDVDRGroup>(actuators);
  joint_group = std::make_shared<JointGroup>(joints, actuator_group);
  end_effector_group = std::make_shared<EndEffectorBaseGroup>();
  // Sized once here, as begin_swing() and task_swing() index both vectors by joint and never grow
  // them.
  swing_origin.assign(joints.size(), 0.0);
  swing_targets.assign(joints.size(), 0.0);

  TaskEntry swing;
  swing.task_name = TASK_TEST_SWING;
  swing.task_function = [this] { return task_swing(); };
  swing.on_begin = [this] { begin_swing(); };
  add_task(std::move(swing));
  task_shortcuts["cross"] = TASK_TEST_SWING;
  task_shortcuts["circle"] = TaskMenuRobotBase::TASK_SERVO_OFF;
  return FunctionResult::SUCCESS;
}

// Only files the request; the swing starts when the loop thread next runs update() and execute().
FunctionResult TestRobot::_ready_state() { return set_task_command(TASK_TEST_SWING); }

void TestRobot::begin_swing() {
  // Restarting the time puts the sine back at zero, so the first targets lie close to the measured
  // pose and the joints do not jump.
  swing_time = 0.0;
  for (std::size_t i = 0; i < joints.size(); ++i) swing_origin[i] = joints[i]->measured_position;
  for (const auto& a : actuators) a->set_target_control_mode(ActuatorControlMode::SERVO_ON);
}

FunctionResult TestRobot::task_swing() {
  swing_time += control_period;
  work_space = RobotWorkSpace::JOINT_SPACE;
  // With the default 0.5 Hz and 10 degrees, s reaches 1 after 0.5 s: even joints are then 10
  // degrees above their origin and odd ones 10 below.
  const double s = std::sin(2.0 * std::numbers::pi * options.frequency_hz * swing_time);
  for (std::size_t i = 0; i < joints.size(); ++i) {
    // Neighbouring joints swing in opposite senses.
    const double sign = i % 2 == 0 ? 1.0 : -1.0;
    swing_targets[i] = swing_origin[i] + sign * options.amplitude_deg * s;
    joints[i]->set_target_control_mode(JointControlMode::POSITION);
    joints[i]->set_target_position(swing_targets[i]);
  }
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_core::test_robot
