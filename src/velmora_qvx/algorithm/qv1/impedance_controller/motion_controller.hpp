#pragma once

// Joint impedance control of the upper body.
//
//   JointImpedanceController     the per-joint impedance law with torque bounds
//   UpbodyImpedanceController1   its fixed preset for the 20 upper-body joints (free drag)
//   UpbodyImpedanceController    the robot server's upper-body impedance mode: switching the
//                                server's command record into the mixed current/PD mode and
//                                back, and the per-message gravity-compensation step
//
// Units: rad, rad/s, rad/s², N·m, A. An upper-body vector has 20 entries, entry i for robot
// joint 12 + i (waist 12-14, head 15-17, left arm 18-24, right arm 25-31).
// The rigid-body library stays inside the .cpp.

#include <Eigen/Core>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/sdk/core/joint_layout.hpp"
#include "velmora_qvx/sdk/core/protocol.hpp"
#include "velmora_qvx/sdk/core/utils.hpp"

namespace YAML {
class Node;
}
namespace velmora_qvx::sdk {
class RobotWrapper;
class SteadyClock;
}  // namespace velmora_qvx::sdk

namespace velmora_qvx::algorithm::qv1 {

// ---- Joint impedance law ---------------------------------------------------------------------

// tau = feedforward - k (q - q_d) - b (qd - qd_d) - m (qdd - qdd_d), per joint, with the terms
// up to `order` (0 none, 1 stiffness, 2 and damping, 3 and mass), each entry then bounded to
// +-max_effort. Errors are measured minus desired, so the terms pull towards the target.
// Not thread-safe: one caller at a time.
class JointImpedanceController {
 public:
  // Throws std::runtime_error "init failed,check dimension ." for an order outside 0..3, a
  // dim below 1, or any of the four vectors (m included, whatever the order) not `dim` long.
  JointImpedanceController(int order, int dim, Eigen::VectorXd k, Eigen::VectorXd b,
                           Eigen::VectorXd m, Eigen::VectorXd max_effort);
  virtual ~JointImpedanceController() = default;

  int order() const { return order_; }
  int dim() const { return dim_; }

  // Copies both; throws std::invalid_argument "Dimensional Error in the Impedance Coefficient
  // Matrix " (with the trailing blank) and keeps both when either is not `dim` long.
  void set_impedance_coeff(const Eigen::VectorXd& impedance_k, const Eigen::VectorXd& impedance_b);
  // (k, b) whole, or the pair of joint `index` (0 selects joint 0; only nullopt means all).
  std::pair<Eigen::VectorXd, Eigen::VectorXd> get_impedance_coeff() const;
  std::pair<double, double> get_impedance_coeff(int index) const;

  // Replaces the six state vectors (each `dim` long: the caller's duty, not checked).
  using ConstVector = Eigen::Ref<const Eigen::VectorXd>;
  void update_controller_state(const ConstVector& q_current, const ConstVector& qd_current,
                               const ConstVector& qdd_current, const ConstVector& q_desired,
                               const ConstVector& qd_desired, const ConstVector& qdd_desired);

  // Bounds entries 0..dim-1 in place: a magnitude strictly above max_effort becomes
  // +-max_effort; a bound equal to it, and an entry that is not a number, stay.
  void clip_torque(Eigen::Ref<Eigen::VectorXd> output) const;

  // The command torque for `feedforward` (dim entries). At order 0 the given vector itself is
  // bounded in place (and a copy returned); at orders 1-3 it is left as it is.
  Eigen::VectorXd get_output(Eigen::VectorXd& feedforward) const;
  Eigen::VectorXd get_output(const Eigen::VectorXd& feedforward) const;

  // The law at the given state instead of the stored one, written into `out` (every vector
  // `dim` long), bounded: what update_controller_state and get_output give for that state. The
  // stored state is not touched. Called every tick: no allocation, no blocking, no I/O.
  void output_at(const ConstVector& feedforward, const ConstVector& q_current,
                 const ConstVector& qd_current, const ConstVector& qdd_current,
                 const ConstVector& q_desired, const ConstVector& qd_desired,
                 const ConstVector& qdd_desired, Eigen::Ref<Eigen::VectorXd> out) const;

  const Eigen::VectorXd& q_current() const { return q_current_; }
  const Eigen::VectorXd& qd_current() const { return qd_current_; }
  const Eigen::VectorXd& q_desired() const { return q_desired_; }
  const Eigen::VectorXd& qd_desired() const { return qd_desired_; }

