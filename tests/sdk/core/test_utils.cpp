#include "velmora_qvx/sdk/core/utils.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora_qvx::sdk {
namespace {

TEST(ControlMode, ValuesAndLookupByValue) {
  const std::vector<std::pair<int, ControlMode>> members = {
      {0, ControlMode::NONE},     {1, ControlMode::CURRENT},  {2, ControlMode::EFFORT},
      {3, ControlMode::VELOCITY}, {4, ControlMode::POSITION}, {9, ControlMode::PD},
      {10, ControlMode::OTHER},
  };
  for (const auto& [v, m] : members) {
    EXPECT_EQ(static_cast<int>(m), v);
    EXPECT_EQ(control_mode_from_value(v), m);
  }
  for (int gap : {5, 6, 7, 8, 11, -1}) {
    try {
      control_mode_from_value(gap);
      ADD_FAILURE() << gap;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::to_string(gap) + " is not a valid ControlMode");
    }
  }
  EXPECT_EQ(to_string(ControlMode::PD), "PD");
}

TEST(FunctionResultAndServiceStatus, PlainValues) {
  EXPECT_EQ(to_value(FunctionResult::SUCCESS), 0);
  EXPECT_EQ(to_value(FunctionResult::FAIL), -1);
  EXPECT_EQ(function_result_from_value(-1), FunctionResult::FAIL);
  EXPECT_THROW(function_result_from_value(1), std::invalid_argument);
  EXPECT_EQ(service_status_from_value("ERROR"), ServiceStatus::ERROR);
  try {
    service_status_from_value("ok");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'ok' is not a valid ServiceStatus");
  }
}

TEST(Enumerations, EncodeAsTheirPlainValues) {
  EXPECT_EQ(Serde::pack(ServiceStatus::OK), (std::vector<std::uint8_t>{0xA2, 0x4F, 0x4B}));
  EXPECT_EQ(Serde::pack(ControlMode::PD), (std::vector<std::uint8_t>{0x09}));
  EXPECT_EQ(Serde::pack(FunctionResult::FAIL), (std::vector<std::uint8_t>{0xFF}));
  EXPECT_EQ(Serde::pack(ControlGroup::HEAD), (std::vector<std::uint8_t>{0x92, 0x0F, 0x03}));
}

TEST(ControlGroup, PairsSlicesAndLookupByName) {
  struct Case {
    ControlGroup group;
    std::string_view name;
    int start, count;
  };
  const std::vector<Case> cases = {
      {ControlGroup::ALL, "ALL", 0, 32},
      {ControlGroup::LEFT_LEG, "LEFT_LEG", 0, 6},
      {ControlGroup::RIGHT_LEG, "RIGHT_LEG", 6, 6},
      {ControlGroup::WAIST, "WAIST", 12, 3},
      {ControlGroup::HEAD, "HEAD", 15, 3},
      {ControlGroup::LEFT_ARM, "LEFT_ARM", 18, 7},
      {ControlGroup::RIGHT_ARM, "RIGHT_ARM", 25, 7},
      {ControlGroup::LOWER, "LOWER", 0, 18},
      {ControlGroup::UPPER, "UPPER", 18, 14},
      {ControlGroup::UPPER_EXTENDED, "UPPER_EXTENDED", 12, 20},
  };
  ASSERT_EQ(ControlGroup::members().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ControlGroup::members()[i], c.group);
    EXPECT_TRUE(c.group == std::make_pair(c.start, c.count));
    EXPECT_EQ(ControlGroup::from_name(c.name), c.group);
    EXPECT_EQ(c.group.slice(), (IndexRange{static_cast<std::size_t>(c.start),
                                           static_cast<std::size_t>(c.start + c.count)}));
    EXPECT_EQ(c.group.num_joints(), c.count);
  }
  // The waist and head belong to LOWER; the right arm ends at the last joint.
  EXPECT_EQ(ControlGroup::LOWER.slice().stop, 18u);
  EXPECT_EQ(ControlGroup::RIGHT_ARM.slice(), (IndexRange{25, 32}));

  for (std::string name : {"upper", " UPPER", "UPPER ", "", "18"}) {
    try {
      ControlGroup::from_name(name);
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown control group: " + name);
    }
  }
}

TEST(ControlConfig, ToDictKeepsKeyOrderAndNeedsAMode) {
  ControlConfig config;
  try {
    config.to_dict();
    ADD_FAILURE();
  } catch (const AttributeError& e) {
    EXPECT_STREQ(e.what(), "'ControlConfig' object has no attribute 'control_mode'");
  }

  config.control_mode = ControlMode::PD;
  config.pd_control_kp = Value::Array{10.0, 20.0};
  const Value dict = config.to_dict();
  const std::vector<std::string> keys = {"control_mode",        "position_control_kp",
                                         "velocity_control_kp", "velocity_control_ki",
                                         "pd_control_kp",       "pd_control_kd"};
  ASSERT_EQ(dict.as_map().size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(dict.as_map()[i].first, Value(keys[i]));
  }
  EXPECT_EQ(dict.as_map()[0].second, Value(9));
  EXPECT_TRUE(dict.find("position_control_kp")->is_nil());
  EXPECT_EQ(*dict.find("pd_control_kp"), (Value::Array{10.0, 20.0}));
}

TEST(Trajectory, InterpolatesAndExtrapolatesAlongTheLine) {
  const Trajectory traj{Eigen::Vector2d(1.0, -2.0), Eigen::Vector2d(3.0, 4.0), 2.0};
  const Eigen::Vector2d start(1.0, -2.0), end(3.0, 4.0);
  struct Case {
    double t;
    Eigen::Vector2d expected;
  };
  const std::vector<Case> cases = {
      {0.0, start},
      {1.0, (start + end) / 2},
      {4.0, 2 * end - start},
      {-2.0, 2 * start - end},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(traj.at(c.t).isApprox(c.expected)) << c.t;
  }
  EXPECT_TRUE(traj.finished(2.0));
  EXPECT_FALSE(traj.finished(1.999));

  // The product is divided after the multiplication: 0.1 * 3 / 3 is not exactly 0.1.
  const Trajectory rounding{Eigen::VectorXd::Zero(1), Eigen::VectorXd::Constant(1, 0.1), 3.0};
  EXPECT_EQ(rounding.at(3.0)[0], (0.1 * 3.0) / 3.0);
}

TEST(Trajectory, ZeroDurationAndMismatchedSizesAreSafe) {
  const Trajectory instant{Eigen::Vector2d(1, 1), Eigen::Vector2d(2, 2), 0.0};
  EXPECT_EQ(instant.at(0.0), Eigen::Vector2d(2, 2));
  EXPECT_EQ(instant.at(-1.0), Eigen::Vector2d(1, 1));
  EXPECT_TRUE(instant.finished(0.0));

  const Trajectory bad{Eigen::Vector2d(1, 1), Eigen::Vector3d(2, 2, 2), 1.0};
  EXPECT_THROW(bad.at(0.5), std::invalid_argument);
}

}  // namespace
}  // namespace velmora_qvx::sdk
