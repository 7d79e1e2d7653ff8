/*
 * Switches part of a running robot's upper body to current control, streams gravity-holding
 * currents to it and puts the robot back afterwards. Construction saves the server's modes and
 * gains and makes the switch; the owner then calls run() in a loop. Each step reads the joints,
 * computes gravity on the model, passes it through the impedance controller when tracking, and
 * sends currents. The flag released_ ties both ends together: it turns false just before the
 * switch and true again only once release() has restored everything. Commands cover all 32 robot
 * joints, while control works on the 20 upper-body entries, entry k being robot joint 12 + k.
 */
#include "velmora_qvx/algorithm/qv1/impedance_controller/freedrag.hpp"

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <exception>
#include <numbers>
#include <stdexcept>

#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "velmora_qvx/sdk/core/key_error.hpp"
#include "velmora_qvx/sdk/core/logger.hpp"
#include "velmora_qvx/sdk/kinematics/pinocchio_prebuilt.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace velmora_qvx::algorithm::qv1 {

namespace {

using sdk::ControlMode;

constexpr int kLegJoints = kNumberOfJoints - kUpbodyJointNum;  // 12
// 5 ms in nanoseconds, so run() makes at most 200 steps a second.
constexpr std::chrono::nanoseconds kStepPeriod{5'000'000};

// Robot joints held by position while tracking, and the desired upper-body entry of each.
constexpr std::array<int, 7> kHeldJoints = {15, 16, 17, 23, 24, 30, 31};
// Each entry is the robot joint above it minus the 12 leg joints: joint 15 reads entry 3, joint 23
// entry 11, joint 31 entry 19. The two lists are walked in parallel, so they must keep the same
// length and order.
constexpr std::array<int, 7> kHeldEntries = {3, 4, 5, 11, 12, 18, 19};

// Fractions of a nanosecond are cut off, not rounded; 0.1 s becomes 100,000,000 ns.
std::chrono::nanoseconds seconds(double s) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
}

// +1 everywhere, -1 where the two conventions differ.
std::array<double, kUpbodyJointNum> sign_vector() {
  // The array starts uninitialised, so the fill has to come before the flips. Entry 1 turns
  // negative, for example, which is robot joint 13. Because each factor is +1 or -1, the same
  // multiplication converts in either direction.
  std::array<double, kUpbodyJointNum> sign;
  sign.fill(1.0);
  for (const int i : FreeDrag::negate_index) sign[static_cast<std::size_t>(i)] = -1.0;
  return sign;
}

// Guards the fixed-position reads and Eigen arithmetic that follow, since Eigen checks sizes only
// by assertions, which release builds usually drop. `what` opens the error text and should name
// the quantity.
void require_size(const Eigen::VectorXd& v, Eigen::Index n, const std::string& what) {
  if (v.size() != n) {
    throw std::invalid_argument(what + " has " + std::to_string(v.size()) + " entries, not " +
                                std::to_string(n));
  }
}

}  // namespace

// The base builds the kinematic model first, so a bad configuration fails before the robot is
// touched. A null clock is replaced by the monotonic one; a null client is refused in start().
FreeDrag::FreeDrag(const std::string& config_path, std::unique_ptr<FreeDragClient> client,
                   std::shared_ptr<sdk::SteadyClock> clock)
    : RobotWrapper(config_path),
      client_(std::move(client)),
      clock_(clock ? std::move(clock) : sdk::monotonic_clock()) {
  start();
}

// Same sequence as the path constructor, with the configuration already parsed.
FreeDrag::FreeDrag(const YAML::Node& config, std::unique_ptr<FreeDragClient> client,
                   std::shared_ptr<sdk::SteadyClock> clock)
    : RobotWrapper(config),
      client_(std::move(client)),
      clock_(clock ? std::move(clock) : sdk::monotonic_clock()) {
  start();
}

// An exception leaving a destructor would end the program, so a failed release is logged instead.
// The client is still alive here, because members are destroyed after this body. This does not run
// when a constructor throws, which is why start() cleans up for itself.
FreeDrag::~FreeDrag() {
  try {
    release();
  } catch (const std::exception& e) {
    sdk::Logger::instance().error(std::string("[FreeDrag] Could not put the robot back: ") +
                                  e.what());
  }
}

