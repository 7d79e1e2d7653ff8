#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "velmora_qvx/algorithm/qv1/impedance_controller/motion_controller.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/base/structured_logger.hpp"
#include "velmora_qvx/control_system/zd_control_system_qv.hpp"
#include "velmora_qvx/sdk/core/joint_layout.hpp"
#include "velmora_qvx/sdk/core/messages.hpp"
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"
#include "velmora_qvx/sdk/core/protocol.hpp"
#include "velmora_qvx/sdk/core/python_value_text.hpp"
#include "velmora_qvx/sdk/server/server.hpp"
#include "velmora_qvx/sdk/server/server_internal.hpp"

// The server's command record: joint commands, modes and gains, checked whole before anything
// is stored and handed to the control system; the two subscriptions that feed it; and the
// impedance mode's view of it.
namespace velmora_qvx::sdk {

using base::log_text;
using namespace server_detail;

//---- the impedance mode's view of the server ----

namespace {

std::vector<std::pair<std::string, Value>> gain_entries(const algorithm::qv1::GainMap& gains) {
  std::vector<std::pair<std::string, Value>> entries;
  for (const auto& [name, values] : gains)
    entries.emplace_back(name, NdArray::from_doubles(values));
  return entries;
}

std::vector<int> mode_values(const std::vector<ControlMode>& modes) {
  std::vector<int> values;
  for (const auto m : modes) values.push_back(static_cast<int>(m));
  return values;
}

// The upper-body impedance mode reaches the command record, the joint states and the command
// path only through the server's own operations (each takes its lock itself).
class ImpedanceBridge final : public algorithm::qv1::ImpedanceServer {
 public:
  explicit ImpedanceBridge(RobotServer& server) : server_(server) {}

  algorithm::qv1::ControlSettings control_settings() override {
    const auto record = server_.control_commands_copy();
    algorithm::qv1::ControlSettings settings;
    for (int m : record.control_mode) settings.control_mode.push_back(static_cast<ControlMode>(m));
    for (const auto name : protocol::kGainNames) {
      settings.gains.emplace_back(std::string(name), *protocol::gain_entry(record, name));
    }
    return settings;
  }
  void set_control_modes(const std::vector<ControlMode>& modes) override {
    server_.set_control_modes(mode_values(modes));
  }
  void set_gains(const algorithm::qv1::GainMap& gains) override {
    server_.set_gains(gain_entries(gains));
  }
  void restore_and_hold(const algorithm::qv1::ControlSettings& saved, std::span<const int> joints,
                        std::span<const double> position, std::span<const double> weight) override {
    server_.restore_and_hold(mode_values(saved.control_mode), gain_entries(saved.gains), joints,
                             position, weight);
  }
  void hold_posture(std::span<const int> joints, std::span<const double> position,
                    std::span<const double> weight) override {
    server_.hold_posture(joints, position, weight);
  }
  void set_command(const std::string& command_type, const Eigen::VectorXd& command, bool degrees,
                   bool clip_positions) override {
    const auto type = control_interfaces_from_value(command_type);
    if (!type) throw CommandRejected("unknown command type " + log_text(command_type));
    server_._set_command(*type,
                         std::vector<double>(command.data(), command.data() + command.size()),
                         degrees, clip_positions);
  }
  bool hold_currents(std::span<const double> currents) override {
    return server_.hold_currents(currents);
  }
  algorithm::qv1::MeasuredJoints joint_states() override {
    std::lock_guard lock(server_.state_lock);
    const auto n = static_cast<Eigen::Index>(server_.states.position.size());
    return {Eigen::Map<const Eigen::VectorXd>(server_.states.position.data(), n),
            Eigen::Map<const Eigen::VectorXd>(server_.states.velocity.data(), n)};
  }

 private:
  RobotServer& server_;
};

}  // namespace

std::unique_ptr<algorithm::qv1::ImpedanceServer> server_detail::make_impedance_bridge(
    RobotServer& server) {
  return std::make_unique<ImpedanceBridge>(server);
}

//---- command record ----

void RobotServer::check_command(ControlInterfaces command_type,
                                std::span<const double> command) const {
  const std::size_t expected = number_of_joint_;
  if (command.size() != expected) {
    throw CommandRejected(fmt::format("{} command has {} values, the robot has {} joints",
                                      value(command_type), command.size(), expected));
  }
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (!std::isfinite(command[i])) {
      throw CommandRejected(
          fmt::format("{} command value {} is not finite", value(command_type), i));
    }
  }
}