 private:
  int order_;
  int dim_;
  Eigen::VectorXd k_, b_, m_, max_effort_;
  Eigen::VectorXd q_current_, qd_current_, qdd_current_;
  Eigen::VectorXd q_desired_, qd_desired_, qdd_desired_;
};

// The fixed upper-body preset: order 2, 20 joints; stiffness and damping on the waist,
// shoulders, elbows and first wrist joints, none on the head and the last two wrist joints;
// every torque bounded to 50 N·m.
class UpbodyImpedanceController1 : public JointImpedanceController {
 public:
  UpbodyImpedanceController1();
};

// ---- Upper-body impedance mode of the robot server -------------------------------------------

inline constexpr int kUpbodyJointNum = 20;
inline constexpr int kUpbodyFirstJoint = 12;
// The mode drives the 32-joint layout.
inline constexpr int kNumberOfJoints = static_cast<int>(sdk::joint_layout::kJoints);

// The five gain vectors of a command record, by name, in the protocol's order.
inline constexpr const auto& kGainNames = sdk::protocol::kGainNames;
using GainMap = std::vector<std::pair<std::string, std::vector<double>>>;

// The server's control modes and gains as one state of its command record.
struct ControlSettings {
  std::vector<sdk::ControlMode> control_mode;
  GainMap gains;  // the five of kGainNames
};

// The measured joint states of one server tick, robot joint order.
struct MeasuredJoints {
  Eigen::VectorXd position;  // rad
  Eigen::VectorXd velocity;  // rad/s
};

// What the impedance mode needs of the robot server. The server implements it; every call is
// made without any lock of the mode's caller held, from the server's subscriber threads.
class ImpedanceServer {
 public:
  virtual ~ImpedanceServer() = default;
  // The record's modes and five gains, read under the command lock (one consistent state).
  virtual ControlSettings control_settings() = 0;
  // The server's own set_control_modes and set_gains: take the command lock themselves, log
  // and skip what they reject, send nothing to the robot.
  virtual void set_control_modes(const std::vector<sdk::ControlMode>& modes) = 0;
  virtual void set_gains(const GainMap& gains) = 0;
  // The mode's end: `saved` back in the record (checked as set_control_modes and set_gains
  // check them); for each of `joints` (robot joints) its current zero and its position target
  // the measured `position` (rad, robot order; empty when unknown: the targets stay), moved by
  // what the joint's restored PD gain gives way under `weight` (N·m, entry i the weight's torque
  // at joints[i]), so it settles where it is; then the whole record handed to the robot at once.
  // The actuators leave current mode with the next output step and hold the posture they are
  // in, whatever comes next: a command the server refuses hands nothing over, and currents
  // computed for one posture, left in force, run the joints to their range ends. Throws nothing.
  virtual void restore_and_hold(const ControlSettings& saved, std::span<const int> joints,
                                std::span<const double> position,
                                std::span<const double> weight) = 0;
  // The hold of restore_and_hold alone, in the modes and gains the record holds: for each of
  // `joints` its current zero and its position target `position`, aimed past it for `weight`,
  // then the whole record handed to the robot at once. Throws nothing. This one reads the
  // record's settings and stores them again; a server whose settings other threads change
  // overrides it, so that a change made in between is not undone.
  virtual void hold_posture(std::span<const int> joints, std::span<const double> position,
                            std::span<const double> weight) {
    restore_and_hold(control_settings(), joints, position, weight);
  }
  // The server's joint command path: "current" (A, stored unchanged) or "position" (rad,
  // wrists clipped when `clip_positions`, converted to degrees); stores the vector in the
  // record and hands the whole record to the robot. May throw; the mode lets it through.
  virtual void set_command(const std::string& command_type, const Eigen::VectorXd& command,
                           bool degrees, bool clip_positions) = 0;
  // position and velocity of one tick, copied under the state lock.
  virtual MeasuredJoints joint_states() = 0;
  // The held law's currents (A, one per joint), from the server's tick: stored and handed to
  // the robot as set_command("current", ...) does. False when they were not taken. A server
  // that ticks overrides it to allocate nothing and throw nothing; this one is for the others.
  virtual bool hold_currents(std::span<const double> currents) {
    set_command("current",
                Eigen::Map<const Eigen::VectorXd>(currents.data(),
                                                  static_cast<Eigen::Index>(currents.size())),
                false, false);
    return true;
  }
};

// The robot server's upper-body impedance mode. The server builds one with itself, its
// kinematic model and its whole configuration, and calls disable() before every ordinary
// joint command, servo_off() and servo_on() with its servo off and on, take_control_modes()
// and take_gains() for every modes and gains request it has checked, step() (or enable() then
// run()) for every impedance message, and hold() every tick of its loop, from the loop's thread
// only.
//
// A message's step computes its currents for the posture measured then. Left in force, they
// would keep pushing as the joints move away from that posture: with nobody's weight to carry
// the arm is flung, a waist under a fixed current is an inverted pendulum, and the stiffness term
// of a target the joint has passed pushes it further. So between messages the tick applies the
// same law again at each measurement (hold): gravity at the measured posture, stiffness and
// damping towards the last target. A target that no newer one follows within the stream's gap
// (12.5 ms) is held at rest: its velocity and acceleration are taken as zero.
//
// Thread safety: enable, disable, take_control_modes, take_gains, servo_off, servo_on,
// run, step and hold
// are serialised by a lock of this object, so an impedance message and a joint command (or a
// servo off or on, or a modes request) arriving together never interleave: a switch-off always
// restores what the switch-on saved, a step never runs half before and half after one, and no
// held current computed after a switch-off goes out. The lock is held while the server's own
// operations run, so the server must not call into this object while it holds its command or
// state lock.
class UpbodyImpedanceController {
 public:
  // `config`: the server's whole configuration; its section `upper_impedance_controller`
  // (optional, every key optional) sets the law's k, b, m, max_effort (20 values each) and the
  // head and wrist PD gains (3 values each). Throws std::runtime_error "init failed,check
  // dimension ." when a law vector is not 20 long, std::invalid_argument when a key's value is
  // not a list of numbers.
  UpbodyImpedanceController(ImpedanceServer& server, const sdk::RobotWrapper& robot,
                            const YAML::Node& config,
                            std::shared_ptr<sdk::SteadyClock> clock = nullptr);
  ~UpbodyImpedanceController();
  UpbodyImpedanceController(const UpbodyImpedanceController&) = delete;
  UpbodyImpedanceController& operator=(const UpbodyImpedanceController&) = delete;

