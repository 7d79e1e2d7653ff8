#include "velmora_qvx/algorithm/qv1/robot_operation/cartesian_trajectory_generator.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>

namespace velmora_qvx::algorithm::qv1::robot_operation {

namespace {

Eigen::Quaterniond orientation_of(const Eigen::VectorXd& pose, const char* which) {
  if (pose.size() != 7) {
    throw std::invalid_argument(std::string("The ") + which + " pose has " +
                                std::to_string(pose.size()) + " values, not 7.");
  }
  // Eigen's constructor takes w first; the pose holds x, y, z, w.
  Eigen::Quaterniond q(pose[6], pose[3], pose[4], pose[5]);
  const double norm = q.norm();
  if (!(norm > 0.0) || !std::isfinite(norm)) {
    throw std::invalid_argument(std::string("The ") + which +
                                " pose's quaternion has no direction.");
  }
  q.coeffs() /= norm;
  return q;
}

// A plan value as an interpolation time in [0, 1]. A value a hair outside (a position divided by
// the length, up to rounding) is read as its end; anything further is an error rather than a
// silent extrapolation past the requested pose.
double interpolation_time(double lambda) {
  constexpr double tol = CartesianTrajectoryGenerator::kPlanValueTolerance;
  if (lambda >= -tol && lambda < 0.0) return 0.0;
  if (lambda > 1.0 && lambda <= 1.0 + tol) return 1.0;
  if (!(lambda >= 0.0 && lambda <= 1.0)) {
    throw std::invalid_argument(
        "Interpolation times must be within the range [0, 1], both inclusive.");
  }
  return lambda;
}

}  // namespace

std::vector<Pose7> CartesianTrajectoryGenerator::generate(const Eigen::VectorXd& start_pose,
                                                          const Eigen::VectorXd& target_pose,
                                                          std::optional<double> start_velocity,
                                                          std::optional<double> target_velocity,
                                                          std::optional<double> dt_arg) const {
  const double period = dt_arg.value_or(dt);
  const double v_start = start_velocity.value_or(0.0);
  const double v_end = target_velocity.value_or(0.0);
  const Eigen::Quaterniond r0 = orientation_of(start_pose, "start");
  const Eigen::Quaterniond r1 = orientation_of(target_pose, "target");
  const Eigen::Vector3d p0 = start_pose.head<3>();
  const Eigen::Vector3d d = target_pose.head<3>() - p0;
  const double length = d.norm();
  if (length == 0.0) {
    return {};
  }
  const std::vector<double> plan = make_motion_plan(length, v_start, v_end, max_velocity,
                                                    max_acceleration, max_jerk, period, limits);
  std::vector<Pose7> poses;
  poses.reserve(plan.size());
  for (const double lambda : plan) {
    const double t = interpolation_time(lambda);
    // Eigen's slerp turns along the shorter arc about the fixed axis of r0^-1 * r1.
    const Eigen::Quaterniond r = r0.slerp(t, r1).normalized();
    Pose7 pose;
    pose.head<3>() = p0 + lambda * d;
    pose.tail<4>() = r.coeffs();  // x, y, z, w
    poses.push_back(pose);
  }
  return poses;
}

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