void FreeDrag::start() {
  if (!client_) throw std::invalid_argument("FreeDrag needs a robot client");
  // N·m per A of robot joints 12..31 (the two arms alike).
  current_to_torque_ = {2.68,  2.68, 2.68, 1.0,  1.0,  1.0,   5.46,  5.46,  6.828, 6.828,
                        2.048, 1.0,  1.0,  5.46, 5.46, 6.828, 6.828, 2.048, 1.0,   1.0};
  // What the robot runs now, so that leaving can put it back.
  saved_ = client_->control_settings();
  // Until this pause is over only a read has reached the client, and released_ is still true, so
  // an error up to here leaves nothing to put back.
  pause(0.5);
  // Must come before the first switching call: release() returns at once while released_ is true,
  // so a failure halfway through the switch would otherwise not be undone.
  released_ = false;
  try {
    enable_mixed_control();
  } catch (...) {
    // The switch is half done: put the robot back before the error leaves.
    try {
      release();
    } catch (const std::exception& e) {
      sdk::Logger::instance().error(std::string("[FreeDrag] Could not put the robot back: ") +
                                    e.what());
    }
    // The error of the switch itself goes to the caller; one from the clean-up above is only
    // logged and does not replace it.
    throw;
  }
  last_record_desired_position_.reset();
}

// Waits on clock_, so a clock handed to the constructor governs these pauses as well as the pacing
// of run().
void FreeDrag::pause(double s) { clock_->sleep_until(clock_->now() + seconds(s)); }

// The robot is enabled before the modes change, with 0.1 s between the two calls. No settings are
// saved here; release() goes back to those start() read.
void FreeDrag::enable_mixed_control() {
  client_->set_enable(true);
  pause(0.1);
  set_mixed_mode_gains();
}

// Built once on the first call and kept for the rest of the program, so the returned reference
// stays valid. Both lists hold 32 values in the joint order that set_mixed_mode_gains() uses for
// the modes.
const std::pair<std::vector<double>, std::vector<double>>& FreeDrag::mixed_mode_pd_gains() {
  // clang-format off
  static const std::pair<std::vector<double>, std::vector<double>> gains{
      {1.0, 1.0, 1.0, 1.0, 0.1, 0.1,           // left leg
       1.0, 1.0, 1.0, 1.0, 0.1, 0.1,           // right leg
       0.5, 0.5, 0.5,                          // waist
       130, 130, 130,                          // head
       0.5, 0.5, 0.5, 0.5, 0.5, 130, 130,      // left arm
       0.5, 0.5, 0.5, 0.5, 0.5, 130, 130},     // right arm
      {0.4, 0.2, 0.3, 0.4, 0.06, 0.06,
       0.4, 0.2, 0.3, 0.4, 0.06, 0.06,
       0.3, 0.3, 0.3,
       5.0, 5.0, 5.0,
       0.05, 0.05, 0.05, 0.05, 0.05, 5.0, 5.0,
       0.05, 0.05, 0.05, 0.05, 0.05, 5.0, 5.0}};
  // clang-format on
  return gains;
}

void FreeDrag::set_mixed_mode_gains() {
  // The list is built by appending, so the order of the calls below is the robot's joint order: 12
  // + 3 + 3 + 5 + 2 + 5 + 2 = 32. Current mode lands on joints 12 to 14, 18 to 22 and 25 to 29.
  // Changing one count shifts every joint after it.
  std::vector<ControlMode> modes(kLegJoints, ControlMode::PD);
  const auto add = [&](int n, ControlMode mode) { modes.insert(modes.end(), n, mode); };
  add(3, ControlMode::CURRENT);  // waist
  add(3, ControlMode::PD);       // head
  add(5, ControlMode::CURRENT);  // first five left arm joints
  add(2, ControlMode::PD);       // last two
  add(5, ControlMode::CURRENT);  // first five right arm joints
  add(2, ControlMode::PD);       // last two
  client_->set_control_modes(modes);
  pause(0.1);

  const auto& [kp, kd] = mixed_mode_pd_gains();
  std::vector<double> ki(kNumberOfJoints, 0.0);
  // The first five joints of each arm, the arm joints in current mode. The waist, also in current
  // mode, keeps a zero integral gain.
  for (const int j : {18, 19, 20, 21, 22, 25, 26, 27, 28, 29}) {
    ki[static_cast<std::size_t>(j)] = 0.0001;
  }
  // One stiffness list serves both the position and the PD loop, and one damping list serves as
  // velocity gain and PD damping, so an edit to mixed_mode_pd_gains() changes both uses.
  client_->set_gains({{"position_control_kp", kp},
                      {"velocity_control_kp", kd},
                      {"velocity_control_ki", ki},
                      {"pd_control_kp", kp},
                      {"pd_control_kd", kd}});
}