void RobotServer::_set_command(ControlInterfaces command_type, std::vector<double> command,
                               bool degrees, bool clip_positions) {
  check_command(command_type, command);
  // The wrist bounds are slots of the 32-joint layout; other layouts have no wrist there.
  if (clip_positions && command_type == ControlInterfaces::POSITION &&
      command.size() == joint_layout::kJoints) {
    for (const auto& b : joint_layout::kWristBounds)
      command[b.joint] = std::clamp(command[b.joint], b.lower, b.upper);
  }
  if (!degrees && (command_type == ControlInterfaces::POSITION ||
                   command_type == ControlInterfaces::VELOCITY)) {
    for (auto& x : command) x *= kRadToDeg;
  }
  // A client's target that a linkage pair cannot convert would switch every servo off at the
  // tick: each pair's is bounded to what its linkage reaches, where the record keeps it.
  if (clip_positions && command_type == ControlInterfaces::POSITION && linkage_reach_bound_) {
    linkage_reach_bound_(command);
  }
  std::lock_guard lock(command_lock);
  protocol::command_entry(control_commands_, command_type) = std::move(command);
  // The whole record goes over as one: copied here, on the command's thread, into the buffers
  // the last hand-over gave back, then swapped in. The tick only swaps it out.
  handed_over_ = control_commands_;
  control_system().robot_control_loop_hand_over_control(handed_over_);
}

void RobotServer::rest_locked(const std::vector<double>& posture_deg,
                              const std::vector<bool>& held) {
  // The record keeps the last speed, torque and current each joint was sent, and a joint whose
  // servo comes on in VELOCITY, EFFORT or CURRENT takes its target up again: a runaway joint
  // stopped by a servo off ran off again at "ON". Every joint starts from rest instead, in the
  // mode it has, until a command comes for it: held where its target holds it at rest, else
  // where it is measured.
  auto& r = control_commands_;
  for (std::size_t i = 0; i < r.position.size() && i < posture_deg.size(); ++i) {
    if (i >= held.size() || !held[i]) r.position[i] = posture_deg[i];
  }
  std::fill(r.velocity.begin(), r.velocity.end(), 0.0);
  std::fill(r.effort.begin(), r.effort.end(), 0.0);
  std::fill(r.current.begin(), r.current.end(), 0.0);
}

std::vector<bool> RobotServer::held_at_rest() {
  std::vector<double> record;
  {
    std::lock_guard lock(command_lock);
    record = control_commands_.position;
  }
  // The robot's tick sees what each joint's actuator did with the targets it was handed; its
  // rest is judged between ticks, the command lock let go.
  std::vector<bool> held;
  auto& robot_object = robot_interface();
  std::lock_guard tick(robot_object.tick_mutex);
  robot_object.servo_on_holds(record, held);
  held.resize(number_of_joint_, false);
  return held;
}

