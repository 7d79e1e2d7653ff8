/*
 * Turns straight-line hand moves and joint-space moves into whole sampled lists, built on the
 * caller's thread. A line move goes from poses to a Line, from its length to a list of path
 * fractions, and from each fraction to target poses for one timed inverse-kinematics step. Joint
 * moves skip poses and kinematics and step a ruckig generator directly. Line moves share the
 * model's configuration, which resetq sets before the first step, so they change state; the
 * planning and joint-move methods are const. The sample bound in `limits` applies to both routes.
 */
#include "velmora_qvx/algorithm/qv1/robot_operation/robot_operation.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <Eigen/Geometry>

namespace velmora_qvx::algorithm::qv1::robot_operation {

namespace ruckig = velmora_ffi::ruckig;

namespace {

// The rotation block of a pose as a unit quaternion, x, y, z, w.
Eigen::Vector4d quaternion_of(const Eigen::Matrix4d& pose) {
  const Eigen::Matrix3d rotation = pose.topLeftCorner<3, 3>();
  // coeffs() refers to a temporary quaternion; the Vector4d return type makes the copy before that
  // temporary goes away, so the return type must not become auto.
  return Eigen::Quaterniond(rotation).normalized().coeffs();
}

// One straight line of a hand: its start pose, orientations and displacement.
struct Line {
  Eigen::Matrix4d start;
  Eigen::Vector4d start_quaternion;
  Eigen::Vector4d end_quaternion;
  // Must stay declared before arc_length: members are initialised in declaration order, and
  // arc_length is computed from this one.
  Eigen::Vector3d displacement;
  // Length of the translation alone: a displacement of (0.3, 0, 0.4) gives 0.5, and a pure
  // rotation gives 0, which callers treat as no move.
  double arc_length;

  Line(const Eigen::Matrix4d& startpoint, const Eigen::Matrix4d& endpoint)
      : start(startpoint),
        start_quaternion(quaternion_of(startpoint)),
        end_quaternion(quaternion_of(endpoint)),
        displacement(endpoint.topRightCorner<3, 1>() - startpoint.topRightCorner<3, 1>()),
        arc_length(std::sqrt(displacement.x() * displacement.x() +
                             displacement.y() * displacement.y() +
                             displacement.z() * displacement.z())) {}

