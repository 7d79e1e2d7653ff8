#pragma once

// Arm motion planning for the two arms of a QV1 robot: quaternion interpolation, normalised
// motion plans, multi-axis jerk-limited trajectories, the trajectory smoother, the Cartesian
// straight-line pose generator, and RobotOperation, which turns straight-line Cartesian moves and
// joint-space moves of the arms into sampled trajectories on the dual-arm end-effector model.
//
// Everything runs to its end on the caller's thread; no thread, lock or timer is made here.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "velmora_qvx/algorithm/qv1/robot_operation/cartesian_trajectory_generator.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/motion_plan.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/trajectory_smoother.hpp"
#include "velmora_qvx/end_effector/qv1/zd_end_effector_qv1.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace velmora_qvx::algorithm::qv1::robot_operation {

// What a straight-line move returns: one 14-value arm vector per sample, in sample order, or the
// "error" outcome when one inverse-kinematics step took longer than the step bound (the samples
// made before it are dropped). An empty list is not an error.
struct LineMoveResult {
  static constexpr std::string_view kErrorText = "error";

  bool error = false;
  std::vector<Eigen::VectorXd> joints;

  bool is_error() const { return error; }
};

// (positions at each sample, velocities at each sample) of a joint-space move.
using JointMove = std::pair<std::vector<std::vector<double>>, std::vector<std::vector<double>>>;

class RobotOperation : public end_effector::qv1::EndEffectorQV1 {
 public:
  // The longest one inverse-kinematics step of a straight-line move may take (exactly this long
  // is still allowed).
  static constexpr std::chrono::milliseconds kIkStepBound{1000};

  RobotOperation(std::string robot_name, const std::string& urdf_path, int control_frequency,
                 std::vector<std::shared_ptr<velmora_core::JointRotary>> joints = {});

  // The module's slerp.
  Eigen::Vector4d slerp(const Eigen::Vector4d& q1, const Eigen::Vector4d& q2, double t) const;

  // Jerk-limited plan, whole: (normalised positions, velocities), one pair per working cycle,
  // as collect_s_curve_motion_plan makes it (TrajectoryError where ruckig cannot plan the move).
  // A zero `arc_length` gives two empty lists without stepping the generator.
  std::pair<std::vector<double>, std::vector<double>> SMotionPlan(double arc_length, double v_start,
                                                                  double v_end, double v_max,
                                                                  double a_max, double j_max,
                                                                  double period) const;
  // Trapezoidal plan, whole.
  std::vector<double> TMotionPlan(double arc_length, double v_start, double v_end, double v_max,
                                  double a_max, double period) const;

  // Both hands along straight lines from their start to their end poses (relative to
  // "link_torso"), each on its own plan (`j_max` exactly 0: trapezoidal, else jerk-limited), one
  // IK step per sample from `q_now` (14 arm values). A hand whose position does not change holds
  // its start pose while the other moves; the hand with the shorter plan waits at its end pose.
  // Both positions unchanged: prints "Start and end points are the same for both arms." and
  // returns an empty list. Changes the model's configuration; the poses are not changed.
  LineMoveResult MoveLine(const Eigen::Matrix4d& startpoint_l, const Eigen::Matrix4d& endpoint_l,
                          double v_start_l, double v_end_l, double v_max_l, double a_max_l,
                          double j_max_l, const Eigen::Matrix4d& startpoint_r,
                          const Eigen::Matrix4d& endpoint_r, double v_start_r, double v_end_r,
                          double v_max_r, double a_max_r, double j_max_r,
                          const Eigen::VectorXd& q_now, double period);

  // One hand along a straight line while the other holds the pose it has when the call begins
  // (read from the model's arm values then, not from `q_now`). `q_now` is the moving arm's
  // seven values. A zero-length move returns an empty list and runs no kinematics.
  LineMoveResult LeftArmMoveLine(const Eigen::Matrix4d& startpoint, const Eigen::Matrix4d& endpoint,
                                 double v_start, double v_end, double v_max, double a_max,
                                 double j_max, const Eigen::VectorXd& q_now, double period);
  LineMoveResult RightArmMoveLine(const Eigen::Matrix4d& startpoint,
                                  const Eigen::Matrix4d& endpoint, double v_start, double v_end,
                                  double v_max, double a_max, double j_max,
                                  const Eigen::VectorXd& q_now, double period);

  // Jerk-limited joint-space moves of both arms (14 values per vector) or one arm (7), one
  // sample per working cycle of ruckig; the start state is not a sample and the finishing cycle
  // is not collected. An error result of ruckig ends the move quietly with the samples so far;
  // vectors of another length throw std::invalid_argument. Touch no kinematic state.
  JointMove MoveJoints(
      const std::vector<double>& start_positions, const std::vector<double>& start_velocity,
      const std::vector<double>& start_acceleration, const std::vector<double>& target_positions,
      const std::vector<double>& target_velocity, const std::vector<double>& target_acceleration,
      const std::vector<double>& max_velocity, const std::vector<double>& max_acceleration,
      const std::vector<double>& max_jerk, double period) const;
  JointMove LeftArmMoveJoints(
      const std::vector<double>& start_positions, const std::vector<double>& start_velocity,
      const std::vector<double>& start_acceleration, const std::vector<double>& target_positions,
      const std::vector<double>& target_velocity, const std::vector<double>& target_acceleration,
      const std::vector<double>& max_velocity, const std::vector<double>& max_acceleration,
      const std::vector<double>& max_jerk, double period) const;
  JointMove RightArmMoveJoints(
      const std::vector<double>& start_positions, const std::vector<double>& start_velocity,
      const std::vector<double>& start_acceleration, const std::vector<double>& target_positions,
      const std::vector<double>& target_velocity, const std::vector<double>& target_acceleration,
      const std::vector<double>& max_velocity, const std::vector<double>& max_acceleration,
      const std::vector<double>& max_jerk, double period) const;

  // The clock that times each IK step (monotonic by default, so a wall-clock step cannot fake
  // a slow step); tests inject their own.
  void set_clock(std::shared_ptr<sdk::SteadyClock> clock) { clock_ = std::move(clock); }

  // Bounds on every plan and joint move collected whole.
  PlanLimits limits;

 private:
  // One move of `moving` (0 left, 1 right) while the other hand holds its pose.
  LineMoveResult single_arm_move_line(int moving, const Eigen::Matrix4d& startpoint,
                                      const Eigen::Matrix4d& endpoint, double v_start, double v_end,
                                      double v_max, double a_max, double j_max,
                                      const Eigen::VectorXd& q_now, double period);
  std::vector<double> plan(double arc_length, double v_start, double v_end, double v_max,
                           double a_max, double j_max, double period) const;
  JointMove move_joints(std::size_t n, const std::vector<double>& start_positions,
                        const std::vector<double>& start_velocity,
                        const std::vector<double>& start_acceleration,
                        const std::vector<double>& target_positions,
                        const std::vector<double>& target_velocity,
                        const std::vector<double>& target_acceleration,
                        const std::vector<double>& max_velocity,
                        const std::vector<double>& max_acceleration,
                        const std::vector<double>& max_jerk, double period) const;
  // One IK step towards both targets, timed; false when it took longer than kIkStepBound.
  bool timed_step(const Eigen::Matrix4d& l_target, const Eigen::Matrix4d& r_target,
                  std::vector<Eigen::VectorXd>& joints);

  std::shared_ptr<sdk::SteadyClock> clock_ = sdk::monotonic_clock();
};

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
