#include "velmora_core/sensor_usb_imu.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace velmora_core {
namespace {

TEST(SensorUSBIMUHipnuc, ReadsOrientationRateAndGravityFromItsSource) {
  auto source = SimulatedImuSource::for_device("sim_test_tilt");
  SensorUSBIMUHipnuc imu("sim_test_tilt");
  ASSERT_TRUE(imu.has_source());

  // Level and still: identity quaternion in x, y, z, w order; gravity reads +1 g on z.
  source->set_state({0, 0, 0, 1}, {0, 0, 0});
  ASSERT_EQ(imu.upload(), FunctionResult::SUCCESS);
  EXPECT_EQ(imu.measured_quat, (std::array<double, 4>{0, 0, 0, 1}));
  EXPECT_NEAR(imu.measured_acceleration[2], 1.0, 1e-12);

  // Rolled 90 degrees about x: roll reads 90, gravity moves to the sensor's y axis.
  const double h = std::sqrt(0.5);
  source->set_state({h, 0, 0, h}, {1, 2, 3});
  ASSERT_EQ(imu.upload(), FunctionResult::SUCCESS);
  EXPECT_NEAR(imu.measured_angle[0], 90.0, 1e-9);
  EXPECT_NEAR(imu.measured_angle[1], 0.0, 1e-9);
  EXPECT_NEAR(imu.measured_acceleration[0], 0.0, 1e-12);
  EXPECT_NEAR(imu.measured_acceleration[1], 1.0, 1e-12);
  EXPECT_NEAR(imu.measured_acceleration[2], 0.0, 1e-12);
  EXPECT_EQ(imu.measured_angular_velocity, (std::array<double, 3>{1, 2, 3}));

  // Yawed 90 degrees about z (unnormalised input is normalised).
  source->set_state({0, 0, 2, 2}, {0, 0, 0});
  imu.upload();
  EXPECT_NEAR(imu.measured_angle[2], 90.0, 1e-9);
  EXPECT_NEAR(imu.measured_quat[2], h, 1e-12);
}

TEST(SensorUSBIMUHipnuc, WithoutAReadingUploadFailsAndKeepsTheLastValues) {
  auto source = SimulatedImuSource::for_device("sim_test_silent");
  source->set_state({0, 0, 0, 1}, {4, 5, 6});
  SensorUSBIMUHipnuc imu("sim_test_silent");
  imu.upload();
  source->set_available(false);
  EXPECT_EQ(imu.upload(), FunctionResult::FAIL);
  EXPECT_EQ(imu.measured_angular_velocity, (std::array<double, 3>{4, 5, 6}));
  source->set_available(true);
  EXPECT_EQ(imu.upload(), FunctionResult::SUCCESS);

  // A real device name with no driver installed has no source.
  SensorUSBIMUHipnuc absent("ttyUSB_nonexistent");
  EXPECT_FALSE(absent.has_source());
  EXPECT_EQ(absent.upload(), FunctionResult::FAIL);
}

TEST(SensorUSBIMUHipnuc, RegisteredFactoryOpensRealDevices) {
  struct Fixed : ImuSource {
    std::optional<ImuReading> read() override {
      ImuReading r;
      r.angle = {1, 2, 3};
      return r;
    }
  };
  SensorUSBIMUHipnuc::set_source_factory([](const std::string& usb) -> std::shared_ptr<ImuSource> {
    return usb == "ttyUSB9" ? std::make_shared<Fixed>() : nullptr;
  });
  SensorUSBIMUHipnuc imu("ttyUSB9");
  SensorUSBIMUHipnuc::set_source_factory(nullptr);
  ASSERT_EQ(imu.upload(), FunctionResult::SUCCESS);
  EXPECT_EQ(imu.measured_angle, (std::array<double, 3>{1, 2, 3}));
}

}  // namespace
}  // namespace velmora_core
