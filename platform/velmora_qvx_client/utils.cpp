/*
 * Turns a seven-value pose into a 4x4 homogeneous matrix; the vector overload only views its
 * storage as a span, so both overloads share one set of checks.
 */
#include "velmora_qvx_client/utils.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>

namespace velmora_qvx_client::utils {

Eigen::Matrix4d xyzquat_to_se3(std::span<const double> pose) {
  if (pose.size() != 7) {
    throw std::invalid_argument("A pose has 7 values [x, y, z, qx, qy, qz, qw], not " +
                                std::to_string(pose.size()));
  }
  for (const double v : pose) {
    if (!std::isfinite(v)) throw std::invalid_argument("A pose holds a value that is not finite");
  }
  // Eigen's constructor takes w first; the pose carries it last.
  Eigen::Quaterniond q(pose[6], pose[3], pose[4], pose[5]);
  const double norm = q.norm();
  if (!(norm > 0.0)) throw std::invalid_argument("A pose's quaternion has zero length");
  // toRotationMatrix assumes a unit quaternion, so the scale is removed first: x, y, z, w of 0, 0,
  // 0, 2 becomes 0, 0, 0, 1, the identity rotation.
  q.coeffs() /= norm;
  Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
  transform.topLeftCorner<3, 3>() = q.toRotationMatrix();
  transform.topRightCorner<3, 1>() = Eigen::Vector3d(pose[0], pose[1], pose[2]);
  return transform;
}

Eigen::Matrix4d xyzquat_to_se3(const Eigen::VectorXd& pose) {
  return xyzquat_to_se3(
      std::span<const double>(pose.data(), static_cast<std::size_t>(pose.size())));
}

}  // namespace velmora_qvx_client::utils
