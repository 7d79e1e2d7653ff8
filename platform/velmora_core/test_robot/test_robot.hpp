// A small robot for exercising the framework end to end (not one of the product robots): a few
// rotary joints on smart actuators, and one task that swings every joint on a sine while the
// control system runs it at its period.
#pragma once

#include <string>
#include <vector>

#include "velmora_core/robot_torvi.hpp"

namespace velmora_core::test_robot {

// Below the robot menus' ranges, so it collides with none of them.
inline constexpr TaskId TASK_TEST_SWING{900};

struct TestRobotOptions {
  std::vector<std::string> actuator_ips{"192.168.137.70", "192.168.137.71", "192.168.137.72",
                                        "192.168.137.73"};
  std::vector<double> directions{1.0, -1.0, 1.0, -1.0};
  double amplitude_deg = 10.0;
  double frequency_hz = 0.5;
  double position_limit_deg = 90.0;
};

class TestRobot : public RobotTORVI {
 public:
  explicit TestRobot(TestRobotOptions options = {});

  const TestRobotOptions options;
  // Swing time, advanced by one control period per tick of the swing task.
  double swing_time = 0.0;
  // Where the swing started (degrees per joint) and the last targets it gave.
  std::vector<double> swing_origin;
  std::vector<double> swing_targets;

  FunctionResult _ready_state() override;

 protected:
  FunctionResult construct() override;

 private:
  FunctionResult task_swing();
  void begin_swing();
};

}  // namespace velmora_core::test_robot