  // A copy of the start pose turned and moved by the path fraction `a`.
  Eigen::Matrix4d at(double a) const {
    // Starting from a copy keeps the bottom row of the homogeneous matrix, which the two block
    // assignments below do not write.
    Eigen::Matrix4d target = start;
    const Eigen::Vector4d q = slerp(start_quaternion, end_quaternion, a);
    // Eigen's constructor takes w first.
    target.topLeftCorner<3, 3>() =
        Eigen::Quaterniond(q[3], q[0], q[1], q[2]).normalized().toRotationMatrix();
    // Position is linear in `a`, so 0.5 is the midpoint, while orientation follows the slerp at
    // the same fraction; both therefore progress together. `a` is not clamped here.
    target.topRightCorner<3, 1>() = start.topRightCorner<3, 1>() + displacement * a;
    return target;
  }
};

}  // namespace

RobotOperation::RobotOperation(std::string robot_name, const std::string& urdf_path,
                               int control_frequency,
                               std::vector<std::shared_ptr<velmora_core::JointRotary>> joints)
    : EndEffectorQV1(std::move(robot_name), urdf_path, control_frequency, std::move(joints)) {}

Eigen::Vector4d RobotOperation::slerp(const Eigen::Vector4d& q1, const Eigen::Vector4d& q2,
                                      double t) const {
  // The namespace qualifier is needed: an unqualified call would find this member first and
  // recurse without end.
  return robot_operation::slerp(q1, q2, t);
}

std::pair<std::vector<double>, std::vector<double>> RobotOperation::SMotionPlan(
    double arc_length, double v_start, double v_end, double v_max, double a_max, double j_max,
    double period) const {
  // The plan's positions are divided by the arc length, so a zero length has to be answered before
  // the collecting function is called.
  if (arc_length == 0) {
    return {};
  }
  return collect_s_curve_motion_plan(arc_length, v_start, v_end, v_max, a_max, j_max, period,
                                     limits);
}

std::vector<double> RobotOperation::TMotionPlan(double arc_length, double v_start, double v_end,
                                                double v_max, double a_max, double period) const {
  // The plan computes nothing yet; collect() draws its values one by one. It needs a named
  // variable because collect() takes a non-const reference.
  auto plan = trapezoidal_motion_plan(arc_length, v_start, v_end, v_max, a_max, period);
  return collect(plan, limits.max_samples);
}

std::vector<double> RobotOperation::plan(double arc_length, double v_start, double v_end,
                                         double v_max, double a_max, double j_max,
                                         double period) const {
  // The comparison is exact, so even a tiny non-zero jerk limit selects the jerk-limited profile.
  if (j_max == 0) {
    return TMotionPlan(arc_length, v_start, v_end, v_max, a_max, period);
  }
  // Only the fractions are kept, so both profiles give callers the same kind of list.
  return SMotionPlan(arc_length, v_start, v_end, v_max, a_max, j_max, period).first;
}

bool RobotOperation::timed_step(const Eigen::Matrix4d& l_target, const Eigen::Matrix4d& r_target,
                                std::vector<Eigen::VectorXd>& joints) {
  // The time is compared only after the step has returned, so a slow step is detected but not
  // interrupted. With the 1000 ms bound, 1000 ms passes and anything longer returns false without
  // appending its joint vector.
  const auto start = clock_->now();
  Eigen::VectorXd q = inverse_kinematics(l_target, r_target);
  const auto end = clock_->now();
  if (end - start > kIkStepBound) {
    return false;
  }
  joints.push_back(std::move(q));
  return true;
}

LineMoveResult RobotOperation::MoveLine(const Eigen::Matrix4d& startpoint_l,
                                        const Eigen::Matrix4d& endpoint_l, double v_start_l,
                                        double v_end_l, double v_max_l, double a_max_l,
                                        double j_max_l, const Eigen::Matrix4d& startpoint_r,
                                        const Eigen::Matrix4d& endpoint_r, double v_start_r,
                                        double v_end_r, double v_max_r, double a_max_r,
                                        double j_max_r, const Eigen::VectorXd& q_now,
                                        double period) {
  // Comes before the length check, so the model is reset to `q_now` even when the call then
  // returns an empty list.
  resetq(q_now);
  const Line left(startpoint_l, endpoint_l);
  const Line right(startpoint_r, endpoint_r);
  LineMoveResult result;
  if (left.arc_length == 0 && right.arc_length == 0) {
    std::cout << "Start and end points are the same for both arms." << std::endl;
    return result;
  }
  // The moving arm's plan first: a still arm holds its start pose for as many samples.
  std::vector<double> plan_l, plan_r;
  if (left.arc_length != 0) {
    plan_l = plan(left.arc_length, v_start_l, v_end_l, v_max_l, a_max_l, j_max_l, period);
  }
  if (right.arc_length != 0) {
    plan_r = plan(right.arc_length, v_start_r, v_end_r, v_max_r, a_max_r, j_max_r, period);
  }
  // Needs both plans made first, since it copies the other one's size: 200 right-hand samples give
  // 200 left-hand zeros, and fraction 0 is the start pose, orientation included. At most one of
  // these two lines acts, because two zero lengths returned above.
  if (left.arc_length == 0) plan_l.assign(plan_r.size(), 0.0);
  if (right.arc_length == 0) plan_r.assign(plan_l.size(), 0.0);
  // The arm with the shorter plan waits at its end pose while the other finishes.
  const std::size_t max_length = std::max(plan_l.size(), plan_r.size());
  // resize() only appends here, so the longer plan is unchanged: lengths 120 and 200 give the
  // shorter one 80 extra values of 1, the exact end pose.
  plan_l.resize(max_length, 1.0);
  plan_r.resize(max_length, 1.0);

  result.joints.reserve(max_length);
  for (std::size_t i = 0; i < max_length; ++i) {
    // One index drives both hands, so each step solves for the two targets of the same instant. A
    // late step gives up the whole move, not just its own sample.
    if (!timed_step(left.at(plan_l[i]), right.at(plan_r[i]), result.joints)) {
      return LineMoveResult{true, {}};
    }
  }
  return result;
}

LineMoveResult RobotOperation::single_arm_move_line(int moving, const Eigen::Matrix4d& startpoint,
                                                    const Eigen::Matrix4d& endpoint, double v_start,
                                                    double v_end, double v_max, double a_max,
                                                    double j_max, const Eigen::VectorXd& q_now,
                                                    double period) {
  // Taken before resetq changes the model. It supplies both the still arm's joint values and the
  // pose that the still hand must hold.
  const Eigen::VectorXd temp_q = arm_q();
  // Checked before the segment assignment and before resetq, so a wrong length throws with the
  // model untouched.
  if (q_now.size() != end_effector::kArmJoints / 2) {
    throw std::invalid_argument("The moving arm's vector has " + std::to_string(q_now.size()) +
                                " values, not 7.");
  }
  Eigen::VectorXd start_q = temp_q;
  // The left arm fills indices 0 to 6 and the right arm 7 to 13; the other half keeps its values
  // from temp_q.
  start_q.segment(moving == 0 ? 0 : 7, 7) = q_now;
  resetq(start_q);
  const Line line(startpoint, endpoint);
  LineMoveResult result;
  if (line.arc_length == 0) {
    return result;
  }
  // The held hand keeps the pose it had when the call began.
  const auto [left_pose, right_pose] = forward_kinematics(temp_q);
  const Eigen::Matrix4d held = moving == 0 ? right_pose : left_pose;
  const std::vector<double> fractions =
      plan(line.arc_length, v_start, v_end, v_max, a_max, j_max, period);
  result.joints.reserve(fractions.size());
  for (const double lambda : fractions) {
    const Eigen::Matrix4d target = line.at(lambda);
    // timed_step takes the left target first, so the moving and held poses swap places with the
    // arm.
    const bool in_time = moving == 0 ? timed_step(target, held, result.joints)
                                     : timed_step(held, target, result.joints);
    if (!in_time) {
      return LineMoveResult{true, {}};
    }
  }
  return result;
}

LineMoveResult RobotOperation::LeftArmMoveLine(const Eigen::Matrix4d& startpoint,
                                               const Eigen::Matrix4d& endpoint, double v_start,
                                               double v_end, double v_max, double a_max,
                                               double j_max, const Eigen::VectorXd& q_now,
                                               double period) {
  // 0 selects the left arm: joint indices 0 to 6, with the right hand held.
  return single_arm_move_line(0, startpoint, endpoint, v_start, v_end, v_max, a_max, j_max, q_now,
                              period);
}

LineMoveResult RobotOperation::RightArmMoveLine(const Eigen::Matrix4d& startpoint,
                                                const Eigen::Matrix4d& endpoint, double v_start,
                                                double v_end, double v_max, double a_max,
                                                double j_max, const Eigen::VectorXd& q_now,
                                                double period) {
  // 1 selects the right arm: joint indices 7 to 13, with the left hand held.
  return single_arm_move_line(1, startpoint, endpoint, v_start, v_end, v_max, a_max, j_max, q_now,
                              period);
}

JointMove RobotOperation::move_joints(std::size_t n, const std::vector<double>& start_positions,
                                      const std::vector<double>& start_velocity,
                                      const std::vector<double>& start_acceleration,
                                      const std::vector<double>& target_positions,
                                      const std::vector<double>& target_velocity,
                                      const std::vector<double>& target_acceleration,
                                      const std::vector<double>& max_velocity,
                                      const std::vector<double>& max_acceleration,
                                      const std::vector<double>& max_jerk, double period) const {
  JointMove result;
  // These names refer to the two lists inside `result`, so appending to them fills the returned
  // pair.
  auto& [allpos, allvel] = result;
  ruckig::InputParameter input(n);
  ruckig::OutputParameter output(n);
  input.current_position = start_positions;
  input.current_velocity = start_velocity;
  input.current_acceleration = start_acceleration;
  input.target_position = target_positions;
  input.target_velocity = target_velocity;
  input.target_acceleration = target_acceleration;
  input.max_velocity = max_velocity;
  input.max_acceleration = max_acceleration;
  input.max_jerk = max_jerk;
  ruckig::Ruckig generator(n, period);
  // The binding checks every vector against the generator's axes, so a short one is never read
  // past its end: it throws std::invalid_argument on the first update.
  while (generator.update(input, output) == ruckig::Result::Working) {
    // Tested before appending, so exactly max_samples samples are allowed and one more throws. The
    // duration estimate is needed only while the list is empty: 10,000 s at 0.005 s is about
    // 2,000,000 samples, which a bound of 1,000,000 refuses on the first step.
    if (allpos.size() == limits.max_samples ||
        (allpos.empty() &&
         certainly_more_samples_than(output.duration, period, limits.max_samples))) {
      throw PlanTooLong("A joint move holds more than " + std::to_string(limits.max_samples) +
                        " samples.");
    }
    // Positions and velocities are appended in pairs, so both lists have equal length and share
    // their sample index.
    allpos.push_back(output.new_position);
    allvel.push_back(output.new_velocity);
    // Makes the state just reached the start of the next cycle; without it, each update would be
    // given the original start state again.
    output.pass_to_input(input);
  }
  return result;
}

JointMove RobotOperation::MoveJoints(
    const std::vector<double>& start_positions, const std::vector<double>& start_velocity,
    const std::vector<double>& start_acceleration, const std::vector<double>& target_positions,
    const std::vector<double>& target_velocity, const std::vector<double>& target_acceleration,
    const std::vector<double>& max_velocity, const std::vector<double>& max_acceleration,
    const std::vector<double>& max_jerk, double period) const {
  // One run over 14 axes gives both arms the same sample times, so each row describes one instant.
  return move_joints(14, start_positions, start_velocity, start_acceleration, target_positions,
                     target_velocity, target_acceleration, max_velocity, max_acceleration, max_jerk,
                     period);
}

JointMove RobotOperation::LeftArmMoveJoints(
    const std::vector<double>& start_positions, const std::vector<double>& start_velocity,
    const std::vector<double>& start_acceleration, const std::vector<double>& target_positions,
    const std::vector<double>& target_velocity, const std::vector<double>& target_acceleration,
    const std::vector<double>& max_velocity, const std::vector<double>& max_acceleration,
    const std::vector<double>& max_jerk, double period) const {
  // Only the axis count differs from the two-arm move; the caller's vectors hold this arm's seven
  // values alone.
  return move_joints(7, start_positions, start_velocity, start_acceleration, target_positions,
                     target_velocity, target_acceleration, max_velocity, max_acceleration, max_jerk,
                     period);
}

JointMove RobotOperation::RightArmMoveJoints(
    const std::vector<double>& start_positions, const std::vector<double>& start_velocity,
    const std::vector<double>& start_acceleration, const std::vector<double>& target_positions,
    const std::vector<double>& target_velocity, const std::vector<double>& target_acceleration,
    const std::vector<double>& max_velocity, const std::vector<double>& max_acceleration,
    const std::vector<double>& max_jerk, double period) const {
  // The same seven-axis run as for the left arm: nothing in the result tells which arm it belongs
  // to, so the caller must keep track.
  return move_joints(7, start_positions, start_velocity, start_acceleration, target_positions,
                     target_velocity, target_acceleration, max_velocity, max_acceleration, max_jerk,
                     period);
}

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