void RobotServer::hold_at_rest(std::vector<double> posture_deg) {
  check_command(ControlInterfaces::POSITION, posture_deg);
  std::vector<bool> held = held_at_rest();
  if (number_of_joint_ != static_cast<std::size_t>(algorithm::qv1::kNumberOfJoints)) {
    // The upper body the model weighs is the 32-joint layout's: on another the posture is held
    // as it is.
    std::lock_guard lock(command_lock);
    rest_locked(posture_deg, held);
    handed_over_ = control_commands_;
    control_system().robot_control_loop_hand_over_control(handed_over_);
    return;
  }
  std::vector<double> position = posture_deg;
  for (double& x : position) x *= kDegToRad;
  bool restored = false;
  std::vector<int> modes;
  ModesRefusal modes_refused;
  GainsRefusal gains_refused;
  velmora_core::FunctionResult handed = velmora_core::FunctionResult::SUCCESS;
  // One record holds the servo on's rest, the mode's settings when it was on and the weighted
  // upper body: no hand-over in between holds the upper body where it would sag from.
  impedance_->servo_on(position, [&](const algorithm::qv1::ControlSettings* restore,
                                     std::span<const int> joints, std::span<const double> weight) {
    std::vector<std::pair<std::string, Value>> gains;
    if (restore) {
      restored = true;
      modes = mode_values(restore->control_mode);
      gains = gain_entries(restore->gains);
      // The mode's end puts other modes and gains in force: what held its joints before holds
      // them no longer.
      for (const int j : joints) {
        if (j >= 0 && static_cast<std::size_t>(j) < held.size()) held[j] = false;
      }
    }
    // A joint held where its target holds it is not aimed again: only those that start from
    // their measured posture are aimed by their weight.
    std::vector<int> aimed;
    std::vector<double> aimed_weight;
    for (std::size_t i = 0; i < joints.size(); ++i) {
      const int j = joints[i];
      if (j >= 0 && static_cast<std::size_t>(j) < held.size() && held[j]) continue;
      aimed.push_back(j);
      aimed_weight.push_back(i < weight.size() ? weight[i]
                                               : std::numeric_limits<double>::quiet_NaN());
    }
    const PairJacobians jacobians = pair_jacobians(aimed, position);
    std::lock_guard lock(command_lock);
    if (restored) {
      modes_refused = set_control_modes_locked(modes);
      gains_refused = set_gains_locked(gains);
    }
    rest_locked(posture_deg, held);
    handed = hold_posture_locked(aimed, position, aimed_weight, jacobians, posture_deg);
  });
  if (restored) report_mode_end(modes_refused, modes, gains_refused, handed);
}

bool RobotServer::hold_currents(std::span<const double> currents) {
  std::lock_guard lock(command_lock);
  std::vector<double>& entry = control_commands_.current;
  if (currents.size() != entry.size()) return false;
  std::copy(currents.begin(), currents.end(), entry.begin());
  handed_over_ = control_commands_;
  return control_system().robot_control_loop_hand_over_control(handed_over_) ==
         velmora_core::FunctionResult::SUCCESS;
}

// The setters' refusals are said once per spell, not once per call: a client that repeats a
// bad request costs a line when the spell starts and one with its count when a call is taken
// whole again. They are said after the command lock is let go, which the tick's hand-over
// takes too.

void RobotServer::set_control_modes(const std::vector<int>& modes) {
  ModesRefusal refusal;
  {
    std::lock_guard lock(command_lock);
    refusal = set_control_modes_locked(modes);
  }
  report(refusal, modes);
}

void RobotServer::request_control_modes(const std::vector<int>& modes) {
  // Checked before anything else, so the impedance mode is asked only about real modes.
  ModesRefusal refusal;
  {
    std::lock_guard lock(command_lock);
    refusal = control_modes_refusal_locked(modes);
  }
  if (refusal.refused()) {
    report(refusal, modes);
    return;
  }
  // The impedance mode stores them (through set_control_modes, which checks them again and
  // reports) unless it is on and they would take a joint it drives by current; it takes its own
  // lock before the command lock, so no lock of the server's is held here.
  std::vector<ControlMode> taken;
  taken.reserve(modes.size());
  for (const int m : modes) taken.push_back(static_cast<ControlMode>(m));
  if (!impedance_->take_control_modes(taken)) {
    refusal.impedance = true;
    report(refusal, modes);
  }
}

RobotServer::ModesRefusal RobotServer::set_control_modes_locked(const std::vector<int>& modes) {
  ModesRefusal refusal = control_modes_refusal_locked(modes);
  if (refusal.refused()) return refusal;
  // The record keeps every joint's targets of every kind, whatever its mode: a joint entering a
  // mode would take up the last target of that kind it was ever sent (a speed from seconds ago,
  // an old position to jump back to) with no command for it. It starts from rest instead, until
  // a command of that kind comes.
  std::vector<double> measured_deg;
  {
    std::lock_guard lock(state_lock);
    if (states_measured) {
      measured_deg.assign(states.position.begin(), states.position.end());
      for (double& x : measured_deg) x *= kRadToDeg;
    }
  }
  for (std::size_t i = 0; i < modes.size(); ++i) {
    if (modes[i] != control_commands_.control_mode[i])
      start_at_rest_locked(i, modes[i], measured_deg);
  }
  control_commands_.control_mode = modes;
  return refusal;
}

