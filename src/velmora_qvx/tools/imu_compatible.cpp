#include "velmora_qvx/tools/imu_compatible.hpp"

#include <cmath>
#include <numbers>

namespace velmora_qvx::tools {

std::array<double, 4> euler_angle_ypr_to_quat(const std::array<double, 3>& euler_angle_rpy) {
  constexpr double kDegToRad = std::numbers::pi / 180.0;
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

}  // namespace velmora_qvx::tools
