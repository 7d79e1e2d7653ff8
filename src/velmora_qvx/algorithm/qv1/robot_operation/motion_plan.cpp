#include "velmora_qvx/algorithm/qv1/robot_operation/motion_plan.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace velmora_qvx::algorithm::qv1::robot_operation {

namespace ruckig = velmora_ffi::ruckig;

bool certainly_more_samples_than(double duration, double period, std::size_t max_samples) {
  // ruckig hands out a step while its time is short of the duration: about duration / period
  // steps, give or take one.
  return duration / period > static_cast<double>(max_samples) + 2.0;
}

Eigen::Vector4d slerp(const Eigen::Vector4d& q1, const Eigen::Vector4d& q2_in, double t) {
  Eigen::Vector4d q2 = q2_in;
  double dot_product = q1.dot(q2);
  if (dot_product < 0.0) {
    q2 = -q2;
    dot_product = -dot_product;
  }
  dot_product = std::clamp(dot_product, -1.0, 1.0);
  const double theta_0 = std::acos(dot_product);
  const double sin_theta_0 = std::sin(theta_0);
  if (sin_theta_0 < 1e-6) {
    return (1.0 - t) * q1 + t * q2;
  }
  const double theta = theta_0 * t;
  const double sin_theta = std::sin(theta);
  const double s0 = std::cos(theta) - dot_product * sin_theta / sin_theta_0;
  const double s1 = sin_theta / sin_theta_0;
  return s0 * q1 + s1 * q2;
}

//---- TrajectorySequence ------------------------------------------------------------------------

TrajectorySequence::TrajectorySequence(
    std::vector<double> start_positions, std::vector<double> start_velocity,
    std::vector<double> start_acceleration, std::vector<double> target_positions,
    std::vector<double> target_velocity, std::vector<double> target_acceleration,
    std::vector<double> max_velocity, std::vector<double> max_acceleration,
    std::vector<double> max_jerk, double period)
    : start_positions_(std::move(start_positions)),
      start_velocity_(std::move(start_velocity)),
      start_acceleration_(std::move(start_acceleration)),
      target_positions_(std::move(target_positions)),
      target_velocity_(std::move(target_velocity)),
      target_acceleration_(std::move(target_acceleration)),
      max_velocity_(std::move(max_velocity)),
      max_acceleration_(std::move(max_acceleration)),
      max_jerk_(std::move(max_jerk)),
      period_(period) {}

void TrajectorySequence::start() {
  const std::size_t n = start_positions_.size();
  for (const auto* list :
       {&start_velocity_, &start_acceleration_, &target_positions_, &target_velocity_,
        &target_acceleration_, &max_velocity_, &max_acceleration_, &max_jerk_}) {
    if (list->size() != n) {
      state_ = State::Ended;
      throw std::invalid_argument("All input lists must have the same length.");
    }
  }
  if (n == 0) {
    state_ = State::Ended;
    result_ = ruckig::Result::Finished;
    return;
  }
  ruckig::InputParameter input(n);
  input.current_position = start_positions_;
  input.current_velocity = start_velocity_;
  input.current_acceleration = start_acceleration_;
  input.target_position = target_positions_;
  input.target_velocity = target_velocity_;
  input.target_acceleration = target_acceleration_;
  input.max_velocity = max_velocity_;
  input.max_acceleration = max_acceleration_;
  input.max_jerk = max_jerk_;
  try {
    ruckig_.emplace(n, period_);
  } catch (...) {
    state_ = State::Ended;
    throw;
  }
  input_.emplace(std::move(input));
  output_.emplace(n);
  state_ = State::Running;
}

std::optional<TrajectorySample> TrajectorySequence::next() {
  if (state_ == State::NotStarted) {
    start();
  }
  if (state_ != State::Running) {
    return std::nullopt;
  }
  if (handed_out_) {
    output_->pass_to_input(*input_);
    handed_out_ = false;
  }
  ruckig::Result result;
  try {
    result = ruckig_->update(*input_, *output_);
  } catch (...) {
    state_ = State::Ended;
    throw;
  }
  duration_ = output_->duration;
  if (result != ruckig::Result::Working) {
    // The finishing step (or an error result) ends the run; its state is not a sample.
    state_ = State::Ended;
    result_ = result;
    input_.reset();
    output_.reset();
    ruckig_.reset();
    return std::nullopt;
  }
  handed_out_ = true;
  return TrajectorySample{output_->new_position, output_->new_velocity};
}

