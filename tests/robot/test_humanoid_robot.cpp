// The humanoid tick's kernels over (description, measured): readings through each joint's
// transmission and actuator, targets back the same way, and what they do with a description
// that does not fit the devices or arrays they are given.
#include "velmora_qvx/robot/humanoid_robot.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_qvx::robot {
namespace {

using namespace velmora_core;

// Two joints driven crosswise (joint 0 by actuator 1, joint 1 by actuator 0), so that a kernel
// that assumed joint i on actuator i reads and writes the wrong device.
struct Rig {
  std::vector<std::shared_ptr<ActuatorZDVDR>> actuators{
      std::make_shared<ActuatorZDVDR>("127.0.0.1"), std::make_shared<ActuatorZDVDR>("127.0.0.2")};
  std::vector<std::shared_ptr<JointRotary>> joints{
      std::make_shared<JointRotary>(actuators[1], -1.0, 10.0, -90.0, 90.0, 2.0, 3.0),
      std::make_shared<JointRotary>(actuators[0], 1.0, 0.0, -90.0, 90.0, 1.0, 1.0)};
  HumanoidDescription description;
  HumanoidMeasured measured;

  Rig() {
    description.transmissions = {joints[0]->transmission(), joints[1]->transmission()};
    description.actuator_of_joint = {1, 0};
    for (auto* a :
         {&measured.actuator_position, &measured.actuator_velocity, &measured.actuator_kinetic,
          &measured.actuator_current, &measured.joint_position, &measured.joint_velocity,
          &measured.joint_kinetic, &measured.joint_current}) {
      a->assign(2, -7.0);
    }
    for (std::size_t k = 0; k < 2; ++k) {
      actuators[k]->measured_position = 40.0 + static_cast<double>(k);
      actuators[k]->measured_velocity = 4.0 + static_cast<double>(k);
      actuators[k]->measured_kinetic = 0.5 + static_cast<double>(k);
      actuators[k]->measured_current = 0.25 + static_cast<double>(k);
    }
  }
};

TEST(HumanoidKernels, ReadAndWriteGoThroughEachJointsTransmissionAndActuator) {
  Rig rig;
  ASSERT_EQ(read_measured(rig.description, rig.actuators, rig.joints, rig.measured),
            FunctionResult::SUCCESS);
  // Joint 0 reads actuator 1 reversed, halved in angle, tripled in torque, from its home.
  EXPECT_DOUBLE_EQ(rig.measured.actuator_position[1], 41.0);
  EXPECT_DOUBLE_EQ(rig.measured.joint_position[0], -41.0 / 2.0 - 10.0);
  EXPECT_DOUBLE_EQ(rig.measured.joint_velocity[0], -5.0 / 2.0);
  EXPECT_DOUBLE_EQ(rig.measured.joint_kinetic[0], -1.5 * 3.0);
  EXPECT_DOUBLE_EQ(rig.measured.joint_current[0], -1.25);
  EXPECT_DOUBLE_EQ(rig.measured.joint_position[1], 40.0);
  // The joint objects read the same, for whoever reads them there.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((Reading{rig.joints[i]->measured_position, rig.joints[i]->measured_velocity,
                       rig.joints[i]->measured_kinetic, rig.joints[i]->measured_current}),
              (Reading{rig.measured.joint_position[i], rig.measured.joint_velocity[i],
                       rig.measured.joint_kinetic[i], rig.measured.joint_current[i]}))
        << i;
  }

  // Holding what they read sends each actuator what it reads.
  for (const auto& j : rig.joints) {
    j->set_target_control_mode(JointControlMode::POSITION);
    j->set_target_position(j->measured_position);
  }
  ASSERT_EQ(write_targets(rig.description, rig.joints, rig.actuators), FunctionResult::SUCCESS);
  EXPECT_DOUBLE_EQ(rig.actuators[1]->target_position, 41.0);
  EXPECT_DOUBLE_EQ(rig.actuators[0]->target_position, 40.0);
}

TEST(HumanoidKernels, ADescriptionThatDoesNotFitFailsWithoutReadingOrWritingPastIt) {
  struct Case {
    const char* name;
    void (*spoil)(Rig&);
    bool joint1_read;  // the joint whose actuator is known is still read
  };
  const Case cases[] = {
      {"actuator not among the devices", [](Rig& r) { r.description.actuator_of_joint[0] = 5; },
       true},
      {"joint arrays too short", [](Rig& r) { r.measured.joint_kinetic.resize(1); }, false},
      {"actuator arrays too short", [](Rig& r) { r.measured.actuator_current.resize(1); }, false},
      {"fewer transmissions than joints", [](Rig& r) { r.description.transmissions.resize(1); },
       false},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.spoil(rig);
    EXPECT_EQ(read_measured(rig.description, rig.actuators, rig.joints, rig.measured),
              FunctionResult::FAIL)
        << c.name;
    EXPECT_DOUBLE_EQ(rig.measured.joint_position[0], -7.0) << c.name;
    EXPECT_DOUBLE_EQ(rig.joints[0]->measured_position, 0.0) << c.name;
    EXPECT_DOUBLE_EQ(rig.measured.joint_position[1], c.joint1_read ? 40.0 : -7.0) << c.name;

    for (const auto& j : rig.joints) {
      j->set_target_control_mode(JointControlMode::POSITION);
      j->set_target_position(5.0);
    }
    const bool fits = rig.description.transmissions.size() == rig.joints.size();
    EXPECT_EQ(write_targets(rig.description, rig.joints, rig.actuators),
              fits && !c.joint1_read ? FunctionResult::SUCCESS : FunctionResult::FAIL)
        << c.name;
    EXPECT_DOUBLE_EQ(rig.actuators[0]->target_position, fits ? 5.0 : 0.0) << c.name;
    EXPECT_DOUBLE_EQ(rig.actuators[1]->target_position, fits && !c.joint1_read ? -30.0 : 0.0)
        << c.name;
  }
}

TEST(HumanoidKernels, UrdfSpaceIsJointSpaceWhenTheSizesAgree) {
  HumanoidMeasured m;
  m.joint_position = {1.0, 2.0};
  m.joint_velocity = {3.0, 4.0};
  m.joint_kinetic = {5.0, 6.0};
  m.joint_urdf_position.assign(2, 0.0);
  m.joint_urdf_velocity.assign(2, 0.0);
  m.joint_urdf_kinetic.assign(2, 0.0);
  ASSERT_EQ(update_urdf(m), FunctionResult::SUCCESS);
  EXPECT_EQ(m.joint_urdf_position, m.joint_position);
  EXPECT_EQ(m.joint_urdf_velocity, m.joint_velocity);
  EXPECT_EQ(m.joint_urdf_kinetic, m.joint_kinetic);

  m.joint_urdf_kinetic.resize(1);
  m.joint_position = {8.0, 9.0};
  EXPECT_EQ(update_urdf(m), FunctionResult::FAIL);
  EXPECT_EQ(m.joint_urdf_position, (std::vector<double>{1.0, 2.0}));
}

}  // namespace
}  // namespace velmora_qvx::robot