void RobotServer::start_at_rest_locked(std::size_t i, int mode,
                                       std::span<const double> measured_deg) {
  auto& r = control_commands_;
  switch (static_cast<ControlMode>(mode)) {
    case ControlMode::VELOCITY:
      r.velocity[i] = 0.0;
      break;
    case ControlMode::EFFORT:
      r.effort[i] = 0.0;
      break;
    case ControlMode::CURRENT:
      r.current[i] = 0.0;
      break;
    case ControlMode::POSITION:
    case ControlMode::PD:
      // Before the first measurement the record's own position stands: nothing better is known.
      if (i < measured_deg.size() && std::isfinite(measured_deg[i]))
        r.position[i] = measured_deg[i];
      break;
    case ControlMode::NONE:
    case ControlMode::OTHER:
      break;  // such a joint takes nothing from the record
  }
}

RobotServer::ModesRefusal RobotServer::control_modes_refusal_locked(
    const std::vector<int>& modes) const {
  ModesRefusal refusal;
  if (modes.size() != control_commands_.control_mode.size()) {
    refusal.wrong_length = true;
    return refusal;
  }
  // Only the client's control modes: another number would make the robot refuse every later
  // command record, or drive the joint in a mode of the robot's own (11, its pseudo-PD, is a
  // position mode).
  for (std::size_t i = 0; i < modes.size(); ++i) {
    if (!is_control_mode(modes[i])) {
      refusal.unknown = i;
      return refusal;
    }
  }
  // A mode the robot cannot drive alongside the others' (one ankle joint in effort, the rest of
  // its linkage in PD) would reach no actuator as meant: the linkage converts its joints
  // together or not at all.
  if (driven_robot_) {
    refusal.conflict = driven_robot_->control_modes_conflict(modes);
  }
  return refusal;
}

void RobotServer::report(const ModesRefusal& refusal, const std::vector<int>& modes) {
  if (refusal.wrong_length) {
    spell_failed(modes_length_spell_, [] { return "Incompatible modes length. Do nothing."; });
    return;
  }
  if (refusal.unknown) {
    spell_failed(mode_value_spell_, [&] {
      return fmt::format("Invalid control mode {} for joint {}. Do nothing.",
                         modes[*refusal.unknown], *refusal.unknown);
    });
    return;
  }
  if (refusal.conflict) {
    spell_failed(mode_conflict_spell_,
                 [&] { return "Control modes refused: " + *refusal.conflict + ". Do nothing."; });
    return;
  }
  if (refusal.impedance) {
    spell_failed(mode_impedance_spell_, [] {
      return fmt::format(
          "Control modes refused: the upper-body impedance mode drives joints {} by current; "
          "end it first with a joint command or control/enable \"OFF\". Do nothing.",
          fmt::join(algorithm::qv1::UpbodyImpedanceController::current_joints(), ", "));
    });
    return;
  }
  spell_succeeded(modes_length_spell_, [](std::size_t n) {
    return fmt::format("Control modes accepted again, {} of an incompatible length before", n);
  });
  spell_succeeded(mode_value_spell_, [](std::size_t n) {
    return fmt::format("Control modes accepted again, {} with an invalid mode before", n);
  });
  spell_succeeded(mode_conflict_spell_, [](std::size_t n) {
    return fmt::format("Control modes accepted again, {} splitting a linkage before", n);
  });
  spell_succeeded(mode_impedance_spell_, [](std::size_t n) {
    return fmt::format(
        "Control modes accepted again, {} taking a joint of the impedance mode before", n);
  });
}

void RobotServer::set_gains(const std::vector<std::pair<std::string, Value>>& gains) {
  GainsRefusal refusal;
  {
    std::lock_guard lock(command_lock);
    refusal = set_gains_locked(gains);
  }
  report(refusal);
  if (refusal.failure) throw *refusal.failure;
}

