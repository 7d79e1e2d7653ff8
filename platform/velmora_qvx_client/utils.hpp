#pragma once

#include <span>

#include <Eigen/Core>

namespace velmora_qvx_client::utils {

// The rigid transform of a pose [x, y, z, qx, qy, qz, qw] (position, then a scalar-last
// quaternion, normalised here): rotation in the upper-left 3x3 block, translation in the last
// column, last row 0, 0, 0, 1. Throws std::invalid_argument unless the pose has 7 finite
// values and a quaternion of non-zero length.
Eigen::Matrix4d xyzquat_to_se3(std::span<const double> pose);
Eigen::Matrix4d xyzquat_to_se3(const Eigen::VectorXd& pose);

}  // namespace velmora_qvx_client::utils

namespace velmora_qvx_client {
using utils::xyzquat_to_se3;
}  // namespace velmora_qvx_client
