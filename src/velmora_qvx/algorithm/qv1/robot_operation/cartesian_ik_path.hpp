#pragma once

// Straight-line Cartesian moves of several chains turned into one joint path: one pose of each
// chain's list per inverse-kinematics step, then further steps towards the last poses until the
// solve converges. The phase after the last pose is bounded in steps, and the whole path in
// time, so an unreachable pose ends the path as a failure instead of stepping without end.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "velmora_qvx/algorithm/qv1/robot_operation/cartesian_trajectory_generator.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace velmora_qvx::sdk {
class Robot;
}

namespace velmora_qvx::algorithm::qv1::robot_operation {

struct CartesianIkLimits {
  // Steps allowed after the last pose has been used (10 s of motion at 0.005 s).
  std::size_t max_settle_steps = 2000;
  // Time the whole path may take to compute.
  std::chrono::nanoseconds time_limit = std::chrono::seconds(30);
};

struct CartesianIkPath {
  enum class Outcome {
    Converged,         // every pose used and the last step's error below the threshold
    NotConverged,      // the settle steps ran out first
    TimeLimitReached,  // the time limit ran out first
  };
  Outcome outcome = Outcome::NotConverged;
  // Full joint vectors of the robot (its configured joint order, radians), one per step; also
  // on a failure, for the caller to inspect. A failed path must not be reported as a success.
  std::vector<Eigen::VectorXd> path;

  bool converged() const { return outcome == Outcome::Converged; }
};

// Steps an inverse-kinematics context of `robot` over `chain_names` (one list of poses per
// chain, in the same order; an empty list leaves that chain's target as it was) with time step
// `dt`. At least one step is taken. `on_target`, when given, is called with the chain's index
// and its pose each time a pose becomes a chain's target, before the step that uses it and
// outside the model's locks. Errors of the kinematic model and of `on_target` pass to the
// caller.
using OnTarget = std::function<void(std::size_t chain, const Pose7& pose)>;
CartesianIkPath follow_cartesian_trajectories(
    sdk::Robot& robot, const std::vector<std::string>& chain_names,
    std::vector<std::vector<Pose7>> trajectories, double dt, double convergence_threshold = 1e-5,
    const CartesianIkLimits& limits = {},
    const std::shared_ptr<sdk::SteadyClock>& clock = sdk::monotonic_clock(),
    const OnTarget& on_target = {});

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