void RobotServer::request_gains(const std::vector<std::pair<std::string, Value>>& gains) {
  // Checked before anything else: a request that stores nothing must not end the impedance mode.
  GainsRefusal refusal;
  {
    std::lock_guard lock(command_lock);
    refusal = set_gains_locked(gains, false);
  }
  if (refusal.failure || refusal.taken == 0) {
    report(refusal);
    if (refusal.failure) throw *refusal.failure;
    return;
  }
  // Stored under the impedance mode's lock, no lock of the server's held here: while the mode
  // is on they are in force at once, and its end puts back the gains saved at its start.
  impedance_->take_gains([&] { set_gains(gains); });
}

RobotServer::GainsRefusal RobotServer::set_gains_locked(
    const std::vector<std::pair<std::string, Value>>& gains, bool store) {
  // The whole request is read first: one that fails (an entry without a length) changes no
  // gain, so an error reply always means nothing changed. Entries that are only unusable are
  // logged and skipped, the others stored.
  GainsRefusal refusal;
  std::vector<std::pair<std::vector<double>*, Eigen::VectorXd>> accepted;
  for (const auto& [name, gain] : gains) {
    std::vector<double>* entry = protocol::gain_entry(control_commands_, name);
    if (!entry) {
      if (!refusal.unknown_name) refusal.unknown_name = name;
      continue;
    }
    if (gain.is_nil()) {
      if (!refusal.unusable_name) refusal.unusable_name = name;
      continue;
    }
    if (!gain.is_array() && !gain.is_ndarray()) {
      refusal.failure.emplace(fmt::format("object of type '{}' has no len()", python_type(gain)));
      return refusal;
    }
    const Eigen::VectorXd v = gain.to_vector();
    if (!protocol::usable_gains(v, entry->size())) {
      if (!refusal.unusable_name) refusal.unusable_name = name;
      continue;
    }
    accepted.emplace_back(entry, v);
  }
  refusal.taken = accepted.size();
  if (!store) return refusal;
  for (const auto& [entry, v] : accepted) entry->assign(v.data(), v.data() + v.size());
  return refusal;
}

void RobotServer::report(const GainsRefusal& refusal) {
  if (refusal.unknown_name) {
    spell_failed(gain_key_spell_,
                 [&] { return "Invalid gain key: " + log_text(*refusal.unknown_name); });
  }
  if (refusal.unusable_name) {
    spell_failed(gain_value_spell_,
                 [&] { return "Invalid gains: " + log_text(*refusal.unusable_name); });
  }
  if (refusal.failure || refusal.unknown_name || refusal.unusable_name) return;
  spell_succeeded(gain_key_spell_, [](std::size_t n) {
    return fmt::format("Gains accepted again, {} requests with an invalid gain key before", n);
  });
  spell_succeeded(gain_value_spell_, [](std::size_t n) {
    return fmt::format("Gains accepted again, {} requests with invalid gains before", n);
  });
}

namespace {
// The most a held joint's target is moved from where it is measured for its weight: a model
// far off the robot moves the joint by no more than this.
constexpr double kMaxWeightOffset = 0.25;  // rad
}  // namespace

void RobotServer::restore_and_hold(const std::vector<int>& modes,
                                   const std::vector<std::pair<std::string, Value>>& gains,
                                   std::span<const int> joints, std::span<const double> position,
                                   std::span<const double> weight) {
  const PairJacobians jacobians = pair_jacobians(joints, position);
  velmora_core::FunctionResult handed = velmora_core::FunctionResult::SUCCESS;
  ModesRefusal modes_refused;
  GainsRefusal gains_refused;
  {
    std::lock_guard lock(command_lock);
    modes_refused = set_control_modes_locked(modes);
    gains_refused = set_gains_locked(gains);
    handed = hold_posture_locked(joints, position, weight, jacobians);
  }
  report_mode_end(modes_refused, modes, gains_refused, handed);
}

void RobotServer::report_mode_end(const ModesRefusal& modes_refused, const std::vector<int>& modes,
                                  const GainsRefusal& gains_refused,
                                  velmora_core::FunctionResult handed) {
  report(modes_refused, modes);
  report(gains_refused);
  if (gains_refused.failure) {
    logger().error("The impedance mode's gains were not restored: " +
                   log_text(gains_refused.failure->what()));
  }
  if (handed != velmora_core::FunctionResult::SUCCESS) {
    logger().error(
        "The robot refused the record that ends the impedance mode; its actuators keep the "
        "mode's last command");
  }
}

