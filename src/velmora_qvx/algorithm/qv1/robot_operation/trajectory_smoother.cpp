#include "velmora_qvx/algorithm/qv1/robot_operation/trajectory_smoother.hpp"

#include <string>

#include <fmt/format.h>

#include "velmora_qvx/sdk/core/logger.hpp"

namespace velmora_qvx::algorithm::qv1::robot_operation {

namespace ruckig = velmora_ffi::ruckig;

namespace {

std::vector<double> to_list(const Eigen::VectorXd& v) { return {v.data(), v.data() + v.size()}; }

Eigen::VectorXd to_array(const std::vector<double>& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// A numeric array as numpy prints it in short: "[0.1 0.2 0.3]".
std::string array_text(const Eigen::VectorXd& v) {
  std::string text = "[";
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    if (i > 0) text += ' ';
    text += fmt::format("{}", v[i]);
  }
  return text + "]";
}

}  // namespace

TrajectorySmoother::TrajectorySmoother(std::size_t dimension, double period)
    : dimension_(dimension),
      period_(period),
      ruckig_(dimension, period),
      input_(dimension),
      output_(dimension) {
  set_max_velocity(std::vector<double>(dimension, DEFAULT_MAX_VELOCITY));
  set_max_acceleration(std::vector<double>(dimension, DEFAULT_MAX_ACCELERATION));
  set_max_jerk(std::vector<double>(dimension, DEFAULT_MAX_JERK));
}

void TrajectorySmoother::set_target(const Eigen::VectorXd& target_positions,
                                    const Eigen::VectorXd& target_velocity,
                                    const Eigen::VectorXd& target_acceleration) {
  if (targets_.size() == kQueueCapacity) {
    targets_.pop_front();
  }
  targets_.emplace_back(target_positions, target_velocity, target_acceleration);
}

TrajectorySmoother::Step TrajectorySmoother::update(
    const std::optional<Eigen::VectorXd>& current_position,
    const std::optional<Eigen::VectorXd>& current_velocity) {
  if (!working_ && !targets_.empty()) {
    Target target = std::move(targets_.front());
    targets_.pop_front();
    const auto& [positions, velocities, accelerations] = target;
    input_.current_position = current_position ? to_list(*current_position) : output_.new_position;
    input_.current_velocity = current_velocity ? to_list(*current_velocity) : output_.new_velocity;
    // A new motion never inherits the acceleration of the last one.
    input_.current_acceleration.assign(static_cast<std::size_t>(positions.size()), 0.0);
    input_.target_position = to_list(positions);
    input_.target_velocity = to_list(velocities);
    input_.target_acceleration = to_list(accelerations);
    working_ = true;
    sdk::Logger::instance().debug("New target: " + array_text(positions));
  }
  ruckig::Result result;
  try {
    result = ruckig_.update(input_, output_);
  } catch (...) {
    working_ = false;
    throw;
  }
  if (result == ruckig::Result::ErrorSynchronizationCalculation && end_each_axis_alone()) {
    result = ruckig::Result::Finished;
  }
  if (is_error(result)) {
    // The output still holds the last planned motion's state, not one of this motion.
    working_ = false;
    throw TrajectoryError(result);
  }
  Step step{to_array(output_.new_position), to_array(output_.new_velocity)};
  if (result == ruckig::Result::Working) {
    working_ = true;
    output_.pass_to_input(input_);
  } else {
    working_ = false;
  }
  return step;
}

bool TrajectorySmoother::end_each_axis_alone() {
  // Synchronising several axes can fail on a motion so short that every axis alone ends within
  // this one step (distances of 1e-12 rad against measured velocities of 1e-10 rad/s: a plan to
  // where the arm already is). Then there is nothing to synchronise: each axis's own step, which
  // ends at its target state, is the motion's last.
  ruckig::OutputParameter ended(dimension_);
  for (std::size_t i = 0; i < dimension_; ++i) {
    ruckig::Ruckig one(1, period_);
    ruckig::InputParameter axis(1);
    axis.current_position = {input_.current_position.at(i)};
    axis.current_velocity = {input_.current_velocity.at(i)};
    axis.current_acceleration = {input_.current_acceleration.at(i)};
    axis.target_position = {input_.target_position.at(i)};
    axis.target_velocity = {input_.target_velocity.at(i)};
    axis.target_acceleration = {input_.target_acceleration.at(i)};
    axis.max_velocity = {input_.max_velocity.at(i)};
    axis.max_acceleration = {input_.max_acceleration.at(i)};
    axis.max_jerk = {input_.max_jerk.at(i)};
    ruckig::OutputParameter state(1);
    if (one.update(axis, state) != ruckig::Result::Finished) return false;
    ended.new_position[i] = state.new_position[0];
    ended.new_velocity[i] = state.new_velocity[0];
    ended.new_acceleration[i] = state.new_acceleration[0];
  }
  output_ = std::move(ended);
  return true;
}

std::optional<TrajectorySmoother::Step> TrajectorySmoother::Sequence::next() {
  if (smoother_->targets_.empty() && !smoother_->working_) {
    return std::nullopt;
  }
  return smoother_->update(position_, velocity_);
}

TrajectorySmoother::Sequence TrajectorySmoother::generate_all(
    const Eigen::VectorXd& current_position, const Eigen::VectorXd& current_velocity) {
  return Sequence(*this, current_position, current_velocity);
}

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
