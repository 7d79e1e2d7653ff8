/*
 * Converts Euler angles to a quaternion in closed form and, independently of that, logs one
 * integer run of the header's mounting remap.
 */
#include "velmora_qvx/tools/imu_compatible.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "velmora_qvx/tools/zd_tool_logger.hpp"

namespace velmora_qvx::tools {

std::array<double, 4> euler_angle_ypr_to_quat(const std::array<double, 3>& euler_angle_rpy) {
  constexpr double kDegToRad = std::numbers::pi / 180.0;
  // Quaternions use half angles. The input order is roll, pitch, yaw: {0, 0, 90} gives h = 45
  // degrees and the result [0, 0, 0.7071, 0.7071].
  const double r = euler_angle_rpy[0] * kDegToRad / 2.0;
  const double p = euler_angle_rpy[1] * kDegToRad / 2.0;
  const double h = euler_angle_rpy[2] * kDegToRad / 2.0;
  const double cr = std::cos(r), sr = std::sin(r);
  const double cp = std::cos(p), sp = std::sin(p);
  const double cy = std::cos(h), sy = std::sin(h);
  // q(yaw) * q(pitch) * q(roll), products taken left to right.
  return {sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
          cr * cp * cy + sr * sp * sy};
}

namespace {

template <class T, std::size_t N>
std::string array_text(const std::array<T, N>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

}  // namespace

void imu_compatible_demo() {
  // False selects the branch for a mounting that is not upright, where roll 150 becomes 180 - 150
  // = 30. With int elements the negated zeros print as 0; doubles would print -0.000000.
  const auto r =
      imu_installation_compatible<int>(false, {0, 0, 0, 1}, {150, 0, 0}, {0, 0, 0}, {0, 0, 0});
  Logger::instance().print_info("compatible_imu_quat = ", array_text(r.compatible_imu_quat));
  Logger::instance().print_info("compatible_imu_euler_angle = ",
                                array_text(r.compatible_imu_euler_angle));
  Logger::instance().print_info("compatible_imu_angular_velocity = ",
                                array_text(r.compatible_imu_angular_velocity));
  Logger::instance().print_info("compatible_imu_acceleration = ",
                                array_text(r.compatible_imu_acceleration));
}

}  // namespace velmora_qvx::tools