void RobotServer::hold_posture(std::span<const int> joints, std::span<const double> position,
                               std::span<const double> weight) {
  const PairJacobians jacobians = pair_jacobians(joints, position);
  velmora_core::FunctionResult handed = velmora_core::FunctionResult::SUCCESS;
  {
    std::lock_guard lock(command_lock);
    handed = hold_posture_locked(joints, position, weight, jacobians);
  }
  if (handed != velmora_core::FunctionResult::SUCCESS) {
    logger().error("The robot refused the record that holds the upper body where it is");
  }
}

RobotServer::PairJacobians RobotServer::pair_jacobians(std::span<const int> joints,
                                                       std::span<const double> position) const {
  const auto held = [&](std::size_t j) {
    return std::find(joints.begin(), joints.end(), static_cast<int>(j)) != joints.end() &&
           j < position.size() && std::isfinite(position[j]);
  };
  PairJacobians jacobians(pd_stiffness_.pairs.size());
  for (std::size_t p = 0; p < jacobians.size(); ++p) {
    const auto [a, b] = pd_stiffness_.pairs[p];
    if (!held(a) || !held(b)) continue;
    // Without a linkage each of the pair's joints turns its own actuator.
    jacobians[p] = pd_stiffness_.pair_jacobian
                       ? pd_stiffness_.pair_jacobian(p, {position[a], position[b]})
                       : velmora_core::PdStiffnessTable::PairJacobian{{{1.0, 0.0}, {0.0, 1.0}}};
  }
  return jacobians;
}

namespace {

// How far a linkage pair's two joints are aimed past where they are, rad, for their weights `g`
// (N·m): each actuator k gives c[k] rad per N·m of its own torque (1 / its PD stiffness; 0 when
// its actuator holds its angle by itself), its torques are J⁻ᵀ·g and its angles move J⁻¹ of
// what they give. None for a linkage that cannot be inverted there.
std::optional<std::array<double, 2>> pair_offset(
    const velmora_core::PdStiffnessTable::PairJacobian& j, const std::array<double, 2>& c,
    const std::array<double, 2>& g) {
  const double det = j[0][0] * j[1][1] - j[0][1] * j[1][0];
  if (!std::isfinite(det) || std::abs(det) < 1e-6) return std::nullopt;
  const std::array<double, 2> torque{(j[1][1] * g[0] - j[1][0] * g[1]) / det,
                                     (j[0][0] * g[1] - j[0][1] * g[0]) / det};
  const std::array<double, 2> turn{c[0] * torque[0], c[1] * torque[1]};
  const std::array<double, 2> offset{(j[1][1] * turn[0] - j[0][1] * turn[1]) / det,
                                     (j[0][0] * turn[1] - j[1][0] * turn[0]) / det};
  if (!std::isfinite(offset[0]) || !std::isfinite(offset[1])) return std::nullopt;
  return offset;
}

}  // namespace

