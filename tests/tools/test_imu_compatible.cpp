/*
 * Checks the remapping of an inertial sensor's readings for its upright and non-upright mountings,
 * and the conversion of Euler angles to a quaternion. Quaternions are ordered x, y, z, w and
 * angles are in degrees, roll first. The tables pair inputs with results worked out by hand, and
 * the last test compares the demo's log lines with the same remapping.
 */
#include "velmora_qvx/tools/imu_compatible.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

#include <type_traits>

namespace velmora_qvx::tools {
namespace {

TEST(ImuInstallationCompatible, DefaultsAreTheIdentityReadingInIntegers) {
  const auto r = imu_installation_compatible();
  // Checked at compile time: without arguments the element type must be int, which comparing
  // values alone would not make explicit.
  static_assert(std::is_same_v<decltype(r.compatible_imu_quat), std::array<int, 4>>);
  // An identity input gives the identity only for the upright mounting, since the other one gives
  // -1, 0, 0, 0. The default is therefore upright.
  EXPECT_EQ(r.compatible_imu_quat, (std::array<int, 4>{0, 0, 0, 1}));
  EXPECT_EQ(r.compatible_imu_euler_angle, (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(r.compatible_imu_angular_velocity, (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(r.compatible_imu_acceleration, (std::array<int, 3>{0, 0, 0}));
}

// Each vector component must come from the right axis with the right sign: distinct inputs
// show a swapped or unnegated component at once.
TEST(ImuInstallationCompatible, RemapsEveryReadingForBothMountings) {
  struct Case {
    bool upright;
    std::array<double, 4> quat_out;
    std::array<double, 3> vector_out;  // for angular velocity and acceleration alike
  };
  const std::array<double, 4> quat{0.1, 0.2, 0.3, 0.9};
  const std::array<double, 3> vec{1, 2, 3};
  // Upright turns x, y, z, w into -y, x, z, w and a vector into -y, x, z. Non-upright gives -w,
  // -z, x, -y and -y, -x, -z; for instance w = 0.9 becomes the first component, -0.9.
  const Case cases[] = {
      {true, {-0.2, 0.1, 0.3, 0.9}, {-2, 1, 3}},
      {false, {-0.9, -0.3, 0.1, -0.2}, {-2, -1, -3}},
  };
  for (const auto& c : cases) {
    const auto r = imu_installation_compatible<double>(c.upright, quat, {10, 20, 30}, vec, vec);
    // Exact comparison of doubles works here because components are only moved and negated, never
    // rounded.
    EXPECT_EQ(r.compatible_imu_quat, c.quat_out) << c.upright;
    EXPECT_EQ(r.compatible_imu_angular_velocity, c.vector_out) << c.upright;
    EXPECT_EQ(r.compatible_imu_acceleration, c.vector_out) << c.upright;
    // Pitch and yaw pass unchanged in both mountings.
    EXPECT_EQ(r.compatible_imu_euler_angle[1], 20);
    EXPECT_EQ(r.compatible_imu_euler_angle[2], 30);
  }
}

TEST(ImuInstallationCompatible, RollOfEachMounting) {
  struct Case {
    bool upright;
    int roll_in, roll_out;
  };
  // Upright negates the roll. Non-upright mirrors it about 180: a positive roll gives 180 - roll,
  // so 150 becomes 30, and the rest give -180 - roll, so -150 becomes -30. Zero falls in the
  // second group and gives -180.
  const Case cases[] = {{true, 10, -10},  {true, -150, 150}, {false, 150, 30}, {false, -150, -30},
                        {false, 0, -180}, {false, 180, 0},   {false, -180, 0}, {false, 1, 179}};
  for (const auto& c : cases) {
    const auto r = imu_installation_compatible<int>(c.upright, {0, 0, 0, 1}, {c.roll_in, 0, 0});
    EXPECT_EQ(r.compatible_imu_euler_angle[0], c.roll_out)
        << (c.upright ? "upright " : "non-upright ") << c.roll_in;
  }
  // The demonstration reading of a non-upright sensor.
  const auto demo = imu_installation_compatible<int>(false, {0, 0, 0, 1}, {150, 0, 0});
  EXPECT_EQ(demo.compatible_imu_quat, (std::array<int, 4>{-1, 0, 0, 0}));
  EXPECT_EQ(demo.compatible_imu_euler_angle, (std::array<int, 3>{30, 0, 0}));
}

TEST(EulerAngleYprToQuat, KnownRotations) {
  struct Case {
    std::array<double, 3> rpy;
    std::array<double, 4> xyzw;
  };
  // Sine and cosine of 45 degrees, the half angle of a 90 degree turn, rounded to eight places.
  const double h = 0.70710678;
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 0, 1}},
      {{90, 0, 0}, {h, 0, 0, h}},
      {{0, 90, 0}, {0, h, 0, h}},
      {{0, 0, 90}, {0, 0, h, h}},
      {{10, 20, 30}, {0.038135, 0.189308, 0.239298, 0.951549}},
      {{180, 0, 0}, {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto q = euler_angle_ypr_to_quat(c.rpy);
    for (int i = 0; i < 4; ++i) {
      // The tolerance covers the rounded constants and the tiny remainder that the cosine of 90
      // degrees leaves in w for a roll of 180.
      EXPECT_NEAR(q[i], c.xyzw[i], 1e-6) << c.rpy[0] << " " << c.rpy[1] << " " << c.rpy[2];
    }
  }
}

TEST(ImuCompatibleDemo, LogsTheFourRemappedReadings) {
  // Must exist before the demo runs. The bare message pattern lets whole lines be compared without
  // a time or level in front.
  velmora_test::LogCapture log("INFO", "%v");
  imu_compatible_demo();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "compatible_imu_quat =  [-1, 0, 0, 0]",
                             "compatible_imu_euler_angle =  [30, 0, 0]",
                             "compatible_imu_angular_velocity =  [0, 0, 0]",
                             "compatible_imu_acceleration =  [0, 0, 0]",
                         }));
}

}  // namespace
}  // namespace velmora_qvx::tools
