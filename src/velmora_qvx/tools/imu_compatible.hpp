// Remap of an inertial sensor's readings from its mounting to the robot frame, and Euler angles
// (roll, pitch, yaw in degrees; rotation sequence yaw, then pitch, then roll) to a quaternion.
// Quaternions are [x, y, z, w]; no unit is converted. The remap keeps the element type of its
// inputs, so integer readings give integer results.
#pragma once

#include <array>

namespace velmora_qvx::tools {

template <class T>
struct CompatibleImu {
  std::array<T, 4> compatible_imu_quat;
  std::array<T, 3> compatible_imu_euler_angle;
  std::array<T, 3> compatible_imu_angular_velocity;
  std::array<T, 3> compatible_imu_acceleration;
};

// Upright mounting: a quarter turn about the vertical axis. Any other mounting: a half turn
// about the horizontal axis midway between +x and -y, with roll folded back into (-180, 180].
template <class T = int>
CompatibleImu<T> imu_installation_compatible(bool installation_upright = true,
                                             const std::array<T, 4>& imu_quat = {0, 0, 0, 1},
                                             const std::array<T, 3>& imu_euler_angle = {0, 0, 0},
                                             const std::array<T, 3>& imu_angular_velocity = {0, 0,
                                                                                             0},
                                             const std::array<T, 3>& imu_acceleration = {0, 0, 0}) {
  const auto& q = imu_quat;
  const auto& e = imu_euler_angle;
  const auto& w = imu_angular_velocity;
  const auto& a = imu_acceleration;
  if (installation_upright) {
    return {
        {-q[1], q[0], q[2], q[3]}, {-e[0], e[1], e[2]}, {-w[1], w[0], w[2]}, {-a[1], a[0], a[2]}};
  }
  const T roll = e[0] > 0 ? T(180) - e[0] : T(-180) - e[0];
  return {{-q[3], -q[2], q[0], -q[1]},
          {roll, e[1], e[2]},
          {-w[1], -w[0], -w[2]},
          {-a[1], -a[0], -a[2]}};
}

// [roll, pitch, yaw] in degrees -> [x, y, z, w].
std::array<double, 4> euler_angle_ypr_to_quat(const std::array<double, 3>& euler_angle_rpy);

// The demonstration: remaps the reading of a sensor mounted upside down (quaternion
// [0, 0, 0, 1], Euler angles [150, 0, 0], no rotation, no acceleration) and logs the four
// results, "compatible_imu_quat = " with [-1, 0, 0, 0] and so on.
void imu_compatible_demo();

}  // namespace velmora_qvx::tools
