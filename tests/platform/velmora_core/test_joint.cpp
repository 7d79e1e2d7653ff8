/*
 * Checks how a JointRotary converts between joint units and the units of the actuator behind it.
 * The tests write readings into a plain ActuatorBase and call update() to turn them into the
 * joint's measured values, then set a mode and a target and call output() to see what reaches the
 * actuator's target fields. That order matters, because a comparison made before update() or
 * output() would see the earlier values. Servo modes take a shorter path and reach the actuator
 * directly from set_target_control_mode().
 */
#include "velmora_core/joint.hpp"

#include <numbers>

#include <gtest/gtest.h>

namespace velmora_core {
namespace {

struct Case {
  const char* name;
  // The kinematic ratio divides position and velocity, while the kinetic ratio multiplies torque.
  // Home is subtracted after the direction is applied, so it counts in joint units.
  double direction, home, kinematic, kinetic;
  // actuator reading -> expected joint reading
  double a_pos, a_vel, a_kin, a_cur;
  double j_pos, j_vel, j_kin, j_cur;
};

// Joint readings from actuator readings, and targets back: position, velocity and torque
// targets go through the inverse conversion, so a joint commanded to what it reads sends the
// actuator what the actuator reads.
TEST(JointRotary, ConvertsReadingsAndTargetsByDirectionHomeAndRatios) {
  // In "reversed home", -1 * 10 - 30 gives -40. In "linkage ratio", 90 / 2 gives 45 and 20 / 2
  // gives 10, with torque left at 1. In "torque ratio", -1 * 2 * 3.751 gives -7.502.
  const Case cases[] = {
      {"identity", 1, 0, 1, 1, 10, 5, 2, 1, 10, 5, 2, 1},
      {"reversed", -1, 0, 1, 1, 10, 5, 2, 1, -10, -5, -2, -1},
      {"home", 1, 30, 1, 1, 10, 0, 0, 0, -20, 0, 0, 0},
      {"reversed home", -1, 30, 1, 1, 10, 0, 0, 0, -40, 0, 0, 0},
      {"linkage ratio", 1, 0, 2, 1, 90, 20, 1, 0, 45, 10, 1, 0},
      {"torque ratio", -1, 0, 1, 3.751, 0, 0, 2, 0, 0, 0, -7.502, 0},
  };
  for (const auto& c : cases) {
    auto actuator = std::make_shared<ActuatorBase>();
    JointRotary joint(actuator, c.direction, c.home, -180, 180, c.kinematic, c.kinetic);
    actuator->measured_position = c.a_pos;
    actuator->measured_velocity = c.a_vel;
    actuator->measured_kinetic = c.a_kin;
    actuator->measured_current = c.a_cur;
    joint.update();
    EXPECT_NEAR(joint.measured_position, c.j_pos, 1e-12) << c.name;
    EXPECT_NEAR(joint.measured_velocity, c.j_vel, 1e-12) << c.name;
    EXPECT_NEAR(joint.measured_kinetic, c.j_kin, 1e-12) << c.name;
    EXPECT_NEAR(joint.measured_current, c.j_cur, 1e-12) << c.name;

    joint.set_target_control_mode(JointControlMode::POSITION);
    // Feeding the reading back must undo the conversion: for "reversed home", -1 * (-40 + 30) is
    // 10 again. The readings all lie well inside the -180 to 180 limits, so clamping cannot
    // disturb the round trip.
    joint.set_target_position(joint.measured_position);
    joint.output();
    EXPECT_NEAR(actuator->target_position, c.a_pos, 1e-12) << c.name;
    EXPECT_EQ(actuator->target_control_mode, JointControlMode::POSITION) << c.name;

    joint.set_target_control_mode(JointControlMode::VELOCITY);
    joint.set_target_velocity(joint.measured_velocity);
    joint.output();
    EXPECT_NEAR(actuator->target_velocity, c.a_vel, 1e-12) << c.name;

    joint.set_target_control_mode(JointControlMode::KINETIC);
    joint.set_target_effort(joint.measured_kinetic);
    joint.output();
    EXPECT_NEAR(actuator->target_kinetic, c.a_kin, 1e-12) << c.name;
  }
}

TEST(JointRotary, HomeChangeAppliesFromTheNextUpdate) {
  auto actuator = std::make_shared<ActuatorBase>();
  JointRotary joint(actuator);
  actuator->measured_position = 12.0;
  joint.update();
  joint.home_position = 12.0;
  // The stored reading stays at 12 until update() converts again with the new home, 12 - 12 = 0.
  EXPECT_DOUBLE_EQ(joint.measured_position, 12.0);
  joint.update();
  EXPECT_DOUBLE_EQ(joint.measured_position, 0.0);
}

TEST(JointRotary, PositionTargetsAreClampedToTheLimits) {
  auto actuator = std::make_shared<ActuatorBase>();
  JointRotary joint(actuator, -1.0, 0.0, -5.16, 45.26);
  joint.set_target_control_mode(JointControlMode::POSITION);
  // The limits are in joint units and apply before the direction: 100 is cut to 45.26 and sent as
  // -45.26. The first entry spells out std::pair so that the bare braces after it have a type to
  // convert to.
  for (const auto& [target, sent] : {std::pair{100.0, -45.26}, {-100.0, 5.16}, {10.0, -10.0}}) {
    joint.set_target_position(target);
    joint.output();
    EXPECT_DOUBLE_EQ(actuator->target_position, sent) << target;
  }
}

// PD runs on the actuator's reading: the joint hands over its law in actuator units. The torque
// it leads to is checked through to the packet in test_control_targets.cpp.
TEST(JointRotary, PdModeHandsTheActuatorItsLawInActuatorUnits) {
  auto actuator = std::make_shared<ActuatorBase>();
  JointRotary joint(actuator, -1.0, 0.0, -90, 90, 2.0, 4.0);
  joint.set_target_control_mode(JointControlMode::PD);
  joint.set_target_pd_control_kp(100.0);  // N·m/rad
  joint.set_target_pd_control_kd(5.0);
  joint.set_target_position(10.0);
  joint.output();
  EXPECT_EQ(actuator->target_control_mode, JointControlMode::PD);
  EXPECT_DOUBLE_EQ(actuator->target_position, -20.0);
  // Actuator error is twice the joint error and actuator torque a quarter of the joint torque, so
  // both gains shrink by 2 * 4: 100 / 8 = 12.5 and 5 / 8 = 0.625. The reversed direction cancels
  // out, which keeps the gains positive.
  EXPECT_DOUBLE_EQ(actuator->target_pd_control_kp, 12.5);
  EXPECT_DOUBLE_EQ(actuator->target_pd_control_kd, 0.625);
}

TEST(JointRotary, ModeNumbersShareOneSpaceWithServoModes) {
  auto actuator = std::make_shared<ActuatorBase>();
  JointRotary joint(actuator);
  joint.set_target_control_mode(JointControlMode::VELOCITY);
  joint.set_target_control_mode(static_cast<double>(value_of(ActuatorControlMode::SERVO_ON)));
  EXPECT_EQ(joint.target_control_mode, JointControlMode::VELOCITY);
  EXPECT_EQ(actuator->target_servo, ActuatorControlMode::SERVO_ON);
  joint.set_target_control_mode(0);  // NONE leaves everything as it is
  // 77 belongs to neither set of modes and is ignored, so VELOCITY survives.
  joint.set_target_control_mode(77);
  EXPECT_EQ(joint.target_control_mode, JointControlMode::VELOCITY);

  // Joint-mode NONE entries in an actuator mode vector leave the servo as it is.
  actuator->set_target_control_mode(value_of(JointControlMode::NONE));
  EXPECT_EQ(actuator->target_servo, ActuatorControlMode::SERVO_ON);
}

TEST(JointRotary, PseudoPdGivesACascadeOfTheSameStiffness) {
  JointRotary joint(nullptr);
  const auto [position_kp, velocity_kp] = joint.calculate_position_pseudo_pd_kp_kd(200.0, 11.0);
  EXPECT_DOUBLE_EQ(position_kp * velocity_kp, 200.0);
  EXPECT_DOUBLE_EQ(velocity_kp, 11.0);
  // The position gain is stiffness over damping, 200 / 11 above; zero damping has no such quotient
  // and yields a pair of zeros.
  EXPECT_EQ(joint.calculate_position_pseudo_pd_kp_kd(200.0, 0.0), std::make_pair(0.0, 0.0));
}

}  // namespace
}  // namespace velmora_core
