/*
 * Turns one list of poses per chain into a joint path by giving a single inverse-kinematics
 * context at most one new pose per chain and step, and keeping what each step returns. Lists may
 * differ in length: a chain that has run out gets no new target while the others go on. The
 * deadline applies throughout, the settle limit only once the lists are used up, and both failures
 * return the path gathered so far.
 */
#include "velmora_qvx/algorithm/qv1/robot_operation/cartesian_ik_path.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>

#include "velmora_qvx/sdk/kinematics/robot.hpp"

namespace velmora_qvx::algorithm::qv1::robot_operation {

CartesianIkPath follow_cartesian_trajectories(sdk::Robot& robot,
                                              const std::vector<std::string>& chain_names,
                                              std::vector<std::vector<Pose7>> trajectories,
                                              double dt, double convergence_threshold,
                                              const CartesianIkLimits& limits,
                                              const std::shared_ptr<sdk::SteadyClock>& clock,
                                              const OnTarget& on_target) {
  if (trajectories.size() != chain_names.size()) {
    throw std::invalid_argument("One list of poses is needed per chain.");
  }
  std::vector<std::deque<Pose7>> remaining;
  for (auto& poses : trajectories) remaining.emplace_back(poses.begin(), poses.end());
  const auto poses_left = [&] {
    return std::any_of(remaining.begin(), remaining.end(),
                       [](const auto& poses) { return !poses.empty(); });
  };

  CartesianIkPath result;
  // Taken before the context is built, so building it counts against the limit too.
  const auto deadline = clock->now() + limits.time_limit;
  auto context = robot.make_inverse_kinematics_context(chain_names, convergence_threshold);
  std::size_t settle_steps = 0;
  bool first = true;
  // `first` forces one step even when every list is empty. Lists of 3 and 5 poses take 5 steps,
  // then at most max_settle_steps more: 2005 with the default.
  while (first || !context.converged() || poses_left()) {
    if (!poses_left() && !first) {
      // Reached only after the loop condition has failed to see convergence, so converging on the
      // last allowed step still counts as Converged.
      if (settle_steps == limits.max_settle_steps) {
        result.outcome = CartesianIkPath::Outcome::NotConverged;
        return result;
      }
      ++settle_steps;
    }
    // Checked between steps only; a step already running is not interrupted.
    if (clock->now() > deadline) {
      result.outcome = CartesianIkPath::Outcome::TimeLimitReached;
      return result;
    }
    first = false;
    std::vector<std::optional<sdk::PoseTarget>> next_targets(chain_names.size());
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      if (!remaining[i].empty()) {
        next_targets[i] = sdk::PoseTarget::xyzquat(remaining[i].front());
        if (on_target) on_target(i, remaining[i].front());
        remaining[i].pop_front();
      }
    }
    // No other solve may change the shared task targets between these two calls.
    auto lock = robot.ik_lock();
    context.set_targets(next_targets);
    result.path.push_back(context.step(dt));
  }
  result.outcome = CartesianIkPath::Outcome::Converged;
  return result;
}

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