TrajectorySequence generate_trajectory(
    std::vector<double> start_positions, std::vector<double> start_velocity,
    std::vector<double> start_acceleration, std::vector<double> target_positions,
    std::vector<double> target_velocity, std::vector<double> target_acceleration,
    std::vector<double> max_velocity, std::vector<double> max_acceleration,
    std::vector<double> max_jerk, double period) {
  return TrajectorySequence(
      std::move(start_positions), std::move(start_velocity), std::move(start_acceleration),
      std::move(target_positions), std::move(target_velocity), std::move(target_acceleration),
      std::move(max_velocity), std::move(max_acceleration), std::move(max_jerk), period);
}

//---- TrapezoidalMotionPlan ---------------------------------------------------------------------

namespace {

// Python's float division raises on a zero divisor where C++ would give an infinity.
double divide(double numerator, double denominator) {
  if (denominator == 0.0) {
    throw std::domain_error("float division by zero");
  }
  return numerator / denominator;
}

// Ceiling of the quotient, with no tolerance: 0.07 / 0.01 = 7.000000000000001 gives 8.
long long sample_count(double duration, double period) {
  const double quotient = std::ceil(divide(duration, period));
  // Beyond 1e15 samples a count is no longer a usable plan (and would overflow the integer).
  if (!std::isfinite(quotient) || std::abs(quotient) > 1e15) {
    throw std::invalid_argument("A phase of the motion plan has no usable number of samples.");
  }
  return static_cast<long long>(quotient);
}

}  // namespace

TrapezoidalMotionPlan::TrapezoidalMotionPlan(double arc_length, double v_start, double v_end,
                                             double v_max, double a_max, double period)
    : arc_length_(arc_length),
      v_start_(v_start),
      v_end_(v_end),
      v_max_(v_max),
      a_max_(a_max),
      period_(period) {}

void TrapezoidalMotionPlan::set_up() {
  set_up_ = true;
  double t_acc = divide(v_max_ - v_start_, a_max_);
  double s_acc = v_start_ * t_acc + 0.5 * a_max_ * t_acc * t_acc;
  double t_dcc = divide(v_max_ - v_end_, a_max_);
  const double s_dcc = v_max_ * t_dcc - 0.5 * a_max_ * t_dcc * t_dcc;
  double v_cruise = v_max_;
  double t_constant = 0.0;
  if (arc_length_ == 0.0) {
    // Nothing to travel, and every value would divide by the length.
    phase_ = Phase::Done;
    return;
  }
  if (arc_length_ < s_acc + s_dcc) {
    // Too short to reach v_max: accelerate to the speed at which the two ramps meet exactly at
    // arc_length, then decelerate from it, with no cruise.
    v_cruise = std::sqrt(a_max_ * arc_length_ + 0.5 * (v_start_ * v_start_ + v_end_ * v_end_));
    t_acc = divide(v_cruise - v_start_, a_max_);
    s_acc = v_start_ * t_acc + 0.5 * a_max_ * t_acc * t_acc;
    t_dcc = divide(v_cruise - v_end_, a_max_);
  } else {
    t_constant = divide(arc_length_ - s_acc - s_dcc, v_max_);
  }
  n_acc_ = sample_count(t_acc, period_);
  n_constant_ = sample_count(t_constant, period_);
  n_dcc_ = sample_count(t_dcc, period_);
  s_acc_ = s_acc;
  t_constant_ = t_constant;
  v_cruise_ = v_cruise;
}

