#pragma once

// Straight-line moves of one end effector between two poses, sampled once per period: the
// position advances along the segment by a normalised motion plan over the segment's length, the
// orientation turns about one fixed axis along the shorter arc by the same fraction.
//
// Poses are 7 values [x, y, z, qx, qy, qz, qw]; an input quaternion need not be unit length.

#include <optional>
#include <vector>

#include <Eigen/Core>

#include "velmora_qvx/algorithm/qv1/robot_operation/motion_plan.hpp"

namespace velmora_qvx::algorithm::qv1::robot_operation {

using Pose7 = Eigen::Matrix<double, 7, 1>;

class CartesianTrajectoryGenerator {
 public:
  static constexpr double DEFAULT_MAX_VELOCITY = 5.0;
  static constexpr double DEFAULT_MAX_ACCELERATION = 10.0;
  static constexpr double DEFAULT_MAX_JERK = 50.0;
  // How far a plan value may lie outside [0, 1] by rounding and still be read as 0 or 1.
  static constexpr double kPlanValueTolerance = 1e-9;

  explicit CartesianTrajectoryGenerator(double dt = 0.005) : dt(dt) {}

  // The poses of the move, one per plan value, in time order; the list belongs to the caller.
  // Start and target positions that coincide exactly give an empty list, whatever the
  // orientations. Absent speeds are 0.0; an absent `dt` is the field `dt`. Plans with `max_jerk`
  // 0 are trapezoidal, else jerk-limited (which neither start at the start pose nor, in
  // general, reach the target pose: the first pose is one period in, the last at most one period
  // short). Throws std::invalid_argument for a pose of another size, a zero or non-finite
  // quaternion, or a plan value outside [0, 1] by more than kPlanValueTolerance (a trapezoid
  // starting above its speed limit starts its cruise behind the start); PlanTooLong past
  // `limits.max_samples` poses;
  // TrajectoryError when ruckig cannot make the jerk-limited plan with the limits.
  std::vector<Pose7> generate(const Eigen::VectorXd& start_pose, const Eigen::VectorXd& target_pose,
                              std::optional<double> start_velocity = std::nullopt,
                              std::optional<double> target_velocity = std::nullopt,
                              std::optional<double> dt = std::nullopt) const;

  // The module's quaternion interpolation (same result as the free function).
  static Eigen::Vector4d slerp(const Eigen::Vector4d& q1, const Eigen::Vector4d& q2, double t) {
    return robot_operation::slerp(q1, q2, t);
  }

  // Written freely between calls; a written value holds for every later call.
  double dt;
  double max_velocity = DEFAULT_MAX_VELOCITY;
  double max_acceleration = DEFAULT_MAX_ACCELERATION;
  double max_jerk = DEFAULT_MAX_JERK;  // 0 selects the trapezoidal plan
  PlanLimits limits;
};

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