velmora_core::FunctionResult RobotServer::hold_posture_locked(
    std::span<const int> joints, std::span<const double> position, std::span<const double> weight,
    const PairJacobians& jacobians, std::span<const double> position_deg) {
  auto& target = control_commands_.position;
  auto& current = control_commands_.current;
  const auto& modes = control_commands_.control_mode;
  // The stiffness the law exerts, not the gain given: a kp above what the tick holds is bounded
  // there, and aimed by the gain the joint would sag by its weight over the bound.
  const std::vector<double> stiffness = pd_stiffness_.in_force(control_commands_);
  const auto is = [&](std::size_t at, ControlMode mode) {
    return at < modes.size() && modes[at] == static_cast<int>(mode);
  };
  const auto kp = [&](std::size_t at) { return at < stiffness.size() ? stiffness[at] : 0.0; };
  const auto weight_of = [&](std::size_t i) {
    return i < weight.size() && std::isfinite(weight[i]) ? std::optional(weight[i]) : std::nullopt;
  };
  // A PD joint at rest gives kp * (target - position) against its weight: aimed past where it
  // is by weight / kp, it stays there instead of sagging.
  std::vector<double> offset(joints.size(), 0.0);
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const auto at = static_cast<std::size_t>(joints[i]);
    if (joints[i] >= 0 && is(at, ControlMode::PD) && kp(at) > 0.0 && weight_of(i)) {
      offset[i] = *weight_of(i) / kp(at);
    }
  }
  // A linkage pair's joints each turn both actuators, so neither joint's own gain is its
  // stiffness.
  const auto index_of = [&](std::size_t joint) -> std::optional<std::size_t> {
    const auto it = std::find(joints.begin(), joints.end(), static_cast<int>(joint));
    if (it == joints.end()) return std::nullopt;
    return static_cast<std::size_t>(it - joints.begin());
  };
  const auto compliance = [&](std::size_t at) -> std::optional<double> {
    if (is(at, ControlMode::POSITION)) return 0.0;
    if (is(at, ControlMode::PD) && kp(at) > 0.0) return 1.0 / kp(at);
    return std::nullopt;
  };
  for (std::size_t p = 0; p < pd_stiffness_.pairs.size(); ++p) {
    const auto [a, b] = pd_stiffness_.pairs[p];
    const auto ia = index_of(a), ib = index_of(b);
    if (!ia || !ib) continue;
    offset[*ia] = offset[*ib] = 0.0;
    const auto ca = compliance(a), cb = compliance(b);
    const auto ga = weight_of(*ia), gb = weight_of(*ib);
    if (p >= jacobians.size() || !jacobians[p] || !ca || !cb || !ga || !gb) continue;
    if (const auto d = pair_offset(*jacobians[p], {*ca, *cb}, {*ga, *gb})) {
      offset[*ia] = (*d)[0];
      offset[*ib] = (*d)[1];
    }
  }
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const auto at = static_cast<std::size_t>(joints[i]);
    if (joints[i] < 0 || at >= target.size() || at >= current.size()) continue;
    current[at] = 0.0;
    if (at >= position.size() || !std::isfinite(position[at])) continue;
    // A linkage's reported pose is held at the actuator angles it was reported from only when
    // it comes back exactly as reported.
    if (offset[i] == 0.0 && at < position_deg.size()) {
      target[at] = position_deg[at];
      continue;
    }
    target[at] =
        (position[at] + std::clamp(offset[i], -kMaxWeightOffset, kMaxWeightOffset)) * kRadToDeg;
  }
  // Aimed past its measured pose by its weight, a linkage pair held near the edge of its reach
  // can be aimed out of it, and the tick's conversion would switch every servo off: bounded as a
  // client's target is.
  if (linkage_reach_bound_) linkage_reach_bound_(target);
  handed_over_ = control_commands_;
  return control_system().robot_control_loop_hand_over_control(handed_over_);
}

velmora_core::ControlRecord RobotServer::control_commands_copy() const {
  std::lock_guard lock(command_lock);
  return control_commands_;
}

std::vector<std::uint8_t> RobotServer::pack_gains() const {
  Value::Map map;
  {
    std::lock_guard lock(command_lock);
    for (const auto name : protocol::kGainNames) {
      map.emplace_back(name, NdArray::from_doubles(*protocol::gain_entry(control_commands_, name)));
    }
  }
  return msgpack_numpy::pack(Value(std::move(map)));
}

std::vector<std::uint8_t> RobotServer::pack_modes() const {
  Value::Array modes;
  {
    std::lock_guard lock(command_lock);
    for (int m : control_commands_.control_mode) modes.emplace_back(m);
  }
  return msgpack_numpy::pack(Value(std::move(modes)));
}

//---- subscriptions ----

void RobotServer::spell_failed(FailureSpell& spell, const std::function<std::string()>& line) {
  bool starts = false;
  {
    std::lock_guard lock(spell.mutex);
    starts = spell.limit.failed(base::LogRateLimit::Clock::now());
  }
  if (starts) logger().error(line());
}

void RobotServer::spell_succeeded(FailureSpell& spell,
                                  const std::function<std::string(std::size_t)>& ended) {
  std::size_t n = 0;
  {
    std::lock_guard lock(spell.mutex);
    if (spell.limit.spell_failures() == 0) return;
    n = spell.limit.succeeded(base::LogRateLimit::Clock::now());
  }
  if (n) logger().info(ended(n));
}

namespace {
// The first bytes of a refused sample, for its log line.
constexpr std::size_t kSampleBytesLogged = 64;
}  // namespace