std::optional<double> TrapezoidalMotionPlan::next() {
  if (!set_up_) {
    set_up();
  }
  // Rounding in the phase formulas can put a value an ulp past the end; the distance travelled
  // never passes the path's length.
  const auto fraction = [&](double distance) { return std::min(distance / arc_length_, 1.0); };
  while (true) {
    switch (phase_) {
      case Phase::Acceleration:
        if (i_ < n_acc_) {
          const double t = static_cast<double>(i_++) * period_;
          return fraction(v_start_ * t + 0.5 * a_max_ * t * t);
        }
        phase_ = Phase::Cruise;
        i_ = 0;
        break;
      case Phase::Cruise:
        if (i_ < n_constant_) {
          const double t = static_cast<double>(i_++) * period_;
          return fraction(s_acc_ + v_cruise_ * t);
        }
        phase_ = Phase::Deceleration;
        i_ = 0;
        break;
      case Phase::Deceleration:
        if (i_ < n_dcc_) {
          const double t = static_cast<double>(i_++) * period_;
          return fraction(s_acc_ + v_cruise_ * t_constant_ + v_cruise_ * t - 0.5 * a_max_ * t * t);
        }
        if (i_ == n_dcc_) {
          // The closing sample is the end of the deceleration, where the move has travelled the
          // whole path: its grid time (up to a period later) would take the deceleration formula
          // past its peak, where it runs backwards or, ending at speed, past the end.
          ++i_;
          return 1.0;
        }
        phase_ = Phase::Done;
        break;
      case Phase::Done:
        return std::nullopt;
    }
  }
}

TrapezoidalMotionPlan trapezoidal_motion_plan(double arc_length, double v_start, double v_end,
                                              double v_max, double a_max, double period) {
  return TrapezoidalMotionPlan(arc_length, v_start, v_end, v_max, a_max, period);
}

//---- SCurveMotionPlan --------------------------------------------------------------------------

SCurveMotionPlan::SCurveMotionPlan(double arc_length, double v_start, double v_end, double v_max,
                                   double a_max, double j_max, double period)
    : arc_length_(arc_length),
      trajectory_({0.0}, {v_start}, {0.0}, {arc_length}, {v_end}, {0.0}, {v_max}, {a_max}, {j_max},
                  period) {}

std::optional<std::pair<double, double>> SCurveMotionPlan::next() {
  auto sample = trajectory_.next();
  if (!sample) {
    // A run cut short by an error result is no plan of this move: its values stop short of 1
    // (with no value at all when the first step fails).
    if (is_error(trajectory_.result())) throw TrajectoryError(trajectory_.result());
    return std::nullopt;
  }
  return std::pair{sample->positions[0] / arc_length_, sample->velocities[0]};
}

SCurveMotionPlan s_curve_motion_plan(double arc_length, double v_start, double v_end, double v_max,
                                     double a_max, double j_max, double period) {
  return SCurveMotionPlan(arc_length, v_start, v_end, v_max, a_max, j_max, period);
}

std::pair<std::vector<double>, std::vector<double>> collect_s_curve_motion_plan(
    double arc_length, double v_start, double v_end, double v_max, double a_max, double j_max,
    double period, const PlanLimits& limits) {
  auto plan = s_curve_motion_plan(arc_length, v_start, v_end, v_max, a_max, j_max, period);
  std::pair<std::vector<double>, std::vector<double>> lists;
  auto& [positions, velocities] = lists;
  while (const auto value = plan.next()) {
    if (positions.size() == limits.max_samples ||
        (positions.empty() &&
         certainly_more_samples_than(plan.duration(), period, limits.max_samples))) {
      throw PlanTooLong("A plan holds more than " + std::to_string(limits.max_samples) +
                        " samples.");
    }
    positions.push_back(value->first);
    velocities.push_back(value->second);
  }
  return lists;
}

std::vector<double> make_motion_plan(double arc_length, double v_start, double v_end, double v_max,
                                     double a_max, double j_max, double period,
                                     const PlanLimits& limits) {
  if (j_max == 0) {
    auto plan = trapezoidal_motion_plan(arc_length, v_start, v_end, v_max, a_max, period);
    return collect(plan, limits.max_samples);
  }
  return collect_s_curve_motion_plan(arc_length, v_start, v_end, v_max, a_max, j_max, period,
                                     limits)
      .first;
}

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
