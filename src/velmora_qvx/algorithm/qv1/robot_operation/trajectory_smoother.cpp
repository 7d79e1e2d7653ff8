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
