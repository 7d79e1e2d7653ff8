// What a joint or an actuator is told to do in a tick, and the one mapping from a control mode
// to gains, targets and device packets. Every stage of the tick goes through here:
//
//   client record --apply_record_entry--> joint targets --joint_to_actuator--> actuator targets
//   actuator targets --device_command (bounded by the actuator's rating)--> mode packet + set
//   packet
//
// Modes and what each stage does with them:
// clang-format off
//
//   mode                record entries taken              actuator          device
//   POSITION            pos kp, vel kp, vel ki, position  same, converted   MODE_POSITION, SET_POSITION
//   POSITION_PSEUDO_PD  pseudo-PD(pd kp, pd kd) as pos    same, converted   MODE_POSITION, SET_POSITION
//                       kp and vel kp, vel ki 0, position
//   VELOCITY            vel kp, vel ki, velocity          same, converted   MODE_VELOCITY, SET_VELOCITY
//   KINETIC             effort                            converted         MODE_TORQUE, SET_TORQUE
//   CURRENT             current                           converted         MODE_CURRENT, SET_CURRENT
//   PD                  pd kp, pd kd, position            gains and         MODE_TORQUE, SET_TORQUE of
//                                                         position scaled   the PD law on the reading
//   NONE, OTHER         nothing: the joint keeps the targets it had, its actuator its command
//
// clang-format on
//
// The pseudo-PD conversion happens once, where the record's PD gains are read; later stages
// carry the loop gains it produced.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "velmora_core/control_record.hpp"
#include "velmora_core/device_link.hpp"
#include "velmora_core/predefine.hpp"

namespace velmora_core {

// Targets and gains of one joint or actuator, in its own units (degrees, degrees per second,
// N·m, A; PD gains per radian).
// Joints and actuators are ControlTargets, so the fields read as the framework names them
// (`joint.target_position`).
struct ControlTargets {
  JointControlMode target_control_mode = JointControlMode::NONE;
  double target_position = 0.0;
  double target_velocity = 0.0;
  double target_kinetic = 0.0;
  double target_current = 0.0;
  double target_position_control_kp = 0.0;
  double target_velocity_control_kp = 0.0;
  double target_velocity_control_ki = 0.0;
  double target_pd_control_kp = 0.0;
  double target_pd_control_kd = 0.0;

  // The drive mode of a joint-mode number (CURRENT to POSITION_PSEUDO_PD) becomes
  // target_control_mode; NONE, OTHER, the servo numbers and unknown numbers change nothing
  // (false).
  bool select_drive_mode(int mode);

  // The targets and gains, in the units of whoever holds them (joint or actuator).
  void set_target_position(double v) { target_position = v; }
  void set_target_velocity(double v) { target_velocity = v; }
  void set_target_kinetic(double v) { target_kinetic = v; }
  void set_target_current(double v) { target_current = v; }
  void set_target_position_control_kp(double v) { target_position_control_kp = v; }
  void set_target_velocity_control_kp(double v) { target_velocity_control_kp = v; }
  void set_target_velocity_control_ki(double v) { target_velocity_control_ki = v; }
  void set_target_pd_control_kp(double v) { target_pd_control_kp = v; }
  void set_target_pd_control_kd(double v) { target_pd_control_kd = v; }

  friend bool operator==(const ControlTargets&, const ControlTargets&) = default;
};

// PD stiffness and damping -> (position-loop kp, velocity-loop kp) of a cascaded loop with the
// same response: the velocity loop supplies the damping, the position loop the rest of the
// stiffness. Without damping the position loop cannot be shaped: (0, 0).
std::pair<double, double> position_pseudo_pd_kp_kd(double kp, double kd);

// Entry `i` of a record that passed ControlRecord::check, taken into `targets` by its mode (NONE
// and OTHER change nothing). With `withhold_position` the position target is left as it is.
// Called every tick: no allocation, no blocking, no I/O.
void apply_record_entry(ControlTargets& targets, const ControlRecord& record, std::size_t i,
                        bool withhold_position = false);

// How a joint's units relate to its actuator's (see joint.hpp).
struct JointTransmission {
  double direction = 1.0;
  double home_position = 0.0;
  double min_position = -360.0;
  double max_position = 360.0;
  double kinematic_reduction_ratio = 1.0;
  double kinetic_reduction_ratio = 1.0;