// The length follows the argument, so the caller must pass 20 values to get a full 32-value
// command. The result is always 0; failures arrive as exceptions from the client.
int FreeDrag::set_current(const Eigen::VectorXd& upbody_current_cmd) {
  Eigen::VectorXd command(kLegJoints + upbody_current_cmd.size());
  command.head(kLegJoints).setZero();
  command.tail(upbody_current_cmd.size()) = upbody_current_cmd;
  client_->control_joints("current", command);
  return 0;
}

// The direction text is tested before the client is asked, so a misspelt one costs no reading. The
// legs are cut off: out[0] is robot joint 12.
Eigen::VectorXd FreeDrag::get_current(const std::string& direction) {
  if (direction != "urdf" && direction != "real") {
    throw std::invalid_argument("Invalid direction. Available options are 'urdf' or 'real' ");
  }
  const Eigen::VectorXd current = client_->joint_current();
  require_size(current, kNumberOfJoints, "The measured current");
  Eigen::VectorXd out = current.segment(kUpbodyFirstJoint, kUpbodyJointNum);
  // Currents arrive in the robot's own convention.
  if (direction == "urdf") {
    const auto sign = sign_vector();
    for (int i = 0; i < kUpbodyJointNum; ++i) out[i] *= sign[static_cast<std::size_t>(i)];
  }
  return out;
}

int FreeDrag::set_position(const JointSelection& group, const Eigen::VectorXd& position,
                           double duration, bool blocking) {
  client_->move_joints(group, position, duration, blocking);
  return 0;
}

// Works on its own copy of the reading and returns it whole, legs included. For example, 0.5 rad
// on robot joint 13 comes back as about -28.65 with "real" and "deg", but as 0.5 with "urdf" and
// "rad".
Eigen::VectorXd FreeDrag::read_joints(Eigen::VectorXd values, const std::string& direction,
                                      const std::string& unit, const char* what) {
  require_size(values, kNumberOfJoints, std::string("The measured ") + what);
  // Positions and velocities arrive in the model's convention; the legs are never converted.
  const auto sign = sign_vector();
  for (int i = 0; i < kUpbodyJointNum; ++i) {
    double& value = values[kUpbodyFirstJoint + i];
    if (direction == "real") value *= sign[static_cast<std::size_t>(i)];
    if (unit == "deg") value *= 180.0 / std::numbers::pi;
  }
  return values;
}

Eigen::VectorXd FreeDrag::get_position(const std::string& direction, const std::string& unit) {
  if (direction != "urdf" && direction != "real") {
    throw std::invalid_argument(
        "Invalid position direction. Available options are 'urdf' or 'real' ");
  }
  if (unit != "deg" && unit != "rad") {
    throw std::invalid_argument("Invalid position unit. Available options are 'deg' or 'rad' ");
  }
  return read_joints(client_->joint_positions(), direction, unit, "position");
}

Eigen::VectorXd FreeDrag::get_velocity(const std::string& direction, const std::string& unit) {
  if (direction != "urdf" && direction != "real") {
    throw std::invalid_argument(
        "Invalid velocity direction. Available options are 'urdf' or 'real' ");
  }
  if (unit != "deg" && unit != "rad") {
    throw std::invalid_argument("Invalid velocity unit. Available options are 'deg' or 'rad' ");
  }
  return read_joints(client_->joint_velocity(), direction, unit, "velocity");
}

