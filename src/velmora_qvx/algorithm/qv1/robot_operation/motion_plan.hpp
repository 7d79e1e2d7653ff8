#pragma once

// Normalised motion plans and multi-axis jerk-limited trajectories.
//
// A normalised plan says how far a move along a path of known length has got at each control
// cycle: every value is the distance travelled divided by the path length, 0 at the start and 1
// at the end, `period` seconds apart. Two profiles: a trapezoid sampled in closed form, and a
// jerk-limited profile stepped by ruckig on one axis.
//
// The lazy sequences compute nothing when made: each next() computes one value, and returns
// std::nullopt once the sequence has ended. A caller may stop reading at any point.
//
// Everything here runs on the caller's thread for planning; ruckig's binding copies its vectors
// on every step, so none of it belongs inside a control tick.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "velmora_ffi/ruckig.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/trajectory_error.hpp"

namespace velmora_qvx::algorithm::qv1::robot_operation {

//---- bounds on plans collected whole -----------------------------------------------------------

// A plan collected into a list that would grow past its bound: tiny limits or a tiny period from
// a caller would otherwise make a list of unbounded size (and take unbounded time to make).
class PlanTooLong : public std::length_error {
 public:
  using std::length_error::length_error;
};

// The most samples one collected plan may hold. The default is far above any real move (over
// an hour at 5 ms per sample) and still bounds the memory and time of a runaway request.
struct PlanLimits {
  std::size_t max_samples = 1'000'000;
};

// Whether a jerk-limited run of `duration` seconds, one sample every `period`, certainly holds
// more than `max_samples` samples. ruckig knows the duration from the first step on, so a run
// far past its bound is refused then instead of being stepped up to it (a million steps, over a
// second of a service's time); one within two samples of the bound is counted step by step.
bool certainly_more_samples_than(double duration, double period, std::size_t max_samples);

//---- quaternion interpolation ------------------------------------------------------------------

// Spherical linear interpolation from `q1` (t = 0) to `q2` (t = 1) of quaternions given in the
// same component order. Takes the shorter arc (q2 is negated when the dot product is negative);
// near-identical inputs (sine of the angle below 1e-6) are blended linearly. `t` is not clamped,
// and the result is not renormalised.
Eigen::Vector4d slerp(const Eigen::Vector4d& q1, const Eigen::Vector4d& q2, double t);

//---- multi-axis jerk-limited trajectories ------------------------------------------------------

// The state of a planned motion at one sample: a position and a velocity per axis.
struct TrajectorySample {
  std::vector<double> positions;
  std::vector<double> velocities;
};

// One run of ruckig from a start state to a target state under per-axis limits, one sample per
// control cycle. The first sample is the state one period after the start; the cycle on which
// ruckig reports the end (or an error result) is not handed out, so the target state itself never
// is. An error result ends the sequence as quietly as the end does; result() tells them apart.
// The lengths are checked on the first next(): std::invalid_argument "All input lists must
// have the same length.". A period ruckig rejects throws velmora_ffi::ruckig::RuckigError there.
// With no axis at all the sequence is empty.
class TrajectorySequence {
 public:
  TrajectorySequence(std::vector<double> start_positions, std::vector<double> start_velocity,
                     std::vector<double> start_acceleration, std::vector<double> target_positions,
                     std::vector<double> target_velocity, std::vector<double> target_acceleration,
                     std::vector<double> max_velocity, std::vector<double> max_acceleration,
                     std::vector<double> max_jerk, double period);

  std::optional<TrajectorySample> next();
  // Seconds the whole run takes, known once next() has handed out the first sample (0 before).
  double duration() const { return duration_; }
  // How the run ended: Finished, or the error result of the step that ended it; Working until
  // then.
  velmora_ffi::ruckig::Result result() const { return result_; }

 private:
  void start();

  std::vector<double> start_positions_, start_velocity_, start_acceleration_;
  std::vector<double> target_positions_, target_velocity_, target_acceleration_;
  std::vector<double> max_velocity_, max_acceleration_, max_jerk_;
  double period_;
  double duration_ = 0.0;
  velmora_ffi::ruckig::Result result_ = velmora_ffi::ruckig::Result::Working;