  // Joint position target (clamped to the limits) -> actuator position.
  double actuator_position(double joint_deg) const;
  double clamp_position(double joint_deg) const;

  friend bool operator==(const JointTransmission&, const JointTransmission&) = default;
};

// The joint's targets in actuator units, written into `actuator`: the mode and the entries that
// mode uses; entries the mode does not use are left as they are. NONE changes nothing.
// Called every tick: no allocation, no blocking, no I/O.
void joint_to_actuator(const ControlTargets& joint, const JointTransmission& transmission,
                       ControlTargets& actuator);

// One reading of a joint or an actuator, in its own units (degrees, degrees per second, N·m, A).
struct Reading {
  double position = 0.0;
  double velocity = 0.0;
  double kinetic = 0.0;
  double current = 0.0;

  friend bool operator==(const Reading&, const Reading&) = default;
};

// The actuator's reading in joint units: the inverse of joint_to_actuator's conversions
// (position relative to the home, rates and torque through the two ratios, all through the
// direction). The limits do not apply: a joint reads where it is. Called every tick: no
// allocation, no blocking, no I/O.
Reading joint_reading(const JointTransmission& transmission, const Reading& actuator);

// The gains a PD law runs with (see ActuatorRating::pd_gains), in its actuator's units.
struct PdGains {
  double kp = 0.0;
  double kd = 0.0;
};

// The PD law's damping bound, kd·T/I: a larger damping is cut to it. With a torque held for a
// tick and computed from a reading two ticks old the damping alone undamps the joint past
// (√5 − 1)/2 = 0.618; at 1/2 the loop still settles a step without ringing, which is where the
// walkers' gain tables, whose dampings are a quarter of their stiffnesses, have run.
inline constexpr double kPdDampingBound = 0.5;
// The most the PD law raises a damping too small for its stiffness to, kd·T/I: half of the 0.618
// that undamps the loop by itself, the margin every other bound of the law keeps. Its largest
// stiffness is the one this damping holds.
inline constexpr double kPdRaisedDampingBound = (std::numbers::phi - 1.0) / 2.0;

// What an actuator may be sent and how its torque relates to its current, in its own units (the
// torque unit of its set-points and readings, A, its velocity unit): the largest torque, current
// and velocity set-points, and the torque per ampere, by which a torque reading gives the current
// behind it. Fixed when the robot is built; an actuator nobody rated is sent any finite set-point
// and reads no current.
struct ActuatorRating {
  double max_torque = std::numeric_limits<double>::infinity();
  double max_current = std::numeric_limits<double>::infinity();
  double torque_per_ampere = 0.0;  // 0: unknown
  // The inertia the actuator turns, as its PD gains see it (the joint's kg·m² over both of its
  // ratios; 0: unknown), the viscous friction its joint turns against by itself, seen the same
  // way (N·m·s/rad over both ratios; 0: none known), and the period of the tick that runs the
  // PD law (s; 0: unknown, set by the robot that drives it). With inertia and period known, the
  // law runs with pd_gains(), bounded for a torque held over the tick and computed from a
  // reading up to two ticks old (a reply late for its round is the next tick's reading): its
  // damping at most max_pd_damping(), its stiffness at most max_pd_stiffness() of its damping,
  // or its damping raised to raised_pd_damping() of a stiffness past that.
  double inertia = 0.0;
  double friction = 0.0;
  double control_period_s = 0.0;
  double max_velocity = std::numeric_limits<double>::infinity();

