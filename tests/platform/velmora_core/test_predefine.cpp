#include "velmora_core/predefine.hpp"

#include <gtest/gtest.h>

namespace velmora_core {
namespace {

TEST(Predefine, JointModesCarryTheWireNumbers) {
  // A client sends these numbers as control modes; the robot compares them with the members.
  struct Case {
    int wire;
    JointControlMode mode;
  };
  const Case cases[] = {{0, JointControlMode::NONE},     {1, JointControlMode::CURRENT},
                        {2, JointControlMode::KINETIC},  {2, JointControlMode::EFFORT},
                        {3, JointControlMode::VELOCITY}, {4, JointControlMode::POSITION},
                        {9, JointControlMode::PD},       {10, JointControlMode::OTHER}};
  for (const auto& c : cases) {
    EXPECT_EQ(from_value<JointControlMode>(c.wire), c.mode) << c.wire;
  }
  // Pseudo-PD collides with no wire mode (OTHER is 10 there).
  for (int wire : {0, 1, 2, 3, 4, 9, 10}) {
    EXPECT_NE(value_of(JointControlMode::POSITION_PSEUDO_PD), wire);
  }
  // Servo modes live beside joint modes in one numeric vector; only NONE is shared.
  EXPECT_EQ(value_of(ActuatorControlMode::NONE), value_of(JointControlMode::NONE));
  for (int m : {0, 1, 2, 3, 4, 9, 11}) {
    EXPECT_NE(value_of(ActuatorControlMode::SERVO_ON), m);
    EXPECT_NE(value_of(ActuatorControlMode::SERVO_OFF), m);
  }
}

TEST(Predefine, NamesAndUnknownValues) {
  EXPECT_EQ(to_string(DeployMode::AGV_MODE), "AGV_MODE");
  EXPECT_EQ(to_string(static_cast<TaskFunctionType>(3)), "TaskFunctionType(3)");
  EXPECT_THROW(from_value<FunctionResult>(1), std::invalid_argument);
  EXPECT_EQ(value_of(FunctionResult::FAIL), -1);
  EXPECT_EQ(actuator_type_from_text("VDR_TYPE_57D394"), ActuatorZDVDRType::VDR_TYPE_57D394);
  EXPECT_EQ(actuator_type_from_text("57D394"), std::nullopt);
}

TEST(Predefine, FrameworkTaskIdsStayClearOfRobotMenus) {
  for (TaskId id : {TaskMenuRobotBase::TASK_NONE, TaskMenuRobotBase::TASK_SERVO_ON,
                    TaskMenuRobotBase::TASK_SERVO_OFF, TaskMenuRobotBase::TASK_SET_HOME}) {
    EXPECT_LT(id.value(), 1000);
    EXPECT_FALSE(TaskMenuRobotBase::name(id).empty());
  }
  EXPECT_EQ(TaskMenuRobotBase::name(TaskId{2000}), "");
}

// A robot family extends the name set and still offers the base members.
struct RobotNameFamily : RobotName {
  static const RobotName QV1;
};
inline constexpr RobotName RobotNameFamily::QV1{"QV1"};

TEST(Predefine, RobotNamesCompareWithTheirText) {
  EXPECT_TRUE(RobotNameFamily::QV1 == std::string_view("QV1"));
  EXPECT_TRUE(RobotNameFamily::BASE == RobotName::BASE);
  EXPECT_FALSE(RobotNameFamily::QV1 == RobotName::BASE);
}

}  // namespace
}  // namespace velmora_core