  enum class State { NotStarted, Running, Ended } state_ = State::NotStarted;
  bool handed_out_ = false;  // the last step's state was produced: pass it on before stepping
  std::optional<velmora_ffi::ruckig::InputParameter> input_;
  std::optional<velmora_ffi::ruckig::OutputParameter> output_;
  std::optional<velmora_ffi::ruckig::Ruckig> ruckig_;
};

TrajectorySequence generate_trajectory(
    std::vector<double> start_positions, std::vector<double> start_velocity,
    std::vector<double> start_acceleration, std::vector<double> target_positions,
    std::vector<double> target_velocity, std::vector<double> target_acceleration,
    std::vector<double> max_velocity, std::vector<double> max_acceleration,
    std::vector<double> max_jerk, double period);

//---- normalised plans --------------------------------------------------------------------------

// Trapezoidal profile: accelerate at `a_max` from `v_start` to `v_max`, cruise, decelerate at
// `a_max` to `v_end`. Each phase is sampled from its own start at t = i * period for the ceiling
// of its duration over the period, so samples across a phase boundary may be closer than a
// period; the deceleration adds a closing sample at its own end, exactly 1. With speeds from 0
// to `v_max` the values rise from 0 to that 1 and never pass it.
//
// A move too short to reach `v_max` accelerates to the peak speed at which acceleration and
// deceleration meet exactly at `arc_length` (v_peak^2 = a_max * L + (v_start^2 + v_end^2) / 2),
// has no cruise, and decelerates from that peak.
// A zero `arc_length` gives an empty plan. `a_max` or `period` of 0 throws std::domain_error
// "float division by zero" on the first next(); a phase count that is not finite throws
// std::invalid_argument.
class TrapezoidalMotionPlan {
 public:
  TrapezoidalMotionPlan(double arc_length, double v_start, double v_end, double v_max, double a_max,
                        double period);

  std::optional<double> next();

 private:
  void set_up();

  double arc_length_, v_start_, v_end_, v_max_, a_max_, period_;
  bool set_up_ = false;
  double s_acc_ = 0, t_constant_ = 0, v_cruise_ = 0;
  long long n_acc_ = 0, n_constant_ = 0, n_dcc_ = 0;
  enum class Phase { Acceleration, Cruise, Deceleration, Done } phase_ = Phase::Acceleration;
  long long i_ = 0;
};

// Jerk-limited profile: ruckig on one axis from 0 at `v_start` to `arc_length` at `v_end`
// (accelerations 0 at both ends) under `v_max`, `a_max`, `j_max`. Yields (position divided by
// `arc_length`, velocity): the velocity is not normalised. The first pair is one period into
// the move, the last the step before ruckig reports the end, so in general a little below 1.
// Limits ruckig cannot plan the move with (a jerk limit of the largest double) throw
// TrajectoryError where the plan would end, instead of ending it short of the target.
class SCurveMotionPlan {
 public:
  SCurveMotionPlan(double arc_length, double v_start, double v_end, double v_max, double a_max,
                   double j_max, double period);

  std::optional<std::pair<double, double>> next();
  // Seconds the whole move takes, known once next() has handed out the first pair (0 before).
  double duration() const { return trajectory_.duration(); }

 private:
  double arc_length_;
  TrajectorySequence trajectory_;
};

TrapezoidalMotionPlan trapezoidal_motion_plan(double arc_length, double v_start, double v_end,
                                              double v_max, double a_max, double period);

SCurveMotionPlan s_curve_motion_plan(double arc_length, double v_start, double v_end, double v_max,
                                     double a_max, double j_max, double period);

// The whole jerk-limited plan: (normalised positions, velocities), one pair per working cycle.
// Throws PlanTooLong past `limits.max_samples` pairs, and the plan's TrajectoryError.
std::pair<std::vector<double>, std::vector<double>> collect_s_curve_motion_plan(
    double arc_length, double v_start, double v_end, double v_max, double a_max, double j_max,
    double period, const PlanLimits& limits = {});

// The whole plan: the trapezoid's values when `j_max` is 0, else the normalised positions of the
// jerk-limited plan (velocities dropped). Throws PlanTooLong past `limits.max_samples` values,
// and the jerk-limited plan's TrajectoryError.
std::vector<double> make_motion_plan(double arc_length, double v_start, double v_end, double v_max,
                                     double a_max, double j_max, double period,
                                     const PlanLimits& limits = {});

// Runs a lazy sequence to its end into a list, throwing PlanTooLong past `max_samples` values.
template <class Sequence>
auto collect(Sequence& sequence, std::size_t max_samples) {
  std::vector<typename decltype(sequence.next())::value_type> values;
  while (auto value = sequence.next()) {
    if (values.size() == max_samples) {
      throw PlanTooLong("A plan holds more than " + std::to_string(max_samples) + " samples.");
    }
    values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