  // The damping bound (kPdDampingBound): a larger damping is cut to it. Infinite without an
  // inertia or a period.
  double max_pd_damping() const { return kPdDampingBound * inertia_over_period(); }
  // The most the law raises a damping to (kPdRaisedDampingBound), at which it holds its largest
  // stiffness. Infinite without an inertia or a period.
  double max_raised_pd_damping() const { return kPdRaisedDampingBound * inertia_over_period(); }
  // The largest stiffness the law runs with damping `kd` as given (a damping past
  // max_pd_damping() counts as that bound): half of the loop's stability edge at that damping,
  // and at most the half that max_raised_pd_damping() holds; a stiffer law rings, torque and
  // joint swinging between the torque limits. The edge rises with the damping to about
  // kd·T/I = 0.38 and falls past it, to 0 where the damping alone undamps the loop. A `kd` below
  // the joint's own friction counts as that friction, which then damps the joint alone. Infinite
  // without an inertia or a period; not a number for a `kd` that is none. Called every tick: no
  // allocation, no blocking, no I/O.
  double max_pd_stiffness(double kd) const;
  // The damping the law raises a damping too small for `kp` to: the one that gives the loop,
  // with its reading two ticks old, a damping ratio of 1/2, as the default gains have about (the
  // least damping that keeps `kp` within the bound would leave the joint ringing for seconds),
  // at most max_raised_pd_damping(). 0 for no stiffness, and without an inertia or a period.
  // Called every tick: no allocation, no blocking, no I/O.
  double raised_pd_damping(double kp) const;
  // The gains the PD law runs with for a client's `kp` and `kd` (a damping below 0 counts as 0):
  // the damping within max_pd_damping(), and set to raised_pd_damping() of the stiffness where
  // the stiffness is past max_pd_stiffness() of it (a damping too small for it, or one so large
  // that its edge has fallen below the stiffness); the stiffness cut only to what the law holds
  // at max_raised_pd_damping(). Bounded by a damping too small for it instead, an ordinary
  // stiffness given a small damping went soft, and a torso dropped to its stop under its weight.
  // Not a number stays one. Called every tick: no allocation, no blocking, no I/O.
  PdGains pd_gains(double kp, double kd) const;

  friend bool operator==(const ActuatorRating&, const ActuatorRating&) = default;

