/*
 * Tries limits out on small made-up moves, discards the plans and reports a failure as an
 * exception. Joint limits go straight to ruckig with all axes in one move, while line limits go
 * through the generator's own generate, so the kind of plan its jerk limit selects is the one
 * tried. Both checks run a short move and then a long one, and stop at the first failure.
 */
#include "velmora_qvx/algorithm/qv1/robot_operation/limit_probe.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "velmora_ffi/ruckig.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/motion_plan.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/trajectory_error.hpp"

namespace velmora_qvx::algorithm::qv1::robot_operation {

namespace ruckig = velmora_ffi::ruckig;

namespace {

// The first step of a rest-to-rest move from 0 to `distances`: where ruckig computes the whole
// trajectory, and so where it fails if it does.
void probe(double period, const std::vector<double>& distances,
           const std::vector<double>& max_velocity, const std::vector<double>& max_acceleration,
           const std::vector<double>& max_jerk) {
  const std::size_t n = distances.size();
  ruckig::Ruckig generator(n, period);
  ruckig::InputParameter input(n);
  input.current_position.assign(n, 0.0);
  input.current_velocity.assign(n, 0.0);
  input.current_acceleration.assign(n, 0.0);
  input.target_position = distances;
  input.target_velocity.assign(n, 0.0);
  input.target_acceleration.assign(n, 0.0);
  input.max_velocity = max_velocity;
  input.max_acceleration = max_acceleration;
  input.max_jerk = max_jerk;
  ruckig::OutputParameter output(n);
  // Any result that is not an error passes, including a move that finishes within this step.
  if (const auto result = generator.update(input, output); is_error(result)) {
    throw TrajectoryError(result, "the trajectory generator cannot plan with these limits");
  }
}

}  // namespace

void check_joint_limits(double period, const std::vector<double>& max_velocity,
                        const std::vector<double>& max_acceleration,
                        const std::vector<double>& max_jerk) {
  const std::size_t n = max_velocity.size();
  if (n == 0) return;
  for (const double scale : {1e-3, 1.0}) {
    // Alternating directions, every axis its own distance: the axes must be synchronised.
    std::vector<double> distances(n);
    // Three axes at scale 1 get 0.1, -0.2 and 0.3; at scale 1e-3, a thousandth of each.
    for (std::size_t i = 0; i < n; ++i) {
      distances[i] = scale * 0.1 * static_cast<double>(i + 1) * (i % 2 == 0 ? 1.0 : -1.0);
    }
    probe(period, distances, max_velocity, max_acceleration, max_jerk);
  }
}

void check_line_limits(const CartesianTrajectoryGenerator& generator, double period) {
  CartesianTrajectoryGenerator probe_generator = generator;
  // Set on the copy, so the caller's generator keeps its own limit; a smaller one stays in force.
  // At a period of 0.005 s the cap covers 100 s of motion.
  probe_generator.limits.max_samples = std::min<std::size_t>(generator.limits.max_samples, 20'000);
  for (const double length_m : {1e-3, 1.0}) {
    Pose7 start = Pose7::Zero(), end = Pose7::Zero();
    // Index 6 is qw. With all four components zero, generate would reject the pose before planning
    // anything.
    start[6] = end[6] = 1.0;  // no turn
    end[0] = length_m;
    // PlanTooLong is swallowed and the loop moves on to the next length.
    try {
      (void)probe_generator.generate(start, end, std::nullopt, std::nullopt, period);
    } catch (const PlanTooLong&) {
    } catch (const TrajectoryError& e) {
      // Keeps the result but takes the joint check's wording, so both checks report alike.
      throw TrajectoryError(e.result(), "the trajectory generator cannot plan with these limits");
    } catch (const std::exception& e) {
      // With jerk and acceleration limits both 0, for example, the trapezoid's division throws
      // std::domain_error, and its text becomes the reason given here.
      throw std::invalid_argument(
          std::string("the straight-line planner cannot plan with these limits (") + e.what() +
          ")");
    }
  }
}

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
