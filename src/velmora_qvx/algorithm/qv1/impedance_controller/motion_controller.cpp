/*
 * Computes joint torques from a spring-damper law on top of gravity compensation and sends them as
 * motor currents to the waist, shoulders and elbows, while the legs, head and wrists stay under
 * PD. Enabling saves the server's modes and gains before installing the mixed ones; disabling or a
 * servo on gives the saved record back with the posture and the weight carried there. A target
 * enters through run() or step(), which commands the server once and notes in held_ what it
 * commanded. Between targets hold() recomputes the currents from fresh measurements and that note.
 * One mutex guards the mode's state, and the gravity work data has a lock of its own.
 */
#include "velmora_qvx/algorithm/qv1/impedance_controller/motion_controller.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "velmora_qvx/sdk/core/logger.hpp"
#include "velmora_qvx/sdk/kinematics/robot_wrapper.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace velmora_qvx::algorithm::qv1 {

namespace {

using sdk::ControlMode;

constexpr const char* kInitFailed = "init failed,check dimension .";

// Lets a constructor's initializer list pass literal gains; the result has exactly as many entries
// as the list.
Eigen::VectorXd vec(std::initializer_list<double> values) {
  Eigen::VectorXd out(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (const double v : values) out[i++] = v;
  return out;
}

// Targets closer together than this keep the velocity estimate's history; a longer gap
// restarts it (the clients are expected to stream above 80 Hz).
// Compared in whole nanoseconds, so a gap of exactly 12.5 ms is not a reset.
constexpr std::chrono::nanoseconds kHistoryGap{12'500'000};
// The oldest target is dropped beyond this count. At 100 Hz, 20 targets span 19 intervals, or 190
// ms.
constexpr std::size_t kHistoryCapacity = 20;
// Below this count the target velocity is taken as zero. At 100 Hz the tenth target comes 90 ms
// after the first, and the estimate then rests on 9 slopes.
constexpr std::size_t kMinHistoryForEstimate = 10;

// Robot joints held by position while tracking: the head and both wrists, the upper-body
// joints that the mode leaves under PD control.
constexpr std::array<int, 9> kPositionHeldJoints = {15, 16, 17, 22, 23, 24, 29, 30, 31};

}  // namespace

// ---- Joint impedance law ---------------------------------------------------------------------

JointImpedanceController::JointImpedanceController(int order, int dim, Eigen::VectorXd k,
                                                   Eigen::VectorXd b, Eigen::VectorXd m,
                                                   Eigen::VectorXd max_effort)
    : order_(order),
      dim_(dim),
      k_(std::move(k)),
      b_(std::move(b)),
      m_(std::move(m)),
      max_effort_(std::move(max_effort)) {
  // The checks read the members because the parameters have been moved from by now. The mass list
  // must have dim entries even when the order is below 3 and it is not used.
  if (order_ > 3 || order_ < 0 || dim_ <= 0 || k_.size() != dim_ || b_.size() != dim_ ||
      m_.size() != dim_ || max_effort_.size() != dim_) {
    throw std::runtime_error(kInitFailed);
  }
  // With measured and desired states both zero, get_output() returns the clipped feedforward until
  // the first update.
  for (auto* state :
       {&q_current_, &qd_current_, &qdd_current_, &q_desired_, &qd_desired_, &qdd_desired_}) {
    *state = Eigen::VectorXd::Zero(dim_);
  }
}

void JointImpedanceController::set_impedance_coeff(const Eigen::VectorXd& impedance_k,
                                                   const Eigen::VectorXd& impedance_b) {
  // Both sizes are checked before either list is stored, so a refused call leaves the old pair in
  // force.
  if (impedance_k.size() != dim_ || impedance_b.size() != dim_) {
    throw std::invalid_argument("Dimensional Error in the Impedance Coefficient Matrix ");
  }
  k_ = impedance_k;
  b_ = impedance_b;
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> JointImpedanceController::get_impedance_coeff() const {
  return {k_, b_};
}

std::pair<double, double> JointImpedanceController::get_impedance_coeff(int index) const {
  // Checked by hand because Eigen's own index check is an assertion, which builds with NDEBUG
  // drop.
  if (index < 0 || index >= dim_) {
    throw std::out_of_range("index " + std::to_string(index) + " is out of bounds for " +
                            std::to_string(dim_) + " joints");
  }
  return {k_[index], b_[index]};
}

// Sizes are not checked here. get_output() later reads the first dim entries of what is stored, so
// each vector must have at least that many.
void JointImpedanceController::update_controller_state(
    const ConstVector& q_current, const ConstVector& qd_current, const ConstVector& qdd_current,
    const ConstVector& q_desired, const ConstVector& qd_desired, const ConstVector& qdd_desired) {
  q_current_ = q_current;
  qd_current_ = qd_current;
  qdd_current_ = qdd_current;
  q_desired_ = q_desired;
  qd_desired_ = qd_desired;
  qdd_desired_ = qdd_desired;
}

void JointImpedanceController::clip_torque(Eigen::Ref<Eigen::VectorXd> output) const {
  for (Eigen::Index i = 0; i < dim_; ++i) {
    // A NaN fails the comparison and passes unchanged.
    if (std::abs(output[i]) > max_effort_[i]) {
      // The sign is kept: with a limit of 50, an output of -63 becomes -50.
      output[i] = output[i] > 0.0 ? max_effort_[i] : -max_effort_[i];
    }
  }
}

// At order 0 the caller's own vector is clipped in place as well as returned; at higher orders it
// is left unchanged.
Eigen::VectorXd JointImpedanceController::get_output(Eigen::VectorXd& feedforward) const {
  if (order_ == 0) {
    clip_torque(feedforward);
    return feedforward;
  }
  // The cast selects the const overload; without it this method would call itself without end.
  return get_output(static_cast<const Eigen::VectorXd&>(feedforward));
}

Eigen::VectorXd JointImpedanceController::get_output(const Eigen::VectorXd& feedforward) const {
  // The copy gives tau its size; output_at() then overwrites the first dim entries.
  Eigen::VectorXd tau = feedforward;
  output_at(feedforward, q_current_, qd_current_, qdd_current_, q_desired_, qd_desired_,
            qdd_desired_, tau);
  return tau;
}

// Takes the states as arguments instead of reading the stored ones, so hold_locked() can evaluate
// the law without disturbing what the last step stored.
void JointImpedanceController::output_at(
    const ConstVector& feedforward, const ConstVector& q_current, const ConstVector& qd_current,
    const ConstVector& qdd_current, const ConstVector& q_desired, const ConstVector& qd_desired,
    const ConstVector& qdd_desired, Eigen::Ref<Eigen::VectorXd> out) const {
  // Terms in this order (stiffness, damping, mass), each per joint; those above the order are
  // not evaluated.
  for (Eigen::Index i = 0; i < dim_; ++i) {
    // With order 2, feedforward 3, k 60, b 5, a position 0.1 rad past the target and a velocity
    // 0.2 rad/s above it, the torque is 3 - 6 - 1 = -4.
    double tau = feedforward[i];
    if (order_ >= 1) tau = tau - k_[i] * (q_current[i] - q_desired[i]);
    if (order_ >= 2) tau = tau - b_[i] * (qd_current[i] - qd_desired[i]);
    if (order_ >= 3) tau = tau - m_[i] * (qdd_current[i] - qdd_desired[i]);
    out[i] = tau;
  }
  // The limit applies to the whole sum, feedforward included, not to the feedback terms alone.
  clip_torque(out);
}

// Fixed gains in upper-body order: waist, head, left shoulder and elbow, left wrist, then the
// right arm likewise. The head and the last two joints of each wrist have zero stiffness and
// damping, so they get the clipped feedforward alone. The mass list is there for the size check;
// order 2 does not use it.
UpbodyImpedanceController1::UpbodyImpedanceController1()
    : JointImpedanceController(2, kUpbodyJointNum,
                               vec({60.0, 60.0, 60.0, 0.0,  0.0,  0.0,  60.0, 70.0, 70.0, 60.0,
                                    14.0, 0.0,  0.0,  60.0, 70.0, 70.0, 60.0, 14.0, 0.0,  0.0}),
                               vec({5.0, 5.0, 5.0, 0.0, 0.0, 0.0, 5.0, 5.0, 5.0, 5.0,
                                    1.0, 0.0, 0.0, 5.0, 5.0, 5.0, 5.0, 1.0, 0.0, 0.0}),
                               Eigen::VectorXd::Zero(kUpbodyJointNum),
                               Eigen::VectorXd::Constant(kUpbodyJointNum, 50.0)) {}

// ---- Upper-body impedance mode ----------------------------------------------------------------

// The generalized gravity on a work data of the mode's own, so the step never touches the data
// that the server's tick and its kinematics services use.
struct UpbodyImpedanceController::Gravity {
  // The data is sized from the model, which is held by reference and must outlive this object.
  // Each gravity computation writes into the data, so users hold the mutex until they have copied
  // the result out.
  explicit Gravity(const pinocchio::Model& m) : model(m), data(m) {}
  const pinocchio::Model& model;
  pinocchio::Data data;
  std::mutex mutex;
};

namespace {

// A list of numbers of the section, or its default when the key is missing.
std::vector<double> section_list(const YAML::Node& section, const char* key,
                                 std::vector<double> fallback) {
  // A missing key gives an undefined node, on which a type query throws, so IsDefined() is asked
  // first.
  if (!section.IsDefined() || !section.IsMap()) return fallback;
  const YAML::Node node = section[key];
  if (!node.IsDefined() || node.IsNull()) return fallback;
  try {
    // Only the element type is checked here. The impedance lists have their length checked by the
    // controller's constructor, the head and wrist lists by put_three().
    return node.as<std::vector<double>>();
  } catch (const YAML::Exception& e) {
    throw std::invalid_argument(std::string("upper_impedance_controller.") + key +
                                " must be a list of numbers: " + e.what());
  }
}

// Copies the numbers, so the result does not depend on the argument's lifetime.
Eigen::VectorXd to_eigen(const std::vector<double>& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Writes `values` (3 of them) into entries first..first+2; other lengths cannot be stored.
void put_three(std::vector<double>& into, int first, const std::vector<double>& values,
               const char* key) {
  // Checked before the copy, so a list of the wrong length leaves the table untouched. The caller
  // sees to it that the table reaches entry first + 2.
  if (values.size() != 3) {
    throw std::invalid_argument(std::string("upper_impedance_controller.") + key +
                                " needs 3 values, got " + std::to_string(values.size()));
  }
  std::copy(values.begin(), values.end(), into.begin() + first);
}

}  // namespace

// A torque is divided by its entry to give a current: 13.4 N·m at a waist joint is 13.4 / 2.68 = 5
// A. The 1.0 entries belong to the head and wrists, which this mode leaves under PD. The table has
// static storage, so the reference stays valid.
const std::array<double, kUpbodyJointNum>& UpbodyImpedanceController::current_to_torque() {
  // N·m per A of robot joints 12..31.
  static const std::array<double, kUpbodyJointNum> table = {2.68, 2.68,  2.68,  1.0, 1.0, 1.0, 5.46,
                                                            5.46, 6.828, 6.828, 1.0, 1.0, 1.0, 5.46,
                                                            5.46, 6.828, 6.828, 1.0, 1.0, 1.0};
  return table;
}

UpbodyImpedanceController::UpbodyImpedanceController(ImpedanceServer& server,
                                                     const sdk::RobotWrapper& robot,
                                                     const YAML::Node& config,
                                                     std::shared_ptr<sdk::SteadyClock> clock)
    : server_(server), robot_(robot), clock_(clock ? std::move(clock) : sdk::monotonic_clock()) {
  // Upper-body entry i is robot joint 12 + i, so entry 0 is joint 12 and entry 19 is joint 31.
  for (int i = 0; i < kUpbodyJointNum; ++i) ctrl_idx_[static_cast<std::size_t>(i)] = 12 + i;
  // When the configuration is not a map, an empty node stands in and each list takes its default.
  const YAML::Node section = config.IsMap() ? config["upper_impedance_controller"] : YAML::Node();
  // The 20 entries run waist 3, head 3, left shoulder and elbow 4, left wrist 3, right shoulder
  // and elbow 4, right wrist 3; b, m and max_effort follow the same order.
  const auto k = section_list(section, "k", {60, 60, 60, 15, 15, 15, 60, 70, 70, 60,
                                             15, 15, 15, 60, 70, 70, 60, 15, 15, 15});
  const auto b =
      section_list(section, "b", {5, 5, 5, 1, 1, 1, 5, 5, 5, 5, 1, 1, 1, 5, 5, 5, 5, 1, 1, 1});
  const auto m = section_list(section, "m", std::vector<double>(kUpbodyJointNum, 0.0));
  const auto max_effort =
      section_list(section, "max_effort", std::vector<double>(kUpbodyJointNum, 50.0));
  // These lists are only stored here. A wrong length comes to light in mixed_gains(), when the
  // mode is enabled.
  head_kp_ = section_list(section, "head_kp", {10, 10, 10});
  head_kd_ = section_list(section, "head_kd", {0.5, 0.5, 0.5});
  left_wrist_kp_ = section_list(section, "left_wrist_kp", {112.06, 10, 10});
  left_wrist_kd_ = section_list(section, "left_wrist_kd", {3.7, 0.5, 0.5});
  right_wrist_kp_ = section_list(section, "right_wrist_kp", {112.06, 10, 10});
  right_wrist_kd_ = section_list(section, "right_wrist_kd", {3.7, 0.5, 0.5});
  // Order 2 means stiffness and damping. The mass list is not evaluated but must still have 20
  // entries, like the others, or this throws.
  controller_ = std::make_unique<JointImpedanceController>(
      2, kUpbodyJointNum, to_eigen(k), to_eigen(b), to_eigen(m), to_eigen(max_effort));
  gravity_ = std::make_unique<Gravity>(robot_.model());

  // The places the tick writes a measurement to and reads a torque from, found once.
  const auto& names = robot_.config().joint_names;
  for (std::size_t j = 0; j < idx_q_.size(); ++j) {
    // -1 marks a joint without a place in the model: hold_locked() then does not write its
    // position and gives it zero gravity torque. Joints beyond the end of the name list stay
    // marked this way.
    idx_q_[j] = idx_v_[j] = -1;
    if (j >= names.size()) continue;
    try {
      idx_q_[j] = robot_.get_idx_q_from_name(names[j]);
      idx_v_[j] = robot_.get_idx_v_from_name(names[j]);
    } catch (const std::out_of_range&) {
      idx_q_[j] = idx_v_[j] = -1;  // locked: no gravity torque, as upbody_gravity gives it
    }
  }
  // Sized once here, because hold_locked() writes most of them entry by entry and does not resize
  // them first.
  for (auto* v : {&held_.p, &held_.v, &held_.acc, &held_.q, &held_.qd, &held_.zeros, &held_.gravity,
                  &held_.torque}) {
    *v = Eigen::VectorXd::Zero(kUpbodyJointNum);
  }
  held_.currents = Eigen::VectorXd::Zero(kNumberOfJoints);
  // hold_locked() overwrites only the entries of joints found above, so the others need a valid
  // value to begin with.
  held_.q_pin = robot_.q0();
}

// Defined here because destroying the unique_ptr needs the complete Gravity type, which this file
// defines.
UpbodyImpedanceController::~UpbodyImpedanceController() = default;

// One mode per robot joint, built in joint order: 12 legs, then 3 + 3 + 4 + 3 + 4 + 3 = 20 for the
// upper body. The CURRENT entries fall on joints 12-14, 18-21 and 25-28, and current_joints() must
// list the same ones.
std::vector<ControlMode> UpbodyImpedanceController::mixed_modes() const {
  std::vector<ControlMode> modes(kNumberOfJoints - kUpbodyJointNum, ControlMode::PD);
  const auto add = [&](int n, ControlMode mode) { modes.insert(modes.end(), n, mode); };
  add(3, ControlMode::CURRENT);  // waist
  add(3, ControlMode::PD);       // head
  add(4, ControlMode::CURRENT);  // left shoulder and elbow
  add(3, ControlMode::PD);       // left wrist
  add(4, ControlMode::CURRENT);  // right shoulder and elbow
  add(3, ControlMode::PD);       // right wrist
  return modes;
}

UpbodyImpedanceController::GainTables UpbodyImpedanceController::mixed_gains() const {
  // Legs soft PD; waist, shoulders and elbows (current-driven) keep loop gains for when they
  // are switched back; head and wrists from the configuration below.
  GainTables g;
  // clang-format off
  g.kp = {1.0, 1.0, 1.0, 1.0, 0.1, 0.1,     // left leg
          1.0, 1.0, 1.0, 1.0, 0.1, 0.1,     // right leg
          0.5, 0.5, 0.5,                    // waist
          10.0, 10.0, 10.0,                 // head
          0.5, 0.5, 0.5, 0.5,               // left shoulder and elbow
          112.06, 10.0, 10.0,               // left wrist
          0.5, 0.5, 0.5, 0.5,               // right shoulder and elbow
          112.06, 10.0, 10.0};              // right wrist
  // Same layout as kp. enable_locked() sends this table both as the PD damping and as the
  // proportional gain of the velocity loop.
  g.kd = {0.4, 0.2, 0.3, 0.4, 0.06, 0.06,
          0.4, 0.2, 0.3, 0.4, 0.06, 0.06,
          0.3, 0.3, 0.3,
          0.5, 0.5, 0.5,
          0.05, 0.05, 0.05, 0.05,
          3.7, 0.5, 0.5,
          0.05, 0.05, 0.05, 0.05,
          3.7, 0.5, 0.5};
  // clang-format on
  g.ki.assign(kNumberOfJoints, 0.0);
  // Shoulders and elbows of both arms; the other joints keep an integral gain of zero.
  for (int j : {18, 19, 20, 21, 25, 26, 27, 28}) g.ki[static_cast<std::size_t>(j)] = 0.0001;
  // The configured lists replace the literals at joints 15-17 (head), 22-24 (left wrist) and 29-31
  // (right wrist). A list that does not have 3 values throws.
  put_three(g.kp, 15, head_kp_, "head_kp");
  put_three(g.kd, 15, head_kd_, "head_kd");
  put_three(g.kp, 22, left_wrist_kp_, "left_wrist_kp");
  put_three(g.kd, 22, left_wrist_kd_, "left_wrist_kd");
  put_three(g.kp, 29, right_wrist_kp_, "right_wrist_kp");
  put_three(g.kd, 29, right_wrist_kd_, "right_wrist_kd");
  return g;
}

bool UpbodyImpedanceController::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::size_t UpbodyImpedanceController::position_history_size() const {
  std::lock_guard lock(mutex_);
  return position_history_.size();
}

// The methods ending in _locked expect the mutex to be held already, which lets step() enable and
// run under a single lock.
void UpbodyImpedanceController::enable() {
  std::lock_guard lock(mutex_);
  enable_locked();
}

void UpbodyImpedanceController::disable() {
  std::lock_guard lock(mutex_);
  disable_locked();
}

// Must agree with the CURRENT entries of mixed_modes(), since take_control_modes() protects
// exactly these joints. The array is static, so the span stays valid after the return.
std::span<const int> UpbodyImpedanceController::current_joints() {
  static constexpr std::array<int, 11> kCurrentJoints{12, 13, 14, 18, 19, 20, 21, 25, 26, 27, 28};
  return kCurrentJoints;
}

// While the mode is on, a request that would take one of its joints out of CURRENT is refused with
// false and the server is not called. The legs, head and wrists may change, and with the mode off
// any list is passed on.
bool UpbodyImpedanceController::take_control_modes(const std::vector<ControlMode>& modes) {
  std::lock_guard lock(mutex_);
  if (enabled_) {
    for (const int j : current_joints()) {
      const auto at = static_cast<std::size_t>(j);
      // A list too short to reach a joint counts as a refusal: 28 entries cover joints 0 to 27, so
      // joint 28 is missing.
      if (at >= modes.size() || modes[at] != ControlMode::CURRENT) return false;
    }
  }
  // Sent under the lock, so the mode cannot be switched on between the check and the change.
  server_.set_control_modes(modes);
  return true;
}

// Running the store under the lock keeps a client's gains from landing between the moment
// enable_locked() saves the record and the moment it installs its own gains.
void UpbodyImpedanceController::take_gains(const std::function<void()>& store) {
  std::lock_guard lock(mutex_);
  store();
}

void UpbodyImpedanceController::servo_off() {
  std::lock_guard lock(mutex_);
  if (!enabled_) return;
  disable_locked();
}

void UpbodyImpedanceController::servo_on(std::span<const double> position_rad,
                                         const ServoOnHold& hold) {
  std::lock_guard lock(mutex_);
  // Stays null when there is no record to give back. Otherwise it points into saved_, which cannot
  // change while the lock is held.
  const ControlSettings* restore = nullptr;
  if (enabled_) {
    // Ends the mode here instead of through disable_locked(), because the restored gains and the
    // hold at the caller's posture go out together below. The state is cleared first, so the mode
    // is off even if the server call throws.
    position_history_.clear();
    enabled_ = false;
    held_.kind = Held::Kind::NONE;
    if (saved_) restore = &*saved_;
  }
  // Held at the posture itself, each PD joint would settle short of it by its load over its
  // stiffness, and the next servo on would hold it there: the waist and head, pendulums on their
  // joints, sagged further at each one.
  const std::vector<double> weight = weight_at(position_rad);
  // A caller's own hold replaces both server calls. It gets the record, or null, and has to do the
  // restoring itself.
  if (hold) {
    hold(restore, ctrl_idx_, weight);
  } else if (restore) {
    server_.restore_and_hold(*restore, ctrl_idx_, position_rad, weight);
  } else {
    // The record holds the modes and gains a servo off restored, or what a client set since.
    server_.hold_posture(ctrl_idx_, position_rad, weight);
  }
}

void UpbodyImpedanceController::enable_locked() {
  // Returning early lets step() call this every time and keeps a second enable from overwriting
  // the saved record with the mode's own settings.
  if (enabled_) return;
  // Everything that can fail is built before anything changes, so a bad gain list leaves the
  // mode off and the server's record as it was (never CURRENT modes without the mode's gains).
  const GainTables gains = mixed_gains();
  const std::vector<ControlMode> modes = mixed_modes();
  // Saved first, installed after: a switch-off, which waits for this lock, always finds the
  // saved record.
  saved_ = server_.control_settings();
  // Set before the server calls, so if one of them throws, a later disable still gives the saved
  // record back.
  enabled_ = true;
  position_history_.clear();
  held_.kind = Held::Kind::NONE;
  server_.set_control_modes(modes);
  // Two tables serve two loops each: kp goes to the position loop and PD stiffness, kd to the
  // velocity loop and PD damping.
  server_.set_gains({{"position_control_kp", gains.kp},
                     {"velocity_control_kp", gains.kd},
                     {"velocity_control_ki", gains.ki},
                     {"pd_control_kp", gains.kp},
                     {"pd_control_kd", gains.kd}});
}

void UpbodyImpedanceController::disable_locked(std::span<const double> position) {
  if (!enabled_) return;
  position_history_.clear();
  enabled_ = false;
  held_.kind = Held::Kind::NONE;
  if (!saved_) return;
  // Where the upper body is and the weight it carries there: the restored gains then hold it
  // at that posture instead of letting it sag by its weight over their stiffness.
  Eigen::VectorXd measured;
  // An empty span means the caller has no posture to give, so it is read from the server. The
  // vector is declared outside the try block because the span below keeps pointing into it.
  if (position.empty()) {
    try {
      measured = server_.joint_states().position;
    } catch (const std::exception& e) {
      sdk::Logger::instance().error(
          std::string("[ImpedanceController] The posture at the mode's end was not weighed: ") +
          e.what());
      // Without a posture the modes and gains still go back, with zero weight for the 20 joints;
      // failing to read the joints must not leave the mode's settings installed.
      server_.restore_and_hold(*saved_, ctrl_idx_, {}, std::vector<double>(kUpbodyJointNum, 0.0));
      return;
    }
    position = std::span<const double>(measured.data(), static_cast<std::size_t>(measured.size()));
  }
  // weight_at() turns a failed gravity computation into zeros, so the restore still goes ahead.
  server_.restore_and_hold(*saved_, ctrl_idx_, position, weight_at(position));
}

// Gives one torque per upper-body joint, joint 12 first, and 20 entries whether the computation
// succeeds or fails.
std::vector<double> UpbodyImpedanceController::weight_at(std::span<const double> position) const {
  try {
    const Eigen::VectorXd g = upbody_gravity(Eigen::Map<const Eigen::VectorXd>(
        position.data(), static_cast<Eigen::Index>(position.size())));
    return std::vector<double>(g.data(), g.data() + g.size());
  } catch (const std::exception& e) {
    // Called at the mode's end and at every servo on: the upper body is then held unweighted.
    sdk::Logger::instance().error(
        std::string("[ImpedanceController] The posture held was not weighed: ") + e.what());
    return std::vector<double>(kUpbodyJointNum, 0.0);
  }
}

// Sends one set of commands but does not switch the mode on; step() does both.
void UpbodyImpedanceController::run(const std::optional<Eigen::VectorXd>& p,
                                    const std::optional<Eigen::VectorXd>& v,
                                    const std::optional<Eigen::VectorXd>& acc, bool enable_track) {
  std::lock_guard lock(mutex_);
  run_locked(p, v, acc, enable_track);
}

void UpbodyImpedanceController::step(const std::optional<Eigen::VectorXd>& p,
                                     const std::optional<Eigen::VectorXd>& v,
                                     const std::optional<Eigen::VectorXd>& acc, bool enable_track) {
  std::lock_guard lock(mutex_);
  // Enabling and running share one lock, so a switch-off cannot come in between.
  enable_locked();
  run_locked(p, v, acc, enable_track);
}

// Takes positions in the robot's joint order, converts them to the model's order for the
// computation and converts the torques back, returning those of joints 12 to 31.
Eigen::VectorXd UpbodyImpedanceController::upbody_gravity(const Eigen::VectorXd& q_real) const {
  const Eigen::VectorXd q_pin = robot_.q_real2pin(q_real);
  Eigen::VectorXd g;
  {
    std::lock_guard lock(gravity_->mutex);
    // The function returns a reference into the shared data; assigning it to g copies the result
    // before the lock is released.
    g = pinocchio::computeGeneralizedGravity(gravity_->model, gravity_->data, q_pin);
  }
  // A joint the model locks reads 0.0 here, so it gets no gravity torque.
  const Eigen::VectorXd real = robot_.dq_pin2real(g);
  // The segment below ends at joint 31, so the model must give at least 32 values.
  if (real.size() < kUpbodyFirstJoint + kUpbodyJointNum) {
    throw std::invalid_argument("The kinematic model has " + std::to_string(real.size()) +
                                " joints; the upper-body mode needs 32");
  }
  return real.segment(kUpbodyFirstJoint, kUpbodyJointNum);
}

// Needs at least two targets in the history, since with fewer there is no interval to divide by;
// run_locked() asks for ten.
Eigen::VectorXd UpbodyImpedanceController::estimate_velocity() const {
  // The mean of the interval slopes (not the overall slope), per upper-body joint.
  const std::size_t n = position_history_.size() - 1;
  Eigen::VectorXd sum = Eigen::VectorXd::Zero(kUpbodyJointNum);
  for (std::size_t k = 1; k <= n; ++k) {
    const auto& [t0, p0] = position_history_[k - 1];
    const auto& [t1, p1] = position_history_[k];
    const double dt = std::chrono::duration<double>(t1 - t0).count();
    // Two targets at the same time would divide by zero, so the whole estimate is given up and the
    // caller falls back to zero velocity.
    if (!(dt > 0.0)) {
      throw std::runtime_error("two targets share one time stamp");
    }
    // Each interval counts equally whatever its length: 0.01 rad in 10 ms and then 0.01 rad in 5
    // ms give slopes of 1 and 2, so a mean of 1.5 rad/s, where the overall slope would be 1.33.
    sum += (p1 - p0) / dt;
  }
  // Full robot length with the legs at zero, the same shape as a velocity passed in by a caller.
  Eigen::VectorXd v = Eigen::VectorXd::Zero(kNumberOfJoints);
  v.segment(kUpbodyFirstJoint, kUpbodyJointNum) = sum / static_cast<double>(n);
  // A NaN or infinite target in the history shows up here and rejects the estimate.
  if (!v.allFinite()) throw std::runtime_error("the estimate is not finite");
  return v;
}

namespace {

void require_joints(const Eigen::VectorXd& v, const char* what) {
  // Longer vectors are accepted, as only the first 32 entries are used.
  if (v.size() < kNumberOfJoints) {
    throw std::invalid_argument(std::string(what) + " has " + std::to_string(v.size()) +
                                " entries; the upper-body mode needs 32");
  }
}

Eigen::VectorXd upbody(const Eigen::VectorXd& v) {
  return v.segment(kUpbodyFirstJoint, kUpbodyJointNum);
}

}  // namespace

// A target first goes into the history and may yield a velocity; then the joints are read, and
// either the tracking law or gravity alone sets the currents. The velocity and acceleration come
// by value so that missing ones can be filled in. A target given with tracking off still feeds the
// history.
void UpbodyImpedanceController::run_locked(const std::optional<Eigen::VectorXd>& p,
                                           std::optional<Eigen::VectorXd> v,
                                           std::optional<Eigen::VectorXd> acc, bool enable_track) {
  const auto& ctt = current_to_torque();
  if (p) {
    require_joints(*p, "The target position");
    const std::chrono::nanoseconds now = clock_->now();
    const base::LogRateLimit::Clock::time_point at(
        std::chrono::duration_cast<base::LogRateLimit::Clock::duration>(now));
    // Compared with the previous target before the new one is added. After a longer gap the
    // history restarts, so that no slope spans the pause, and an estimated velocity stays zero
    // until ten targets have come in again.
    if (!position_history_.empty() && now - position_history_.back().first > kHistoryGap) {
      if (gap_spell_.failed(at)) {
        sdk::Logger::instance().warning(
            "[ImpedanceController] The recommended control frequency is above 120Hz.");
      }
      position_history_.clear();
    } else if (!position_history_.empty()) {
      if (const std::size_t gaps = gap_spell_.succeeded(at)) {
        sdk::Logger::instance().info(fmt::format(
            "[ImpedanceController] Targets come within 12.5 ms again, {} longer gaps before",
            gaps));
      }
    }
    position_history_.emplace_back(now, upbody(*p));
    if (position_history_.size() > kHistoryCapacity) position_history_.pop_front();

    // A velocity given by the caller is used as it is; an estimate is made only when none came.
    if (!v) {
      v = Eigen::VectorXd::Zero(kNumberOfJoints);
      if (position_history_.size() >= kMinHistoryForEstimate) {
        try {
          v = estimate_velocity();
          if (const std::size_t failed = estimate_spell_.succeeded(at)) {
            sdk::Logger::instance().info(fmt::format(
                "[ImpedanceController] Velocities estimated again, {} estimates failed before",
                failed));
          }
        } catch (const std::exception& e) {
          if (estimate_spell_.failed(at)) {
            sdk::Logger::instance().error(std::string("Error in estimating velocity: ") + e.what());
          }
          // With a zero target velocity the damping term simply opposes the measured motion, and
          // the step goes on instead of failing.
          v = Eigen::VectorXd::Zero(kNumberOfJoints);
        }
      }
    }
  }

  const MeasuredJoints measured = server_.joint_states();
  require_joints(measured.position, "The measured position");
  // No acceleration is measured, so zero is passed; at order 2 the law does not use it.
  const Eigen::VectorXd qdd_real = Eigen::VectorXd::Zero(kNumberOfJoints);
  const Eigen::VectorXd gravity = upbody_gravity(measured.position);

  // The leg entries stay zero; only joints 12 to 31 are filled in below.
  Eigen::VectorXd curr_cmd = Eigen::VectorXd::Zero(kNumberOfJoints);
  if (enable_track && p) {
    if (!acc) acc = Eigen::VectorXd::Zero(kNumberOfJoints);
    // A velocity exists by now, because a target without one had it filled in above.
    require_joints(*v, "The target velocity");
    require_joints(*acc, "The target acceleration");
    require_joints(measured.velocity, "The measured velocity");
    controller_->update_controller_state(upbody(measured.position), upbody(measured.velocity),
                                         upbody(qdd_real), upbody(*p), upbody(*v), upbody(*acc));
    // Gravity is the feedforward, so at zero position and velocity error the output is the gravity
    // torque, clipped to the effort limits.
    const Eigen::VectorXd torque = controller_->get_output(gravity);
    for (int i = 0; i < kUpbodyJointNum; ++i) {
      curr_cmd[kUpbodyFirstJoint + i] = torque[i] / ctt[static_cast<std::size_t>(i)];
    }
    server_.set_command("current", curr_cmd, false, false);
    // Noted after the currents were handed over, so if that call throws, hold() goes on with the
    // earlier note.
    held_.kind = Held::Kind::TRACK;
    held_.p = upbody(*p);
    held_.v = upbody(*v);
    held_.acc = upbody(*acc);
    // hold_locked() measures the target's age from here to decide whether its velocity and
    // acceleration still apply.
    held_.since = clock_->now();
    held_.q_pin = robot_.q_real2pin(measured.position);

    // Legs and current-driven joints get their measured position as target; only the head and
    // wrists are given the position asked for.
    Eigen::VectorXd pos_cmd = measured.position.head(kNumberOfJoints);
    for (const int j : kPositionHeldJoints) pos_cmd[j] = (*p)[j];
    server_.set_command("position", pos_cmd, false, true);
    return;
  }

  // Gravity only: the PD joints keep the position targets the record already holds.
  for (int i = 0; i < kUpbodyJointNum; ++i) {
    curr_cmd[kUpbodyFirstJoint + i] = gravity[i] / ctt[static_cast<std::size_t>(i)];
  }
  server_.set_command("current", curr_cmd, false, false);
  // hold_locked() now sends gravity alone and does not read the target fields, which may still
  // hold an earlier target.
  held_.kind = Held::Kind::GRAVITY;
  held_.q_pin = robot_.q_real2pin(measured.position);
}

void UpbodyImpedanceController::hold(std::span<const double> position_rad,
                                     std::span<const double> velocity_rad_s) {
  // A step under way sends currents of its own; the tick does not wait for it.
  std::unique_lock lock(mutex_, std::try_to_lock);
  // After enabling, the kind stays NONE until a first step has sent something, so nothing is sent
  // from here before that.
  if (!lock.owns_lock() || !enabled_ || held_.kind == Held::Kind::NONE) return;
  hold_locked(position_rad, velocity_rad_s);
}

void UpbodyImpedanceController::hold_locked(std::span<const double> position_rad,
                                            std::span<const double> velocity_rad_s) {
  constexpr auto n = static_cast<std::size_t>(kNumberOfJoints);
  if (position_rad.size() != n || velocity_rad_s.size() != n) return;
  const auto finite = [](std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  // A NaN would pass clip_torque() unchanged and end up in the currents, so a bad reading sends
  // nothing at all.
  if (!finite(position_rad) || !finite(velocity_rad_s)) return;

  // Entries of joints the model lacks are skipped; the rest of the configuration stays as the last
  // step converted it.
  for (std::size_t j = 0; j < n; ++j) {
    if (idx_q_[j] >= 0) held_.q_pin[idx_q_[j]] = position_rad[j];
  }
  {
    std::lock_guard lock(gravity_->mutex);
    // This refers to the shared data, so the entries are copied out before the lock ends.
    const Eigen::VectorXd& g =
        pinocchio::computeGeneralizedGravity(gravity_->model, gravity_->data, held_.q_pin);
    for (int i = 0; i < kUpbodyJointNum; ++i) {
      const int at = idx_v_[static_cast<std::size_t>(kUpbodyFirstJoint + i)];
      held_.gravity[i] = at >= 0 ? g[at] : 0.0;
    }
  }
  if (held_.kind == Held::Kind::TRACK) {
    for (int i = 0; i < kUpbodyJointNum; ++i) {
      held_.q[i] = position_rad[static_cast<std::size_t>(kUpbodyFirstJoint + i)];
      held_.qd[i] = velocity_rad_s[static_cast<std::size_t>(kUpbodyFirstJoint + i)];
    }
    // A target the stream has not renewed in time stands still where it was.
    const bool streaming = clock_->now() - held_.since <= kHistoryGap;
    // With b 5 and a last target velocity of 0.3 rad/s, a joint at rest gets 1.5 N·m of damping
    // torque while targets stream and none once the target is older than 12.5 ms. The stiffness
    // keeps pulling to the last position.
    controller_->output_at(held_.gravity, held_.q, held_.qd, held_.zeros, held_.p,
                           streaming ? held_.v : held_.zeros, streaming ? held_.acc : held_.zeros,
                           held_.torque);
  } else {
    held_.torque = held_.gravity;
  }
  const auto& ctt = current_to_torque();
  for (int i = 0; i < kUpbodyJointNum; ++i) {
    // The leg entries keep the zeros set in the constructor.
    held_.currents[kUpbodyFirstJoint + i] = held_.torque[i] / ctt[static_cast<std::size_t>(i)];
  }

  bool sent = false;
  try {
    sent = server_.hold_currents(
        std::span<const double>(held_.currents.data(), static_cast<std::size_t>(n)));
  } catch (const std::exception& e) {
    // The flag spans exceptions and refusals alike, so a run of failures in successive ticks is
    // logged once and not at every tick.
    if (!held_.failing) {
      sdk::Logger::instance().error(
          std::string("[ImpedanceController] The held currents were not sent: ") + e.what());
    }
    held_.failing = true;
    return;
  }
  // If one tick throws, the next is refused and the third is taken, the log shows one error, then
  // nothing, then the recovery message.
  if (!sent && !held_.failing) {
    sdk::Logger::instance().error(
        "[ImpedanceController] The held currents were not taken; said again once they are");
  } else if (sent && held_.failing) {
    sdk::Logger::instance().info("[ImpedanceController] The held currents are taken again");
  }
  held_.failing = !sent;
}

}  // namespace velmora_qvx::algorithm::qv1
