// A robot client that records the calls of the nohla client ticks, in order, with what they
// pass, and serves set readings as its published state.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Core>

#include "velmora_qvx_client/robot_client.hpp"

namespace velmora_qvx::task::testing {

using velmora_qvx_client::AngleUnit;
using velmora_qvx_client::ControlGroup;
using velmora_qvx_client::ControlMode;
using velmora_qvx_client::Gains;
using velmora_qvx_client::RobotStates;
using velmora_qvx_client::Value;

// Records the calls the ticks make, in order, with what they pass.
struct RecordingClient {
  std::vector<std::string>* calls;
  RobotStates readings;
  std::vector<Gains> gains;
  std::vector<std::vector<ControlMode>> modes;
  std::vector<Eigen::VectorXd> targets;
  std::vector<double> durations;

  RobotStates states() const {
    calls->push_back("states");
    return readings;
  }
  Value set_gains(const Gains& g) {
    calls->push_back("set_gains");
    gains.push_back(g);
    return {};
  }
  Value set_control_modes(std::span<const ControlMode> m) {
    calls->push_back("set_control_modes");
    modes.emplace_back(m.begin(), m.end());
    return {};
  }
  void move_joints(const ControlGroup& group, const Eigen::VectorXd& positions, double duration,
                   bool blocking, AngleUnit unit) {
    calls->push_back("move_joints");
    EXPECT_EQ(group, ControlGroup::ALL);
    EXPECT_FALSE(blocking);
    EXPECT_EQ(unit, AngleUnit::kDegrees);
    targets.push_back(positions);
    durations.push_back(duration);
  }
};

}  // namespace velmora_qvx::task::testing