// Follows the order of the configured joint names, not the model's velocity order. The values are
// as old as the last call that set the model's velocities, normally the last run().
Eigen::VectorXd FreeDrag::v_real() const {
  const auto& names = config().joint_names;
  Eigen::VectorXd out(static_cast<Eigen::Index>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    out[static_cast<Eigen::Index>(i)] = get_v_from_name(names[i]);
  }
  return out;
}

void FreeDrag::run(const std::optional<Eigen::VectorXd>& desired_position,
                   const std::optional<Eigen::VectorXd>& desired_velocity,
                   const std::optional<Eigen::VectorXd>& desired_acceleration, double desired_dt,
                   bool enable_track) {
  // Taken before the readings, so that their time and the computation count towards the 5 ms.
  const std::chrono::nanoseconds start = clock_->now();

  const Eigen::VectorXd q = get_position("urdf", "rad");
  const Eigen::VectorXd dq = get_velocity("urdf", "rad");
  // No acceleration is measured; the impedance controller is given zeros in its place.
  const Eigen::VectorXd ddq = Eigen::VectorXd::Zero(dq.size());
  // The model's velocity state follows the measurement (v_real reads it).
  set_joint_velocities(dq);

  // Gravity at the measured joints, the base at the stored configuration's pose.
  const Eigen::VectorXd q_pin = q_real2pin(q);
  const Eigen::VectorXd zero_v = Eigen::VectorXd::Zero(model().nv);
  std::vector<int> idx_v;
  // The gravity vector is in the model's velocity order, so each robot joint needs its index
  // there. The configured names must be in robot joint order and reach joint 31, or the at() below
  // throws.
  for (const auto& name : config().joint_names) idx_v.push_back(get_idx_v_from_name(name));
  const Eigen::VectorXd g = get_joint_torque(q_pin, zero_v, zero_v);
  Eigen::VectorXd tau_g(kUpbodyJointNum);
  for (int k = 0; k < kUpbodyJointNum; ++k) {
    tau_g[k] = g[idx_v.at(static_cast<std::size_t>(kUpbodyFirstJoint + k))];
  }
  // Divides by the N·m per A of each joint: 26.8 N·m on entry 0, with its 2.68, becomes 10 A.
  const auto to_current = [&](const Eigen::VectorXd& torque) {
    Eigen::VectorXd current(kUpbodyJointNum);
    for (int k = 0; k < kUpbodyJointNum; ++k) {
      current[k] = torque[k] / current_to_torque_[static_cast<std::size_t>(k)];
    }
    return current;
  };

  if (!enable_track) {
    // Unclipped: the gravity currents go as the model gives them.
    set_current(to_current(tau_g));
  } else {
    if (!desired_position) {
      throw std::invalid_argument("desired_position is required when enable_track is True");
    }
    require_size(*desired_position, kUpbodyJointNum, "desired_position");
    Eigen::VectorXd velocity;
    if (desired_velocity) {
      velocity = *desired_velocity;
    } else if (last_record_desired_position_) {
      // The target's own speed, from this target and the one of the last tracking step: a move of
      // 0.01 rad with desired_dt 0.005 gives 2 rad/s. desired_dt must therefore be the non-zero
      // time between the two targets. The first tracking step has no earlier target and takes zero
      // velocity.
      velocity = (*desired_position - *last_record_desired_position_) / desired_dt;
    } else {
      velocity = Eigen::VectorXd::Zero(kUpbodyJointNum);
    }
    const Eigen::VectorXd acceleration =
        desired_acceleration ? *desired_acceleration : Eigen::VectorXd::Zero(kUpbodyJointNum);
    // All size checks stand before the first command, so a wrong length throws with nothing sent
    // in this step.
    require_size(velocity, kUpbodyJointNum, "desired_velocity");
    require_size(acceleration, kUpbodyJointNum, "desired_acceleration");

    // The controller must get the new state before get_output() is asked, or the torque would
    // answer the previous step's measurement and target.
    motion_controller_.update_controller_state(q.segment(kUpbodyFirstJoint, kUpbodyJointNum),
                                               dq.segment(kUpbodyFirstJoint, kUpbodyJointNum),
                                               ddq.segment(kUpbodyFirstJoint, kUpbodyJointNum),
                                               *desired_position, velocity, acceleration);
    const Eigen::VectorXd tau = motion_controller_.get_output(tau_g);
    set_current(to_current(tau));

    Eigen::VectorXd held(static_cast<Eigen::Index>(kHeldEntries.size()));
    for (std::size_t i = 0; i < kHeldEntries.size(); ++i) {
      held[static_cast<Eigen::Index>(i)] = (*desired_position)[kHeldEntries[i]];
    }
    client_->move_joints(std::vector<int>(kHeldJoints.begin(), kHeldJoints.end()), held, 0.0,
                         false);
    // Recorded only after both commands went through; if one throws, the next velocity estimate
    // still starts from the earlier target.
    last_record_desired_position_ = *desired_position;
  }

  // Pace to 5 ms; an overrun is not made up.
  const std::chrono::nanoseconds elapsed = clock_->now() - start;
  // A step that took 3 ms sleeps the remaining 2; one that took 7 returns at once, and the next
  // step counts its 5 ms from its own start.
  if (elapsed > kStepPeriod) return;
  clock_->sleep_until(start + kStepPeriod);
}

