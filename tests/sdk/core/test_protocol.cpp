#include "velmora_qvx/sdk/core/protocol.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmora_qvx::sdk {
namespace {

TEST(Protocol, StateEntriesPublishUnderTypeAndName) {
  const struct {
    const char* entry;
    const char* key;
  } cases[] = {
      {"joint_position", "qv/joint/position"},
      {"imu_quat", "qv/imu/quat"},
      {"base_xyz_vel", "qv/base/xyz_vel"},  // only the first "_" separates
      {"standalone", "qv/standalone/"},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::state_key("qv", c.entry), c.key) << c.entry;
}

TEST(Protocol, EveryGainNameAndCommandTypeReachesItsOwnRecordField) {
  auto record = velmora_core::ControlRecord::zeros(2);
  const std::vector<double>* fields[] = {&record.position_control_kp, &record.velocity_control_kp,
                                         &record.velocity_control_ki, &record.pd_control_kp,
                                         &record.pd_control_kd};
  for (std::size_t i = 0; i < protocol::kGainNames.size(); ++i) {
    EXPECT_EQ(protocol::gain_entry(record, protocol::kGainNames[i]), fields[i])
        << protocol::kGainNames[i];
  }
  EXPECT_EQ(protocol::gain_entry(record, "pd_control"), nullptr);
  EXPECT_EQ(protocol::gain_entry(record, ""), nullptr);

  const std::vector<double>* targets[] = {&record.position, &record.velocity, &record.effort,
                                          &record.current};
  for (std::size_t i = 0; i < kControlInterfaces.size(); ++i) {
    const auto type = kControlInterfaces[i];
    EXPECT_EQ(&protocol::command_entry(record, type), targets[i]);
    EXPECT_EQ(control_interfaces_from_value(value(type)), type);
  }
}

TEST(Protocol, RequestValuesMustBeFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(protocol::finite_vector(Value(Value::Array{1, 2.5}), "q").size(), 2);
  EXPECT_THROW(protocol::finite_vector(Value(Value::Array{1, nan}), "q"), std::invalid_argument);
  EXPECT_THROW(protocol::finite_vector(Value("text"), "q"), std::exception);
  EXPECT_EQ(protocol::finite_number(Value(0.25), "dt"), 0.25);
  EXPECT_THROW(protocol::finite_number(Value(-HUGE_VAL), "dt"), std::invalid_argument);

  Eigen::VectorXd gains = Eigen::VectorXd::Constant(3, 2.0);
  EXPECT_TRUE(protocol::usable_gains(gains, 3));
  EXPECT_FALSE(protocol::usable_gains(gains, 4));  // one per joint
  gains[1] = -1e-9;
  EXPECT_FALSE(protocol::usable_gains(gains, 3));
  gains[1] = nan;
  EXPECT_FALSE(protocol::usable_gains(gains, 3));
}

}  // namespace
}  // namespace velmora_qvx::sdk
