// What the nohla walking task's tests share: the joints the walker leaves undriven, and a fixture
// whose task test robot (at the walker's 0.01 s period) finds test networks where the installed
// ones would be: an actor answering 0.2 rad for each of its 23 joints and an encoder answering 0.
#pragma once

#include <cstdlib>
#include <memory>
#include <numbers>
#include <set>

#include <gtest/gtest.h>

#include "algorithm/control_models/test_networks.hpp"
#include "support/task_test_robot.hpp"

namespace velmora_qvx::task::testing {

inline constexpr double kDeg = 180.0 / std::numbers::pi;

// Head and wrist joints: the nohla models drive neither.
inline const std::set<int> kUndriven{15, 16, 17, 22, 23, 24, 29, 30, 31};

class NohlaWalkNetworks : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora_test::save_network(networks.path() / "qv1" / "nohla" / "actor.pt",
                               velmora_test::constant_network(23, 0.2));
    velmora_test::save_network(networks.path() / "qv1" / "nohla" / "encoder.pt",
                               velmora_test::constant_network(4, 0.0));
    ::setenv("VELMORA_QVX_NETWORKS_DIR", networks.path().c_str(), 1);
    robot = velmora_core::RobotTORVI::create<TaskTestRobot>();
    robot->control_period = 0.01;
  }
  void TearDown() override { ::unsetenv("VELMORA_QVX_NETWORKS_DIR"); }

  velmora_test::TempDir networks{"nohla_walk"};
  std::shared_ptr<TaskTestRobot> robot;
};

}  // namespace velmora_qvx::task::testing
