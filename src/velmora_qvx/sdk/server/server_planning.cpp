#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <Eigen/Geometry>

#include "velmora_qvx/algorithm/qv1/robot_operation/cartesian_ik_path.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/cartesian_trajectory_generator.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/limit_probe.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/trajectory_smoother.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/sdk/core/joint_layout.hpp"
#include "velmora_qvx/sdk/core/messages.hpp"
#include "velmora_qvx/sdk/core/protocol.hpp"
#include "velmora_qvx/sdk/core/python_value_text.hpp"
#include "velmora_qvx/sdk/kinematics/robot.hpp"
#include "velmora_qvx/sdk/server/movel_markers.hpp"
#include "velmora_qvx/sdk/server/server.hpp"
#include "velmora_qvx/sdk/server/server_internal.hpp"
#include "velmora_qvx/viewer/visualizer.hpp"

// The server's arm planning: jerk-limited joint trajectories of one arm from its measured
// state, and the two arm-motion services (joint targets, Cartesian lines).
namespace velmora_qvx::sdk {

namespace ro = algorithm::qv1::robot_operation;
using base::log_text;
using namespace server_detail;

namespace {

// The arm planner's joint ranges are those of the 32-joint layout: on a robot of another size
// they would plan for the wrong joints, so arm motions are refused there.
bool refuse_arm_motion(const zn::Query& query, std::size_t joints) {
  if (joints == joint_layout::kJoints) return false;
  reply_failure(query, fmt::format("Arm motion refused: the arm planner needs a robot of {} "
                                   "joints, this one has {}.",
                                   joint_layout::kJoints, joints));
  return true;
}

// The vectors of one arm's joint move, checked before anything is planned: 7 values each, finite,
// the limits positive. Throws std::invalid_argument naming the first that is not.
void check_arm_request(const Eigen::VectorXd& p, const std::optional<Eigen::VectorXd>& v,
                       const std::optional<Eigen::VectorXd>& acc,
                       const std::optional<Eigen::VectorXd>& max_velocity,
                       const std::optional<Eigen::VectorXd>& max_acceleration,
                       const std::optional<Eigen::VectorXd>& max_jerk) {
  const auto count = ControlGroup::LEFT_ARM.count;
  const auto check = [&](const std::optional<Eigen::VectorXd>& x, const char* what, bool positive) {
    if (!x) return;
    if (x->size() != static_cast<Eigen::Index>(count)) {
      throw std::invalid_argument(fmt::format("{} must have {} values", what, count));
    }
    for (Eigen::Index i = 0; i < x->size(); ++i) {
      if (!std::isfinite((*x)[i]) || (positive && !((*x)[i] > 0.0))) {
        throw std::invalid_argument(
            fmt::format("{} must hold {} numbers", what, positive ? "positive finite" : "finite"));
      }
    }
  };
  check(p, "positions", false);
  check(v, "velocity", false);
  check(acc, "acceleration", false);
  check(max_velocity, "max_velocity", true);
  check(max_acceleration, "max_acceleration", true);
  check(max_jerk, "max_jerk", true);
}

// An arm motion names each arm "left" or "right"; the first other name is answered with
// "Invalid side: <name>" and the request goes no further.
bool invalid_side(const zn::Query& query, const std::vector<std::string>& sides) {
  for (const auto& side : sides) {
    if (side != "left" && side != "right") {
      reply_failure(query, "Invalid side: " + side);
      return true;
    }
  }
  return false;
}

// A line's positions or orientations closer than these are one: rounding of the same pose. A
// tenth of a nanometre of line would turn the hand as unpaced as none.
constexpr double kSamePositionM = 1e-9;
constexpr double kSameOrientationRad = 1e-9;

// A line whose two positions coincide has no path to pace its turn by: the straight-line planner
// plans no pure rotation, and the solver would turn the hand at its own pace. Such a side is
// refused; one whose poses agree is held where it is. Poses of another size or without a
// direction are left to the planner's own errors.
void refuse_pure_rotation(const std::string& chain, const Eigen::VectorXd& start,
                          const Eigen::VectorXd& end) {
  if (start.size() != 7 || end.size() != 7) return;
  if (!((end.head<3>() - start.head<3>()).norm() <= kSamePositionM)) return;
  // The poses hold x, y, z, w; Eigen's constructor takes w first.
  const Eigen::Quaterniond q0(start[6], start[3], start[4], start[5]);
  const Eigen::Quaterniond q1(end[6], end[3], end[4], end[5]);
  if (!(q0.norm() > 0.0) || !(q1.norm() > 0.0)) return;
  const double angle = q0.normalized().angularDistance(q1.normalized());
  if (angle > kSameOrientationRad) {
    throw std::invalid_argument(fmt::format(
        "a pure rotation is not planned: the start and end positions of {} coincide and its "
        "orientations differ by {} rad",
        chain, angle));
  }
}

}  // namespace

std::vector<RobotServer::Sample> RobotServer::generate_trajectory(
    std::string_view side, const Eigen::VectorXd& p, const std::optional<Eigen::VectorXd>& v,
    const std::optional<Eigen::VectorXd>& acc, const std::optional<Eigen::VectorXd>& max_velocity,
    const std::optional<Eigen::VectorXd>& max_acceleration,
    const std::optional<Eigen::VectorXd>& max_jerk) {
  const Sides s = sides_from_value(side);
  const ControlGroup& group = s == Sides::LEFT ? ControlGroup::LEFT_ARM : ControlGroup::RIGHT_ARM;
  const auto start = static_cast<std::size_t>(group.start);
  const auto count = static_cast<std::size_t>(group.count);
  Eigen::VectorXd position(group.count), velocity(group.count);
  {
    std::lock_guard lock(state_lock);
    if (states.position.size() < start + count) {
      throw std::out_of_range("the robot has no arm joints there");
    }
    for (std::size_t i = 0; i < count; ++i) {
      position[i] = states.position[start + i];
      velocity[i] = states.velocity[start + i];
    }
  }
  auto& sm = smoother(s);
  check_arm_request(p, v, acc, max_velocity, max_acceleration, max_jerk);
  const Eigen::VectorXd zeros = Eigen::VectorXd::Zero(p.size());
  const Eigen::VectorXd& v_ = v ? *v : zeros;
  const Eigen::VectorXd& acc_ = acc ? *acc : zeros;
  const auto as_list = [](const Eigen::VectorXd& x) {
    return std::vector<double>(x.data(), x.data() + x.size());
  };
  if (max_velocity || max_acceleration || max_jerk) {
    // Limits the planner cannot plan with are refused before they are taken: kept, they would
    // fail every later plan of this arm.
    std::vector<double> velocity = max_velocity ? as_list(*max_velocity) : sm.max_velocity();
    std::vector<double> acceleration =
        max_acceleration ? as_list(*max_acceleration) : sm.max_acceleration();
    std::vector<double> jerk = max_jerk ? as_list(*max_jerk) : sm.max_jerk();
    ro::check_joint_limits(ctrl_dt, velocity, acceleration, jerk);
    sm.set_max_velocity(std::move(velocity));
    sm.set_max_acceleration(std::move(acceleration));
    sm.set_max_jerk(std::move(jerk));
  }
  sm.set_target(p, v_, acc_);
  std::vector<Sample> trajectory;
  auto sequence = sm.generate_all(position, velocity);
  while (auto step = sequence.next()) {
    if (trajectory.size() >= options_.max_trajectory_samples) {
      // The motion is abandoned: a fresh smoother with the same limits starts the next plan
      // from the measured state.
      auto fresh = std::make_unique<ro::TrajectorySmoother>(7, ctrl_dt);
      fresh->set_max_velocity(sm.max_velocity());
      fresh->set_max_acceleration(sm.max_acceleration());
      fresh->set_max_jerk(sm.max_jerk());
      (s == Sides::LEFT ? left_smoother_ : right_smoother_) = std::move(fresh);
      throw std::length_error(fmt::format("the motion takes longer than {} s",
                                          options_.max_trajectory_samples * ctrl_dt));
    }
    trajectory.push_back(std::move(*step));
  }
  return trajectory;
}

void RobotServer::service_movej_callback(zn::Query& query) {
  serve(
      query, "movej",
      [&](const Value& request) {
        const MovejMsg msg = MovejMsg::from_value(request);
        if (invalid_side(query, msg.sides)) return;
        const auto entry = [](const std::optional<std::vector<NdArray>>& list,
                              std::size_t i) -> std::optional<Eigen::VectorXd> {
          if (!list) return std::nullopt;
          return protocol::finite_vector(Value(list->at(i)), "a vector");
        };
        // The whole request is checked before any arm's planner is touched, and a plan that fails
        // puts back the limits that earlier sides set: an error reply means no limit changed.
        struct ArmRequest {
          std::optional<Eigen::VectorXd> p, v, acc, max_velocity, max_acceleration, max_jerk;
        };
        std::vector<ArmRequest> requests;
        for (std::size_t i = 0; i < msg.sides.size(); ++i) {
          ArmRequest r{protocol::finite_vector(Value(msg.positions.at(i)), "positions"),
                       entry(msg.velocity, i),
                       entry(msg.acceleration, i),
                       entry(msg.max_velocity, i),
                       entry(msg.max_acceleration, i),
                       entry(msg.max_jerk, i)};
          check_arm_request(*r.p, r.v, r.acc, r.max_velocity, r.max_acceleration, r.max_jerk);
          requests.push_back(std::move(r));
        }
        struct Limits {
          std::vector<double> velocity, acceleration, jerk;
        };
        std::map<Sides, Limits> saved;
        for (const Sides side : {Sides::LEFT, Sides::RIGHT}) {
          const auto& sm = smoother(side);
          saved[side] = {sm.max_velocity(), sm.max_acceleration(), sm.max_jerk()};
        }
        struct PutBack {
          RobotServer& server;
          std::map<Sides, Limits>& limits;
          bool done = false;
          ~PutBack() {
            if (done) return;
            for (auto& [side, l] : limits) {
              auto& sm = server.smoother(side);
              sm.set_max_velocity(std::move(l.velocity));
              sm.set_max_acceleration(std::move(l.acceleration));
              sm.set_max_jerk(std::move(l.jerk));
            }
          }
        } put_back{*this, saved};
        Value::Array reply_list;
        for (std::size_t i = 0; i < msg.sides.size(); ++i) {
          const ArmRequest& r = requests[i];
          const auto trajectory = generate_trajectory(
              msg.sides[i], *r.p, r.v, r.acc, r.max_velocity, r.max_acceleration, r.max_jerk);
          Value::Array samples;
          samples.reserve(trajectory.size());
          for (const auto& [pos, vel] : trajectory) {
            samples.emplace_back(Value::Array{Value(pos), Value(vel)});
          }
          reply_list.emplace_back(std::move(samples));
        }
        put_back.done = true;
        reply(query, Value(std::move(reply_list)));
      },
      [&] { return refuse_arm_motion(query, number_of_joint_); });
}

void RobotServer::service_movel_callback(zn::Query& query) {
  serve(
      query, "movel",
      [&](const Value& request) {
        const MovelMsg msg = MovelMsg::from_value(request);
        const auto limit = [](const std::optional<double>& x, const char* what) {
          if (x && !(std::isfinite(*x) && *x > 0.0)) {
            throw std::invalid_argument(fmt::format("{} must be a positive number", what));
          }
        };
        limit(msg.max_velocity, "max_velocity");
        limit(msg.max_acceleration, "max_acceleration");
        if (msg.max_jerk && !(std::isfinite(*msg.max_jerk) && *msg.max_jerk >= 0.0)) {
          throw std::invalid_argument("max_jerk must be a number not below 0");
        }
        if (invalid_side(query, msg.sides)) return;
        std::vector<std::string> chains;
        for (const auto& side : msg.sides) chains.push_back(side + "_arm");
        const double dt = msg.dt.value_or(ctrl_dt);
        if (!(std::isfinite(dt) && dt > 0.0 && dt <= 1.0)) {
          throw std::invalid_argument("dt must lie in (0, 1] s");
        }
        std::vector<Eigen::VectorXd> starts, ends;
        for (std::size_t i = 0; i < chains.size(); ++i) {
          starts.push_back(protocol::finite_vector(Value(msg.start_poses.at(i)), "pose"));
          ends.push_back(protocol::finite_vector(Value(msg.end_poses.at(i)), "pose"));
          refuse_pure_rotation(chains[i], starts.back(), ends.back());
        }
        // The request's limits plan on a copy of the generator; the server's own takes them only
        // with a plan that is answered, so a request answered with an error changes no limit.
        ro::CartesianTrajectoryGenerator generator = *cartesian_;
        if (msg.max_velocity) generator.max_velocity = *msg.max_velocity;
        if (msg.max_acceleration) generator.max_acceleration = *msg.max_acceleration;
        if (msg.max_jerk) generator.max_jerk = *msg.max_jerk;
        if (msg.max_velocity || msg.max_acceleration || msg.max_jerk) {
          ro::check_line_limits(generator, dt);
        }
        const auto pose_list = [](const std::vector<NdArray>& poses) {
          std::vector<std::string> out;
          for (const auto& p : poses) out.push_back(python_repr(Value(p)));
          return "[" + fmt::format("{}", fmt::join(out, ", ")) + "]";
        };
        {
          // The markers are a picture of the request: a viewer that fails to draw them does not
          // fail the planning.
          VizGuard viz = viz_context();
          if (viz) {
            try {
              movel_markers::show(viz->viewer(), chains, starts, ends);
            } catch (const std::exception& e) {
              logger().error("Failed to set visualization: " + log_text(e.what()));
            }
          }
        }
        logger().info("Generating trajectory for " + log_text(python_list(msg.sides)) + " from " +
                      log_text(pose_list(msg.start_poses)) + " to " +
                      log_text(pose_list(msg.end_poses)));
        std::vector<std::vector<ro::Pose7>> trajectories;
        for (std::size_t i = 0; i < chains.size(); ++i) {
          trajectories.push_back(
              generator.generate(starts[i], ends[i], std::nullopt, std::nullopt, dt));
          logger().info(fmt::format("Generated trajectory for {} with {} points", chains[i],
                                    trajectories.back().size()));
          // A line with no pose (its ends at one place, or the whole move within one step) still
          // ends at its end pose: with no target of its own, the arm would steer towards the
          // target an earlier request left on its task.
          if (trajectories.back().empty()) {
            ro::Pose7 end = ends[i];
            end.tail<4>().normalize();  // the generator checked it is no zero quaternion
            trajectories.back().push_back(end);
          }
        }
        logger().info("Start moving to target pose");
        const auto move_target = [&](std::size_t chain, const ro::Pose7& pose) {
          VizGuard viz = viz_context();
          if (viz) movel_markers::place_target(viz->viewer(), chains[chain], pose);
        };
        const auto path = ro::follow_cartesian_trajectories(
            *robot_, chains, std::move(trajectories), dt, 1e-5, {}, monotonic_clock(), move_target);
        {
          VizGuard viz = viz_context();
          if (viz) movel_markers::hide(viz->viewer(), chains);
        }
        if (path.outcome == ro::CartesianIkPath::Outcome::NotConverged) {
          throw std::runtime_error("the arms did not reach the last poses");
        }
        if (path.outcome == ro::CartesianIkPath::Outcome::TimeLimitReached) {
          throw std::runtime_error("planning took longer than its time limit");
        }
        Value::Array joints;
        joints.reserve(path.path.size());
        for (const auto& q : path.path) joints.emplace_back(q);
        *cartesian_ = generator;
        reply(query, Value(std::move(joints)));
      },
      [&] { return refuse_arm_motion(query, number_of_joint_); });
}

}  // namespace velmora_qvx::sdk