 private:
  double inertia_over_period() const {
    return inertia > 0.0 && control_period_s > 0.0 ? inertia / control_period_s
                                                   : std::numeric_limits<double>::infinity();
  }
};

// The viscous friction every joint is taken to turn against by itself, N·m·s/rad at the joint:
// the figure the simulated devices turn each joint against, and no more than a geared joint's
// bearings and gear are taken to give. A PD law given no damping is damped by it alone, so it
// is the least damping the law's stiffness bound counts on (ActuatorRating::max_pd_stiffness).
inline constexpr double kJointFrictionNmSPerRad = 0.05;

// The rating of a joint's actuator: the joint's effort limit (N·m at the joint; none unless
// finite and positive), torque per ampere (N·m/A at the joint, 0 for unknown), inertia (kg·m² at
// the joint, 0 for unknown) and velocity limit (deg/s at the joint; none unless finite and
// positive) through its ratios, and the joint's friction (kJointFrictionNmSPerRad) through both
// ratios.
ActuatorRating actuator_rating(
    const JointTransmission& transmission, double effort_limit_nm, double torque_per_ampere,
    double inertia_kg_m2 = 0.0,
    double velocity_limit_deg_s = std::numeric_limits<double>::infinity());

// The largest stiffness the PD law holds for a joint with damping `kd`, both in the joint's
// units: the actuator's bound (its rating's max_pd_stiffness() at that damping) seen through the
// gains' conversion (joint_to_actuator). A stiffness up to it runs with the damping given. Infinite
// where the conversion gives the actuator no gains. Called every tick: no allocation, no blocking,
// no I/O.
double joint_pd_stiffness_bound(double kd, const JointTransmission& transmission,
                                const ActuatorRating& rating);
// The largest stiffness the PD law exerts for a joint at all, joint units: its bound at the most
// the law raises a damping to (max_raised_pd_damping()). Called every tick: no allocation, no
// blocking, no I/O.
double joint_pd_stiffness_limit(const JointTransmission& transmission,
                                const ActuatorRating& rating);

// The stiffness bounds of a linkage pair's two PD laws, joint units, from each one's own
// (joint_pd_stiffness_limit; infinite for a law not counted) and its gains' conversion `scale`
// (kinematic times kinetic ratio; 0 for a joint the conversion gives no gains, which keeps its
// own). Both actuators move both joints, so bounded apart a pair given one stiffness would come
// out uneven wherever their bounds differ and its stiffness would turn aside: the pair shares
// the lower of the two, seen through each one's conversion. Called every tick: no allocation, no
// blocking, no I/O.
std::array<double, 2> pair_pd_stiffness_bounds(const std::array<double, 2>& own,
                                               const std::array<double, 2>& scale);

// How the PD law bounds each joint's stiffness, taken when the robot is built so that any thread
// may ask it: each joint's transmission, its actuator's rating at the tick's period (none for a
// joint without an actuator), and the linkage pairs, whose two laws share the lower of their
// bounds.
struct PdStiffnessTable {
  std::vector<JointTransmission> transmissions;
  std::vector<std::optional<ActuatorRating>> ratings;
  std::vector<std::array<std::size_t, 2>> pairs;

  // How a pair's two actuator angles change with its two joint angles at a pose:
  // jacobian[k][i] = ∂(actuator k)/∂(joint i), in the pair's slot order. Each actuator's PD law
  // acts on its own angle with its own slot's gains, so the pair's stiffness in joint space is
  // Jᵀ·diag(k_a, k_b)·J, not its slots' gains.
  using PairJacobian = std::array<std::array<double, 2>, 2>;
  // The Jacobian of pairs[pair] at its joints' `position` (rad, slot order); none where the
  // linkage cannot be solved there. Set by a robot whose pairs are linkages, with solvers of its
  // own: any thread but the tick's may call it (it computes, and may take a while). Empty for a
  // robot whose pairs' joints each turn one actuator.
  std::function<std::optional<PairJacobian>(std::size_t pair,
                                            const std::array<double, 2>& position)>
      pair_jacobian;

  // The stiffness each joint's PD law exerts for `record`'s gains, joint units: a PD joint's kp
  // within its limit (joint_pd_stiffness_limit; a pair's within the pair's when both are in PD),
  // as the output step bounds it; the record's kp for any other joint.
  std::vector<double> in_force(const ControlRecord& record) const;
};

// What a device is sent for an actuator's targets: the mode packet, and the set packet with its
// value. A torque (KINETIC, and the PD law's) is bounded to the rating's largest torque, a
// current to its largest current and a velocity to its largest velocity, and the PD law runs
// with the rating's pd_gains() (the gains themselves are kept as given); whether a bound changed
// the value or the law is `limited`.
struct DeviceCommand {
  ZDFastIdentifier mode_packet;
  ZDFastIdentifier set_packet;
  double value;
  bool limited = false;
};
// None in mode NONE, and none when the set-point is not a number a set packet carries (not a
// number at all, or beyond the largest single-precision value, bounded or not): the device is
// then sent nothing, neither mode nor set-point, and keeps its last command. `measured_*`: the
// actuator's latest reading, used by the PD law (torque = kp * position error - kd * velocity,
// in radians). Called every tick: no allocation, no blocking, no I/O.
std::optional<DeviceCommand> device_command(const ControlTargets& actuator,
                                            const ActuatorRating& rating, double measured_position,
                                            double measured_velocity);

}  // namespace velmora_core
