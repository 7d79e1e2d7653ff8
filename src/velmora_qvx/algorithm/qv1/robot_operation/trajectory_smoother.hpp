#pragma once

// Online smoothing of a stream of targets over several axes: a bounded queue of targets followed
// one after another by one ruckig generator, one control period per step. Knows nothing of
// robots or units; the robot server keeps one per arm (7 axes, 0.005 s).
//
// Not thread-safe: a smoother and a generate_all() sequence over it are used by one thread at a
// time. Planning runs off the control tick: every step copies the generator's vectors.

#include <cstddef>
#include <deque>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "velmora_ffi/ruckig.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/trajectory_error.hpp"

namespace velmora_qvx::algorithm::qv1::robot_operation {

class TrajectorySmoother {
 public:
  static constexpr double DEFAULT_MAX_VELOCITY = 5.0;
  static constexpr double DEFAULT_MAX_ACCELERATION = 10.0;
  static constexpr double DEFAULT_MAX_JERK = 50.0;
  // Pending targets kept; adding one more drops the oldest pending one.
  static constexpr std::size_t kQueueCapacity = 10;

  // (target positions, target velocities, target accelerations), as given to set_target.
  using Target = std::tuple<Eigen::VectorXd, Eigen::VectorXd, Eigen::VectorXd>;
  // (positions, velocities) of one step.
  using Step = std::pair<Eigen::VectorXd, Eigen::VectorXd>;

  // `dimension` axes; `period` is the cycle time in seconds (ruckig rejects one that is not
  // positive with velmora_ffi::ruckig::RuckigError).
  TrajectorySmoother(std::size_t dimension, double period);

  // Queues a target; never starts or interrupts a motion by itself.
  void set_target(const Eigen::VectorXd& target_positions, const Eigen::VectorXd& target_velocity,
                  const Eigen::VectorXd& target_acceleration);

  // One step. When idle with a queued target, first takes the oldest one: the motion starts at
  // the given position and velocity (absent: where the last step ended) with zero acceleration,
  // and "New target: <positions>" is logged at debug level. Then steps the generator once, also
  // when idle with nothing queued. The end of a motion makes the smoother idle; that step's state
  // (the target state) is still returned; a motion so short that every axis alone ends within
  // the step ends there too, also when ruckig cannot synchronise the axes over it. An error result
  // (no trajectory within the limits, for one) makes it idle too and throws TrajectoryError: the
  // state of that step is none of this motion's. Vectors of a length other than `dimension` throw
  // std::invalid_argument from the generator.
  Step update(const std::optional<Eigen::VectorXd>& current_position = std::nullopt,
              const std::optional<Eigen::VectorXd>& current_velocity = std::nullopt);

  // Lazy run of every queued motion to its end, each starting from the given state. A motion the
  // generator cannot plan ends the run with TrajectoryError from next(): its target is dropped,
  // later ones stay queued. Holds a reference to the smoother, which must outlive it.
  class Sequence {
   public:
    // The next step, or std::nullopt once the queue is empty and no motion is in progress.
    std::optional<Step> next();

   private:
    friend class TrajectorySmoother;
    Sequence(TrajectorySmoother& smoother, Eigen::VectorXd position, Eigen::VectorXd velocity)
        : smoother_(&smoother), position_(std::move(position)), velocity_(std::move(velocity)) {}
    TrajectorySmoother* smoother_;
    Eigen::VectorXd position_, velocity_;
  };
  Sequence generate_all(const Eigen::VectorXd& current_position,
                        const Eigen::VectorXd& current_velocity);

  bool working() const { return working_; }
  const std::deque<Target>& targets() const { return targets_; }
  std::size_t dimension() const { return dimension_; }
  double period() const { return period_; }

  //---- pass-through accessors of the generator's input: one value per axis ----
  const std::vector<double>& current_position() const { return input_.current_position; }
  void set_current_position(std::vector<double> value) {
    input_.current_position = std::move(value);
  }
  const std::vector<double>& current_velocity() const { return input_.current_velocity; }
  void set_current_velocity(std::vector<double> value) {
    input_.current_velocity = std::move(value);
  }
  const std::vector<double>& current_acceleration() const { return input_.current_acceleration; }
  void set_current_acceleration(std::vector<double> value) {
    input_.current_acceleration = std::move(value);
  }
  const std::vector<double>& target_position() const { return input_.target_position; }
  void set_target_position(std::vector<double> value) { input_.target_position = std::move(value); }
  const std::vector<double>& target_velocity() const { return input_.target_velocity; }
  void set_target_velocity(std::vector<double> value) { input_.target_velocity = std::move(value); }
  const std::vector<double>& target_acceleration() const { return input_.target_acceleration; }
  void set_target_acceleration(std::vector<double> value) {
    input_.target_acceleration = std::move(value);
  }
  // Limits stay in force for every later motion until written again.
  const std::vector<double>& max_velocity() const { return input_.max_velocity; }
  void set_max_velocity(std::vector<double> value) { input_.max_velocity = std::move(value); }
  const std::vector<double>& max_acceleration() const { return input_.max_acceleration; }
  void set_max_acceleration(std::vector<double> value) {
    input_.max_acceleration = std::move(value);
  }
  const std::vector<double>& max_jerk() const { return input_.max_jerk; }
  void set_max_jerk(std::vector<double> value) { input_.max_jerk = std::move(value); }

 private:
  void take_target();
  // Whether every axis of the input alone ends within one step; if so, the output becomes the
  // state each reaches then.
  bool end_each_axis_alone();

  std::size_t dimension_;
  double period_;
  bool working_ = false;
  std::deque<Target> targets_;
  velmora_ffi::ruckig::Ruckig ruckig_;
  velmora_ffi::ruckig::InputParameter input_;
  velmora_ffi::ruckig::OutputParameter output_;
};

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