  // Switches the mode on: saves the server's modes and gains, then installs the mixed mode
  // (PD on legs, head and wrists; CURRENT on waist, shoulders and elbows) in its record. Does
  // nothing while on. A head or wrist gain list that is not 3 long throws
  // std::invalid_argument before anything changes: the mode stays off.
  void enable();
  // Switches it off: hands the saved modes and gains back to the server, which hands them to
  // the robot at once with the upper body held at its measured posture, the weight it carries
  // there given (restore_and_hold). Does nothing while off.
  void disable();
  bool enabled() const;
  // A client's control modes for the server's record, which the server has checked: while the
  // mode is on, the joints it drives by current (current_joints()) are its own, so modes that
  // would give any of them another mode are refused whole (false, nothing stored, the mode
  // stays on). Read back during the mode and written again, they would otherwise leave the
  // waist, shoulders and elbows in current mode with no law to drive them, or under the mode's
  // soft gains, and the upper body would drop under its weight. Every other request is stored
  // through the server's set_control_modes (true): in force at once, and lost at the mode's end,
  // which puts back the modes saved at its start. Under the lock, so no step starts or ends the
  // mode between the check and the store.
  bool take_control_modes(const std::vector<sdk::ControlMode>& modes);
  // A client's gains, which the server has checked: `store` (the server storing them, through
  // its own setter) runs under the lock, so they land either before a starting mode saves the
  // record or after it installs its own gains. While the mode is on they are in force at once
  // and lost at its end, which restores the gains saved at its start; nothing ends the mode.
  void take_gains(const std::function<void()>& store);
  // The robot joints the mode drives by current: the waist, shoulders and elbows.
  static std::span<const int> current_joints();
  // Servo off: the mode ends as disable() ends it, so no law drives the joints while their
  // servos are off, and the next servo_on() holds the upper body again: by then the posture held
  // at the end may be far from the one the joints are in (an arm drops while its servos are off).
  void servo_off();
  // Servo on's hold of the upper body: called with the modes and gains to put back (the mode's
  // saved ones when it was on, else none: the record's stay), the joints the mode drives
  // (robot joints 12 to 31) and the weight each carries at the servo on's posture (N·m); it
  // stores and hands over the hold. Called under the mode's lock, so no sample starts the mode
  // between its end and the hold.
  using ServoOnHold = std::function<void(
      const ControlSettings* restore, std::span<const int> joints, std::span<const double> weight)>;
  // Servo on, whose posture (robot order, 32 values, rad) was measured just before: a mode that
  // is on ends here, and however it came (the mode on, ended by servo_off(), or never on) the
  // upper body is held at that posture with the weight it carries there, so that it stays
  // where it was measured however many servo ons come. By `hold` when given; else by the
  // server's restore_and_hold (the mode on) or hold_posture (in the modes and gains the server
  // holds then).
  void servo_on(std::span<const double> position_rad, const ServoOnHold& hold = {});