Eigen::VectorXd FreeDrag::get_joint_torque(const Eigen::VectorXd& q, const Eigen::VectorXd&,
                                           const Eigen::VectorXd&) {
  try {
    // Pinocchio writes the result into the shared data() workspace; returning by value gives the
    // caller a copy that later computations do not overwrite.
    return pinocchio::computeGeneralizedGravity(model(), data(), q);
  } catch (const sdk::KeyError&) {
    throw std::runtime_error("Some config wrong in dynamic_parameters.json.");
  }
}

Eigen::MatrixXd FreeDrag::get_joint_torque_regressor(const Eigen::VectorXd& q,
                                                     const Eigen::VectorXd& v,
                                                     const Eigen::VectorXd& a) {
  // The matrix has as many columns as get_inertia_params() without an index has entries.
  return sdk::compute_joint_torque_regressor(model(), data(), q, v, a);
}

Eigen::VectorXd FreeDrag::get_inertia_params(std::optional<int> index) const {
  const auto& m = model();
  if (index) {
    // The index counts model joints, where 0 is the universe, not robot joints. The sign is tested
    // first because a negative value cast to size_t would turn into a huge one.
    if (*index < 0 || static_cast<std::size_t>(*index) >= m.inertias.size()) {
      throw std::out_of_range("Model joint " + std::to_string(*index) + " does not exist");
    }
    return m.inertias[static_cast<std::size_t>(*index)].toDynamicParameters();
  }
  Eigen::VectorXd params = Eigen::VectorXd::Zero(10 * (m.njoints - 1));
  // Starts at 1 to leave out the universe, so model joint i fills the ten entries from 10 (i - 1):
  // joint 3 takes 20 to 29.
  for (int i = 1; i < m.njoints; ++i) {
    params.segment<10>(10 * (i - 1)) =
        m.inertias[static_cast<std::size_t>(i)].toDynamicParameters();
  }
  return params;
}

void FreeDrag::release() {
  if (released_) return;
  // Position targets first, at the measured posture, so the joints that leave current mode
  // hold where they are; then the saved gains, then the saved modes. Each step is tried even
  // when one before it failed (the modes matter most); the first error is thrown at the end.
  std::exception_ptr first_error;
  // Runs one step and keeps only the first error, so a later failure cannot hide the one that came
  // before it.
  const auto attempt = [&](const auto& step) {
    try {
      step();
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
  };
  // The posture is read inside the attempt, so a failed reading also counts as a failed step and
  // the gains and modes are still restored.
  attempt([&] { client_->control_joints("position", client_->joint_positions()); });
  if (saved_) {
    attempt([&] { client_->set_gains(saved_->gains); });
    attempt([&] { client_->set_control_modes(saved_->control_mode); });
  }
  // Leaves before released_ is set, so after a failure the next call, or the destructor, repeats
  // all the steps.
  if (first_error) std::rethrow_exception(first_error);
  released_ = true;
}

}  // namespace velmora_qvx::algorithm::qv1
