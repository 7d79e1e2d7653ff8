/*
 * Holds the kinematics and the inverse kinematics step against results obtained independently:
 * link poses composed from the URDF, central differences for the Jacobians, and a quadratic
 * program over all velocity coordinates for solve_ik. Poses come mostly from random_configuration,
 * which repeats for a given seed. A Configuration joins a robot model to a position vector q; a
 * task gets its target first, is then evaluated on a Configuration or passed to solve_ik, and the
 * velocity that comes back is applied with integrate_inplace over the same time step. Solver state
 * lives per thread, so one test compares a fresh thread with a used one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <random>

#include <urdf_parser/urdf_parser.h>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/multibody/joint/joint-free-flyer.hpp>
#include <pinocchio/spatial.hpp>

#include <eiquadprog/eiquadprog.hpp>

#include "velmora_qvx/sdk/kinematics/differential_ik.hpp"
#include "velmora_robot_descriptions/loaders/pinocchio.hpp"

namespace velmora_qvx::sdk::ik {
namespace {

using velmora_robot_descriptions::loaders::load_robot_description;
using velmora_robot_descriptions::loaders::LoadedRobot;

// A configuration within the limits, drawn uniformly (floating root placed at random).
Eigen::VectorXd random_configuration(const pinocchio::Model& model, unsigned seed) {
  // A fixed seed gives the same pose on every run of the same build, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Eigen::VectorXd q = pinocchio::neutral(model);
  // Joint 0 is the fixed universe of a pinocchio model and has no coordinates, so the loop starts
  // at 1.
  for (std::size_t j = 1; j < model.joints.size(); ++j) {
    const int i = model.idx_qs[j];
    // A joint with one coordinate is placed between its limits directly: u = 0.25 on a range of -1
    // to 3 gives 0. Any other joint is treated as a free flyer, with 7 position and 6 velocity
    // coordinates.
    if (model.nqs[j] == 1) {
      q[i] = model.lowerPositionLimit[i] +
             u(rng) * (model.upperPositionLimit[i] - model.lowerPositionLimit[i]);
    } else {
      // The 7 numbers of the floating root contain a unit quaternion, which cannot be drawn number
      // by number. A random velocity with parts between -0.5 and 0.5 is integrated instead, and
      // that keeps the quaternion at unit length.
      Eigen::VectorXd v(6);
      for (auto& x : v) x = u(rng) - 0.5;
      q.segment(i, 7) = pinocchio::integrate(model, q,
                                             [&] {
                                               // integrate() wants a velocity for the whole model,
                                               // so the six root values are set into a vector of
                                               // zeros and only the root's 7 positions are taken
                                               // from the result.
                                               Eigen::VectorXd full =
                                                   Eigen::VectorXd::Zero(model.nv);
                                               full.segment(model.idx_vs[j], 6) = v;
                                               return full;
                                             }())
                            .segment(i, 7);
    }
  }
  return q;
}

// Forward kinematics composed directly from the URDF text (origins and axes of each joint),
// independent of the model library's kinematics: the world pose of every link.
std::map<std::string, Eigen::Isometry3d> urdf_link_poses(const std::string& path,
                                                         const std::map<std::string, double>& q) {
  const auto urdf = urdf::parseURDFFile(path);
  std::map<std::string, Eigen::Isometry3d> poses;
  // A std::function because the lambda calls itself for each child link; it fills poses by
  // reference on the way down the tree.
  const std::function<void(const urdf::LinkConstSharedPtr&, const Eigen::Isometry3d&)> walk =
      [&](const urdf::LinkConstSharedPtr& link, const Eigen::Isometry3d& pose) {
        poses[link->name] = pose;
        for (const auto& child : link->child_links) {
          const auto& joint = child->parent_joint;
          const auto& o = joint->parent_to_joint_origin_transform;
          Eigen::Isometry3d origin = Eigen::Isometry3d::Identity();
          origin.translation() = Eigen::Vector3d(o.position.x, o.position.y, o.position.z);
          // Eigen's quaternion constructor takes w first, then x, y and z.
          origin.linear() =
              Eigen::Quaterniond(o.rotation.w, o.rotation.x, o.rotation.y, o.rotation.z)
                  .toRotationMatrix();
          Eigen::Isometry3d motion = Eigen::Isometry3d::Identity();
          // Only revolute joints turn with q; a joint of another type adds just its fixed origin.
          if (joint->type == urdf::Joint::REVOLUTE) {
            const Eigen::Vector3d axis(joint->axis.x, joint->axis.y, joint->axis.z);
            // at() throws for a joint that q does not name, so a moving joint missing from the map
            // stops the test and is not silently taken as zero.
            motion.linear() = Eigen::AngleAxisd(q.at(joint->name), axis).toRotationMatrix();
          }
          // Order matters: the parent's pose, then the fixed offset to the joint, then the turn
          // about the axis, which is given in the joint's own frame. With the last two swapped,
          // the offset would turn along with the joint.
          walk(child, pose * origin * motion);
        }
      };
  walk(urdf->getRoot(), Eigen::Isometry3d::Identity());
  return poses;
}

TEST(ForwardKinematicsCrossCheck, EveryLinkMatchesTheUrdfComposedByHand) {
  for (const char* name : {"QV1T1", "QV1T2", "QV2", "QVTiny1"}) {
    SCOPED_TRACE(name);
    const auto description = velmora_robot_descriptions::find_robot_description(name);
    const LoadedRobot robot = load_robot_description(name);
    for (unsigned seed = 1; seed <= 5; ++seed) {
      const Eigen::VectorXd q = random_configuration(robot.model, seed);
      std::map<std::string, double> by_name;
      for (std::size_t j = 1; j < robot.model.joints.size(); ++j) {
        // Takes one value per joint, which fits these robots as loaded here, without a floating
        // root.
        by_name[robot.model.names[j]] = q[robot.model.idx_qs[j]];
      }
      const auto expected = urdf_link_poses(description.urdf_path.string(), by_name);
      const Configuration configuration(robot.model, robot.data, q);
      for (const auto& [link, pose] : expected) {
        const pinocchio::SE3 ours = configuration.get_transform_frame_to_world(link);
        // isApprox is relative to the size of the vectors, so it rejects tiny rounding next to a
        // zero translation, such as that of the root link at the origin. The absolute bound of
        // 1e-12 covers those links.
        EXPECT_TRUE(ours.translation().isApprox(pose.translation(), 1e-12) ||
                    (ours.translation() - pose.translation()).norm() < 1e-12)
            << link;
        EXPECT_TRUE(ours.rotation().isApprox(pose.linear(), 1e-12)) << link;
      }
    }
  }
}

// Central differences of a quantity over each velocity coordinate of the configuration space.
template <class F>
Eigen::MatrixXd finite_differences(const pinocchio::Model& model, const Eigen::VectorXd& q, F&& f) {
  // A compromise: the error of a central difference falls with h squared, about 1e-12 here, while
  // rounding grows as 1e-16 / h, about 1e-10. Both stay well below the tolerances used by the
  // callers.
  constexpr double h = 1e-6;
  // Evaluated only to learn how many rows the result needs.
  const Eigen::VectorXd f0 = f(q);
  // One column per velocity coordinate, not per position: a floating root has 6 of the former and
  // 7 of the latter.
  Eigen::MatrixXd out(f0.size(), model.nv);
  for (int k = 0; k < model.nv; ++k) {
    Eigen::VectorXd step = Eigen::VectorXd::Zero(model.nv);
    step[k] = h;
    // Steps are taken with integrate() and not by adding to q, since adding to the quaternion of a
    // floating root would take it off unit length.
    out.col(k) = (f(pinocchio::integrate(model, q, step)) -
                  f(pinocchio::integrate(model, q, (-step).eval()))) /
                 (2 * h);
  }
  return out;
}

TEST(JacobianCrossCheck, FrameJacobiansMatchFiniteDifferencesOfPlacements) {
  // A floating root is added so that the six base columns of the Jacobian are checked along with
  // the joints.
  const LoadedRobot robot =
      load_robot_description("QV1", pinocchio::JointModel(pinocchio::JointModelFreeFlyer()));
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const Eigen::VectorXd q = random_configuration(robot.model, seed);
    const Configuration configuration(robot.model, robot.data, q);
    for (const char* frame : {"left_end_effector_link", "head_yaw_link", "r_foot_roll"}) {
      SCOPED_TRACE(frame);
      const pinocchio::SE3 at_q = configuration.get_transform_frame_to_world(frame);
      // Body velocity of the frame: log6 of the displacement seen from the frame itself.
      const Eigen::MatrixXd numeric =
          finite_differences(robot.model, q, [&](const Eigen::VectorXd& qq) {
            // Each displaced q gets a Configuration of its own, so the reference configuration
            // keeps the state its analytic Jacobian is read from.
            const Configuration moved(robot.model, robot.data, qq);
            return Eigen::VectorXd(
                pinocchio::log6(at_q.actInv(moved.get_transform_frame_to_world(frame))).toVector());
          });
      const Eigen::MatrixXd analytic =
          configuration.frame_jacobian_local(configuration.frame_id(frame));
      EXPECT_LT((numeric - analytic).cwiseAbs().maxCoeff(), 1e-7);
    }
  }
}

TEST(JacobianCrossCheck, TaskJacobiansMatchFiniteDifferencesOfTheirErrors) {
  const LoadedRobot robot =
      load_robot_description("QV1", pinocchio::JointModel(pinocchio::JointModelFreeFlyer()));
  const Eigen::VectorXd q = random_configuration(robot.model, 21);
  const Configuration configuration(robot.model, robot.data, q);
  RelativeFrameTask hand("left_end_effector_link", "base_link", 50, 10, 0.7);
  // A target well away from the current pose, so the log map's Jacobian matters.
  hand.set_target(configuration.get_transform("left_end_effector_link", "base_link") *
                  pinocchio::exp6(pinocchio::Motion(Eigen::Vector3d(0.1, -0.2, 0.05),
                                                    Eigen::Vector3d(0.6, -0.4, 0.9))));
  PostureTask posture(0.001);
  posture.set_target(random_configuration(robot.model, 22));
  // Both tasks go through the Task interface. The difference is compared without a change of sign,
  // so compute_jacobian() is the derivative of compute_error() itself, and a step that reduces the
  // error has to run against it.
  for (const Task* task : std::vector<const Task*>{&hand, &posture}) {
    const Eigen::MatrixXd numeric =
        finite_differences(robot.model, q, [&](const Eigen::VectorXd& qq) {
          return task->compute_error(Configuration(robot.model, robot.data, qq));
        });
    EXPECT_LT((numeric - task->compute_jacobian(configuration)).cwiseAbs().maxCoeff(), 1e-6);
  }
  // The posture leaves the floating root alone.
  EXPECT_TRUE(posture.compute_error(configuration).head<6>().isZero());
}

// A frame task's error is that of the configuration and target it is asked about, whichever
// configuration it was last asked about and however the configuration came to its state.
TEST(RelativeFrameTask, ErrorFollowsTheConfigurationAndTheTarget) {
  const LoadedRobot robot =
      load_robot_description("QV1", pinocchio::JointModel(pinocchio::JointModelFreeFlyer()));
  const Eigen::VectorXd qa = random_configuration(robot.model, 31);
  const Eigen::VectorXd qb = random_configuration(robot.model, 32);
  Configuration a(robot.model, robot.data, qa);
  const Configuration b(robot.model, robot.data, qb);
  RelativeFrameTask hand("left_end_effector_link", "base_link", 50, 10, 0.7);
  hand.set_target(b.get_transform("left_end_effector_link", "base_link"));
  // Met means that the frame sits on its target: the error vanishes to within rounding.
  const auto met = [&](const Configuration& c) { return hand.compute_error(c).norm() < 1e-12; };
  // Asked in the order b, a, b, so that an answer remembered from one configuration and given for
  // the other would be noticed.
  EXPECT_TRUE(met(b));
  EXPECT_FALSE(met(a));
  EXPECT_TRUE(met(b));
  a.update(qb);  // the same object, a new state
  EXPECT_TRUE(met(a));
  // Moves every velocity coordinate by 0.5 * 0.1 = 0.05, enough to take the hand off its target.
  a.integrate_inplace(Eigen::VectorXd::Constant(robot.model.nv, 0.5), 0.1);
  EXPECT_FALSE(met(a));
  // Assignment brings the state of b along, so the moved object has to meet the target again.
  a = b;
  EXPECT_TRUE(met(a));
  // Now the target changes while b stays as it is: an error remembered by configuration alone
  // would still report b as met.
  hand.set_target(Configuration(robot.model, robot.data, qa)
                      .get_transform("left_end_effector_link", "base_link"));
  EXPECT_FALSE(met(b));
  EXPECT_TRUE(met(Configuration(robot.model, robot.data, qa)));
}

TEST(SolveIk, AStepRemovesTheGainShareOfASmallErrorAndMovesOnlyWhatTheTaskNeeds) {
  const LoadedRobot robot = load_robot_description("QV1");
  // A fifth of a pose within the limits lies between that pose and zero, so it is still within
  // them for each joint whose range includes zero. Scaling is possible because there is no root
  // quaternion in q.
  const Eigen::VectorXd q = random_configuration(robot.model, 4) * 0.2;
  Configuration configuration(robot.model, robot.data, q);
  RelativeFrameTask hand("left_end_effector_link", "base_link", 50, 10, 0.7);
  // The offset is applied on the right, so it is expressed in the hand's own frame. It is tiny, so
  // that the step behaves linearly and the joint limits have little chance to cut it short.
  hand.set_target(configuration.get_transform("left_end_effector_link", "base_link") *
                  pinocchio::exp6(pinocchio::Motion(Eigen::Vector3d(1e-4, -2e-4, 1e-4),
                                                    Eigen::Vector3d(2e-4, 1e-4, -1e-4))));
  const double before = hand.compute_error(configuration).norm();
  const Eigen::VectorXd v = solve_ik(configuration, {&hand}, 0.01);
  configuration.integrate_inplace(v, 0.01);
  // The gain of 0.7 removes 70 % of the error in one step, which leaves 0.3 of it. The tolerance
  // covers the solver's damping and the curvature of the motion.
  EXPECT_NEAR(hand.compute_error(configuration).norm() / before, 0.3, 1e-3);
  // Legs, head and right arm play no part in the left hand's pose.
  for (const char* joint : {"l_knee_pitch", "r_hip_roll", "head_yaw", "r_elbow_pitch"}) {
    // Compared with exactly 0.0: a joint that no task depends on must not receive even a
    // rounding-sized velocity.
    EXPECT_EQ(v[robot.model.idx_vs[robot.model.getJointId(joint)]], 0.0) << joint;
  }
  // A solver name that is not supported is refused with an exception and not replaced by the
  // default.
  EXPECT_THROW(solve_ik(configuration, {&hand}, 0.01, "osqp"), std::invalid_argument);
}

TEST(SolveIk, StepsStayWithinPositionAndVelocityLimits) {
  const LoadedRobot robot = load_robot_description("QV1");
  // A velocity index, also used below for q and the position limits. The two numberings agree
  // because, without a floating root, each joint has one coordinate of either kind.
  const int elbow = robot.model.idx_vs[robot.model.getJointId("l_elbow_pitch")];
  Eigen::VectorXd q = pinocchio::neutral(robot.model);
  // Starts with the elbow exactly on its upper limit, where the smallest step outwards would
  // already break it.
  q[elbow] = robot.model.upperPositionLimit[elbow];
  Configuration configuration(robot.model, robot.data, q);
  RelativeFrameTask hand("left_end_effector_link", "base_link", 50, 10, 0.7);
  // Far behind and above: the arm would want to move fast and past its limits.
  hand.set_target(pinocchio::SE3(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.4, 0.5, 0.6)));
  const double dt = 0.01;
  for (int i = 0; i < 50; ++i) {
    const Eigen::VectorXd v = solve_ik(configuration, {&hand}, dt);
    for (int k = 0; k < robot.model.nv; ++k) {
      // The slack of 1e-9 allows for rounding when a bounded displacement is divided by dt.
      EXPECT_LE(std::abs(v[k]), robot.model.velocityLimit[k] + 1e-9);
    }
    configuration.integrate_inplace(v, dt);
    EXPECT_NO_THROW(configuration.check_limits());
  }
  // No tolerance here: after 50 steps the elbow may be on the limit but not past it.
  EXPECT_LE(configuration.q()[elbow], robot.model.upperPositionLimit[elbow]);

  // 0.01 outside the limit: a start that already breaks a limit is reported by an exception, and
  // no step is returned from there.
  q[elbow] = robot.model.upperPositionLimit[elbow] + 0.01;
  EXPECT_THROW(solve_ik(Configuration(robot.model, robot.data, q), {&hand}, dt),
               NotWithinConfigurationLimits);
}

// The step as a quadratic program over every velocity coordinate of the robot, built the plain
// way (the stacked normal equations of all coordinates, a damping on the diagonal, the limits as
// bounds): what a step must equal whatever size the solver gives its own problem.
Eigen::VectorXd whole_robot_step(const Configuration& configuration,
                                 const std::vector<const Task*>& tasks, double dt) {
  const auto& model = configuration.model();
  const int nv = model.nv;
  Eigen::MatrixXd h = Eigen::MatrixXd::Zero(nv, nv);
  Eigen::VectorXd c = Eigen::VectorXd::Zero(nv);
  for (const Task* task : tasks) {
    const Eigen::VectorXd w = task->cost_weights(configuration);
    // Each row of the task is scaled by its weight. The program minimises 1/2 x'Hx + c'x for the
    // displacement x over one step, with H and c summed over the tasks, which drives J x towards
    // -gain * error.
    const Eigen::MatrixXd a = w.asDiagonal() * task->compute_jacobian(configuration);
    const Eigen::VectorXd b = w.asDiagonal() * (task->gain * task->compute_error(configuration));
    h += a.transpose() * a;
    c += a.transpose() * b;
  }
  h.diagonal().array() += 1e-6;  // the solver's default damping
  // Bounds of 1e30 stand for no limit; coordinates skipped by the loop below, such as those of a
  // floating root, keep them.
  Eigen::VectorXd lower = Eigen::VectorXd::Constant(nv, -1e30), upper = -lower;
  for (std::size_t j = 1; j < model.joints.size(); ++j) {
    if (model.nqs[j] != 1 || model.nvs[j] != 1) continue;
    const int iq = model.idx_qs[j], iv = model.idx_vs[j];
    const double q = configuration.q()[iq];
    // The bounds apply to the displacement over the step, not to the velocity, so the velocity
    // limit is multiplied by dt: 2 rad/s over 0.01 s allows 0.02 rad. The tighter bound wins, and
    // a joint already on its limit has 0 left in that direction.
    lower[iv] = std::max({kConfigurationLimitGain * (model.lowerPositionLimit[iq] - q),
                          -model.velocityLimit[iv] * dt, -1e30});
    upper[iv] = std::min({kConfigurationLimitGain * (model.upperPositionLimit[iq] - q),
                          model.velocityLimit[iv] * dt, 1e30});
  }
  // eiquadprog reads each column of ci together with its entry in ci0 as ci'x + ci0 >= 0. Column
  // 2i states x_i - lower_i >= 0 and column 2i + 1 states upper_i - x_i >= 0.
  Eigen::MatrixXd ci = Eigen::MatrixXd::Zero(nv, 2 * nv);
  Eigen::VectorXd ci0(2 * nv);
  for (int i = 0; i < nv; ++i) {
    ci(i, 2 * i) = 1.0;
    ci0[2 * i] = -lower[i];
    ci(i, 2 * i + 1) = -1.0;
    ci0[2 * i + 1] = upper[i];
  }
  Eigen::VectorXd x(nv);
  Eigen::VectorXi active(2 * nv);
  std::size_t active_size = 0;
  // The matrix with zero columns and the empty vector say that there are no equality constraints.
  eiquadprog::solvers::solve_quadprog(h, c, Eigen::MatrixXd(nv, 0), Eigen::VectorXd(0), ci, ci0, x,
                                      active, active_size);
  // The solver may overstep a bound by rounding, so the result is clamped first; dividing by dt
  // then turns the displacement into the velocity that solve_ik returns.
  return x.cwiseMax(lower).cwiseMin(upper) / dt;
}

TEST(SolveIk, StepsEqualTheWholeRobotProgramForEveryChainSet) {
  const LoadedRobot robot = load_robot_description("QV1");
  RelativeFrameTask left("left_end_effector_link", "base_link", 50, 10, 0.7);
  RelativeFrameTask right("right_end_effector_link", "base_link", 50, 10, 0.7);
  PostureTask posture(0.001);
  const struct {
    const char* what;
    std::vector<const Task*> tasks;
  } cases[] = {{"one arm", {&left}},
               {"two arms", {&left, &right}},
               {"one arm and the posture", {&left, &posture}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Eigen::VectorXd q0 = random_configuration(robot.model, 7) * 0.3;
    Configuration configuration(robot.model, robot.data, q0);
    // The posture's target is the start pose, so its error is zero at first and grows as the arm
    // moves away.
    posture.set_target(q0);
    const auto offset = pinocchio::exp6(
        pinocchio::Motion(Eigen::Vector3d(0.05, -0.03, 0.04), Eigen::Vector3d(0.2, -0.1, 0.1)));
    left.set_target(configuration.get_transform("left_end_effector_link", "base_link") * offset);
    right.set_target(configuration.get_transform("right_end_effector_link", "base_link") * offset);
    for (int step = 0; step < 6; ++step) {
      const Eigen::VectorXd v = solve_ik(configuration, c.tasks, 0.01);
      // Evaluated on the same configuration as v, before the step is applied; both would otherwise
      // describe different problems.
      const Eigen::VectorXd reference = whole_robot_step(configuration, c.tasks, 0.01);
      // The arm's redundant direction is held only by the 1e-6 damping, which magnifies the
      // rounding of the sums about a million times: 1e-6 rad/s is 1e-8 rad over the step.
      EXPECT_LT((v - reference).cwiseAbs().maxCoeff(), 1e-6) << "step " << step;
      configuration.integrate_inplace(v, 0.01);
      // A frame read alone after a step is where the update of every frame puts it.
      const auto alone = configuration.get_transform_frame_to_world("left_end_effector_link");
      // Fetched after the single frame, so that frame was read before the table of all placements
      // was asked for.
      const auto& all = configuration.data().oMf[robot.model.getFrameId("left_end_effector_link")];
      EXPECT_TRUE(alone.isApprox(all, 1e-14));
    }
  }
}

// Each thread keeps one solver, sized anew when the chain changes (a service's worker serves
// one arm, then both): a step is the same on a fresh thread as on one whose solver last served
// chains of other sizes.
TEST(SolveIk, AStepIsTheSameOnAFreshThreadAndAfterChainsOfOtherSizes) {
  const LoadedRobot robot = load_robot_description("QV1");
  RelativeFrameTask left("left_end_effector_link", "base_link", 50, 10, 0.7);
  RelativeFrameTask right("right_end_effector_link", "base_link", 50, 10, 0.7);
  PostureTask posture(0.001);
  const Eigen::VectorXd q0 = random_configuration(robot.model, 11) * 0.3;
  const Configuration configuration(robot.model, robot.data, q0);
  posture.set_target(q0);
  const auto offset = pinocchio::exp6(
      pinocchio::Motion(Eigen::Vector3d(0.05, -0.03, 0.04), Eigen::Vector3d(0.2, -0.1, 0.1)));
  left.set_target(configuration.get_transform("left_end_effector_link", "base_link") * offset);
  right.set_target(configuration.get_transform("right_end_effector_link", "base_link") * offset);
  // The sizes go up and down again, and the last entry lists both arms in the opposite order, so
  // the reused solver meets problems both larger and smaller than its previous one.
  const std::vector<std::vector<const Task*>> chains = {
      {&left}, {&left, &right}, {&left, &posture}, {&left}, {&right, &left}};
  for (std::size_t c = 0; c < chains.size(); ++c) {
    SCOPED_TRACE("chain " + std::to_string(c));
    // std::launch::async makes the call run on another thread; the default policy could defer it
    // to this one. get() waits for the result, so the two solves never use the shared
    // configuration and tasks at the same time.
    const Eigen::VectorXd fresh = std::async(std::launch::async, [&] {
                                    return solve_ik(configuration, chains[c], 0.01);
                                  }).get();
    // Runs on the test's own thread, whose solver has already served the earlier entries of the
    // list.
    const Eigen::VectorXd reused = solve_ik(configuration, chains[c], 0.01);
    // The result covers the whole robot however short the chain. A wrong size has to stop the test
    // before the subtraction below.
    ASSERT_EQ(fresh.size(), robot.model.nv);
    EXPECT_LT((fresh - reused).cwiseAbs().maxCoeff(), 1e-12);
    // Two zero vectors would also agree, so the step has to move something.
    EXPECT_GT(fresh.cwiseAbs().maxCoeff(), 0.0);
  }
}

}  // namespace
}  // namespace velmora_qvx::sdk::ik