  // One step (targets in robot order, 32 values, rad, rad/s, rad/s²): gravity compensation of
  // the upper body from the measured posture, and with `enable_track` and `p` given the
  // impedance law towards the targets plus a position hold of the head and wrists. Errors of
  // the server or the model reach the caller (a current command already sent stays in force).
  void run(const std::optional<Eigen::VectorXd>& p = std::nullopt,
           const std::optional<Eigen::VectorXd>& v = std::nullopt,
           const std::optional<Eigen::VectorXd>& acc = std::nullopt, bool enable_track = false);
  // enable() and run() as one step of the lock: what the server calls per impedance message.
  void step(const std::optional<Eigen::VectorXd>& p, const std::optional<Eigen::VectorXd>& v,
            const std::optional<Eigen::VectorXd>& acc, bool enable_track = true);

  // The law of the last step again at one tick's measurement (robot order, 32 values each,
  // rad and rad/s): its currents go to the server's hold_currents. Does nothing while the mode
  // is off, before its first step, while a step is running (that step sends currents of its
  // own) or for a measurement that is not 32 finite values. Errors are logged once per spell,
  // never thrown. Called every tick: no allocation, no blocking, no I/O.
  void hold(std::span<const double> position_rad, std::span<const double> velocity_rad_s);

  // The tables the mode uses.
  static const std::array<double, kUpbodyJointNum>& current_to_torque();
  // The mode's control modes (32) and its kp, kd, ki (32 each), the configured head and wrist
  // gains applied.
  std::vector<sdk::ControlMode> mixed_modes() const;
  const JointImpedanceController& controller() const { return *controller_; }
  JointImpedanceController& controller() { return *controller_; }
  std::size_t position_history_size() const;
  const std::optional<ControlSettings>& saved_settings() const { return saved_; }

  // Gravity torque of robot joints 12..31 at the measured positions (robot order, 32 values).
  Eigen::VectorXd upbody_gravity(const Eigen::VectorXd& q_real) const;

 private:
  struct Gravity;
  struct GainTables {
    std::vector<double> kp, kd, ki;
  };

  // What hold() applies again: nothing, the gravity only, or the law towards a target; the
  // target's upper-body entries and when it came; the configuration vector of the last step,
  // whose joint entries each tick overwrites; and the tick's work vectors, sized once.
  struct Held {
    enum class Kind { NONE, GRAVITY, TRACK } kind = Kind::NONE;
    Eigen::VectorXd p, v, acc;
    std::chrono::nanoseconds since{0};
    Eigen::VectorXd q_pin;
    Eigen::VectorXd q, qd, zeros, gravity, torque, currents;
    bool failing = false;  // the last hold could not send its currents
  };

  void enable_locked();
  // The end at `position` (rad, robot order), or at the server's last measured posture when
  // empty.
  void disable_locked(std::span<const double> position = {});
  // The gravity torque of joints 12..31 at `position` (rad, robot order), zeros (and logged)
  // when it cannot be computed.
  std::vector<double> weight_at(std::span<const double> position) const;
  void hold_locked(std::span<const double> position_rad, std::span<const double> velocity_rad_s);
  void run_locked(const std::optional<Eigen::VectorXd>& p, std::optional<Eigen::VectorXd> v,
                  std::optional<Eigen::VectorXd> acc, bool enable_track);
  GainTables mixed_gains() const;
  Eigen::VectorXd estimate_velocity() const;

  ImpedanceServer& server_;
  const sdk::RobotWrapper& robot_;
  std::shared_ptr<sdk::SteadyClock> clock_;
  std::array<int, kUpbodyJointNum> ctrl_idx_{};
  // Head and wrist PD gains from the configuration (3 values each).
  std::vector<double> head_kp_, head_kd_, left_wrist_kp_, left_wrist_kd_, right_wrist_kp_,
      right_wrist_kd_;
  std::unique_ptr<JointImpedanceController> controller_;
  std::unique_ptr<Gravity> gravity_;
  // Where each robot joint sits in the model's configuration and velocity vectors (-1: locked).
  std::array<int, kNumberOfJoints> idx_q_{}, idx_v_{};

  mutable std::mutex mutex_;  // everything below, and every operation's whole run
  bool enabled_ = false;
  // Recent targets (monotonic time stamp, 20 upper-body positions), newest last, at most 20.
  std::deque<std::pair<std::chrono::nanoseconds, Eigen::VectorXd>> position_history_;
  // A stream slower than the history's gap, and failed velocity estimates: said once per spell
  // (a stream at 100 Hz overruns the gap several times a second), on the mode's own clock.
  base::LogRateLimit gap_spell_, estimate_spell_;
  std::optional<ControlSettings> saved_;
  Held held_;
};

}  // namespace velmora_qvx::algorithm::qv1