void RobotServer::ctrl_callback(const zn::SampleView& sample) {
  try {
    impedance_->disable();
  } catch (const std::exception& e) {
    logger().error("Failed to leave the impedance mode: " + log_text(e.what()));
  }
  // A client that streams bad samples is told once per spell, not once per sample: each command
  // type has its spell, and the samples of no command type share one.
  const std::string segment = last_segment(sample.key_expr);
  const auto type = control_interfaces_from_value(segment);
  if (!type) {
    spell_failed(command_spells_.back(),
                 [&] { return "Invalid control type: " + log_text(segment); });
    return;
  }
  FailureSpell& spell = command_spells_[static_cast<std::size_t>(*type)];
  std::vector<double> command;
  try {
    const Eigen::VectorXd v = msgpack_numpy::unpack(sample.payload).to_vector();
    command.assign(v.data(), v.data() + v.size());
    auto& structured = base::StructuredLogger::instance();
    if (structured.enabled(base::LoggerLevel::TRACE)) {
      const std::span<const double> arms = command.size() > 18
                                               ? std::span<const double>(command).subspan(18)
                                               : std::span<const double>();
      logger().trace("Received '" + log_text(sample.key_expr) + "': '" + vector_text(arms, 1) +
                     "'");
      logger().trace(fmt::format("{} {} {} bytes",
                                 sample.kind == zn::SampleKind::put ? "PUT" : "DELETE",
                                 log_text(sample.encoding), sample.payload.size()));
    }
    _set_command(*type, std::move(command), false, true);
  } catch (const std::exception& e) {
    spell_failed(spell, [&] {
      return "Invalid joint command on '" + log_text(sample.key_expr) + "': " + log_text(e.what()) +
             "; payload " + base::log_bytes(sample.payload, kSampleBytesLogged);
    });
    return;
  }
  spell_succeeded(spell, [&](std::size_t n) {
    return fmt::format("Joint commands on '{}' accepted again, {} refused before",
                       log_text(sample.key_expr), n);
  });
  spell_succeeded(command_spells_.back(), [&](std::size_t n) {
    return fmt::format("Joint commands accepted again, {} of no command type refused before", n);
  });
}

void RobotServer::impedance_callback(const zn::SampleView& sample) {
  // The upper-body mode is built on the 32-joint layout (waist, head, arms from joint 12).
  // Refused before it is switched on: on another layout its current modes would land on the
  // wrong joints.
  if (number_of_joint_ != static_cast<std::size_t>(algorithm::qv1::kNumberOfJoints)) {
    spell_failed(impedance_spell_, [&] {
      return fmt::format(
          "Impedance command refused: the upper-body impedance mode needs a robot of {} joints, "
          "this one has {}.",
          algorithm::qv1::kNumberOfJoints, number_of_joint_);
    });
    return;
  }
  try {
    const Value decoded = msgpack_numpy::unpack(sample.payload);
    const auto msg = GravityCompensationMsg::from_value(decoded);
    const auto vector_of = [&](const NdArray& a, const char* what) {
      const Eigen::VectorXd v = protocol::finite_vector(Value(a), what);
      if (static_cast<std::size_t>(v.size()) != number_of_joint_) {
        throw std::invalid_argument(fmt::format("{} has {} values, the robot has {} joints", what,
                                                v.size(), number_of_joint_));
      }
      return v;
    };
    const Eigen::VectorXd p = vector_of(msg.position, "position");
    std::optional<Eigen::VectorXd> v, acc;
    if (msg.velocity) v = vector_of(*msg.velocity, "velocity");
    if (msg.acceleration) acc = vector_of(*msg.acceleration, "acceleration");
    impedance_->step(p, v, acc, true);
  } catch (const std::exception& e) {
    spell_failed(impedance_spell_, [&] {
      return "Failed to unpack payload: " + log_text(e.what()) + "; payload " +
             base::log_bytes(sample.payload, kSampleBytesLogged);
    });
    return;
  }
  spell_succeeded(impedance_spell_, [](std::size_t n) {
    return fmt::format("Impedance commands accepted again, {} refused before", n);
  });
}

}  // namespace velmora_qvx::sdk
