// What the nohla tasks' tests share: the joints the nohla models leave undriven, the walker's test
// networks (an actor answering 0.2 rad for each of its 23 joints, an encoder answering 0) where
// the installed ones would be, and a fixture whose task test robot (at the walker's 0.01 s
// period) finds them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <set>

#include <gtest/gtest.h>

#include "support/test_networks.hpp"
#include "task_test_robot.hpp"  // beside this header

namespace velmora_qvx::task::testing {

inline constexpr double kDeg = 180.0 / std::numbers::pi;

// Head and wrist joints: the nohla models drive neither.
inline const std::set<int> kUndriven{15, 16, 17, 22, 23, 24, 29, 30, 31};

// Writes the walker's test networks into `dir` and points the policy's network directory at it
// (until `VELMORA_QVX_NETWORKS_DIR` is unset).
inline void use_nohla_walk_test_networks(const std::filesystem::path& dir) {
  velmora_test::save_network(dir / "qv1" / "nohla" / "actor.pt",
                             velmora_test::constant_network(23, 0.2));
  velmora_test::save_network(dir / "qv1" / "nohla" / "encoder.pt",
                             velmora_test::constant_network(4, 0.0));
  ::setenv("VELMORA_QVX_NETWORKS_DIR", dir.c_str(), 1);
}

class NohlaWalkNetworks : public ::testing::Test {
 protected:
  void SetUp() override {
    use_nohla_walk_test_networks(networks.path());
    robot = velmora_core::RobotTORVI::create<TaskTestRobot>();
    robot->control_period = 0.01;
  }
  void TearDown() override { ::unsetenv("VELMORA_QVX_NETWORKS_DIR"); }

  velmora_test::TempDir networks{"nohla_walk"};
  std::shared_ptr<TaskTestRobot> robot;
};

}  // namespace velmora_qvx::task::testing
