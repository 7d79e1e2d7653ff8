#include "velmora_core/control_targets.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace velmora_core {

namespace {
constexpr double kRadPerDeg = std::numbers::pi / 180.0;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// `value` bounded to [-bound, bound] as a set-point: an infinite value within a finite bound is
// that bound (a PD law whose gain overflows asks for all there is, in a known direction); a value
// that is not a number stays one.
double bounded(double value, double bound, bool& limited) {
  const double out = std::clamp(value, -bound, bound);
  limited = out != value && !std::isnan(value);
  return out;
}

// What the set packet's single-precision value can carry: a number, and no larger than a single.
bool sendable(double value) {
  return std::abs(value) <= static_cast<double>(std::numeric_limits<float>::max());
}

// The law is made for a reading up to two ticks old: the tick takes a reply that comes after
// its wait as the reading of the tick before, which a loaded host does often. The stiffness bound
// and the damping the law raises to are half of the edge of that loop, so a reading a tick old
// (the usual) has a wider margin still. A client's damping runs as given up to kPdDampingBound,
// past that margin but within the edge: the gain tables' loops settle there.
constexpr double kReadingTicks = 2.0;
// The share of the loop's stability edge the PD law's stiffness and a damping it raises may reach.
constexpr double kPdMargin = 0.5;
// The damping ratio the law gives a loop whose damping it raises: about the default gains'.
constexpr double kRaisedDampingRatio = 0.5;

// The joint I x'' = u under a torque held over each tick of period T (zero-order hold) and
// computed from the reading d ticks old: with a = kp T^2 / I and b = kd T / I its characteristic
// polynomial is
//   z^d (z - 1)^2 + a (z + 1) / 2 + b (z - 1).
// Its roots leave the unit circle where z = e^(i w) solves it, which gives the edge along w
// (k = d + 1/2):
//   b = 2 sin(w/2) sin(k w),   a = 4 sin^2(w/2) cos(k w) / cos(w/2),
// b rising from 0 to 2 sin(pi / 4k) (the damping that undamps the loop alone) as w goes to
// pi / 2k. The edge at a damping b is the a of the w that gives b, found by Newton's method from
// the small-angle start b = k w^2 (a few steps reach the last digit over the damping bound's
// range). Without damping the edge is 0: the delay alone undamps any stiffness.
double stability_edge(double b) {
  if (!(b > 0.0)) return b == 0.0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
  constexpr double k = kReadingTicks + 0.5;
  double w = std::sqrt(b / k);
  for (int step = 0; step < 8; ++step) {
    const double f = 2.0 * std::sin(w / 2.0) * std::sin(k * w) - b;
    const double slope =
        std::cos(w / 2.0) * std::sin(k * w) + 2.0 * k * std::sin(w / 2.0) * std::cos(k * w);
    const double change = f / slope;
    w -= change;
    if (std::abs(change) <= 1e-16 * w) break;
  }
  const double s = std::sin(w / 2.0);
  return 4.0 * s * s * std::cos(k * w) / std::cos(w / 2.0);
}
}  // namespace

double ActuatorRating::max_pd_stiffness(double kd) const {
  if (!(inertia > 0.0 && control_period_s > 0.0)) return kInfinity;
  // Only the joint's own friction damps it where the law does not: that is the least damping
  // counted.
  const double t = control_period_s;
  const double b = std::clamp(std::max(kd, friction) * t / inertia, 0.0, kPdDampingBound);
  // Past about 0.38 the edge falls again; the stiffness the law exerts at all is the one the
  // raised-damping bound holds, so a damping there bounds no more than that.
  const double edge = std::min(stability_edge(b), stability_edge(kPdRaisedDampingBound));
  return kPdMargin * edge * inertia / (t * t);
}

double ActuatorRating::raised_pd_damping(double kp) const {
  if (!(inertia > 0.0 && control_period_s > 0.0) || !(kp > 0.0)) return 0.0;
  // The delayed stiffness takes k a of damping away (k = d + 1/2, the reading's age and half a
  // tick of hold), and what is left gives the loop the ratio 2 zeta sqrt(a).
  const double t = control_period_s;
  const double a = kp * t * t / inertia;
  const double b = (kReadingTicks + 0.5) * a + 2.0 * kRaisedDampingRatio * std::sqrt(a);
  return std::min(b * inertia / t, max_raised_pd_damping());
}

PdGains ActuatorRating::pd_gains(double kp, double kd) const {
  const double raised_top = max_raised_pd_damping();
  // A damping that is no number stays one (the law's torque is then none, and nothing is sent);
  // a negative one would push the joint on instead of braking it.
  double damping = std::min(std::max(kd, 0.0), max_pd_damping());
  const double stiffness = std::min(kp, max_pd_stiffness(raised_top));
  // A damping the stiffness is past half the edge of is set, not to the edge's margin alone
  // (that loop decays over seconds) but to one that settles a step as the default gains do: a
  // small one raised, and a large one past the raised-damping bound, whose edge has fallen below
  // the stiffness, lowered to it.
  if (stiffness > max_pd_stiffness(damping)) {
    const double raised = raised_pd_damping(stiffness);
    damping = damping > raised_top ? raised : std::max(damping, raised);
  }
  return {stiffness, damping};
}

std::pair<double, double> position_pseudo_pd_kp_kd(double kp, double kd) {
  if (!(kd > 0.0)) return {0.0, 0.0};
  return {kp / kd, kd};
}

bool ControlTargets::select_drive_mode(int mode) {
  switch (mode) {
    case value_of(JointControlMode::CURRENT):
    case value_of(JointControlMode::KINETIC):
    case value_of(JointControlMode::VELOCITY):
    case value_of(JointControlMode::POSITION):
    case value_of(JointControlMode::PD):
    case value_of(JointControlMode::POSITION_PSEUDO_PD):
      target_control_mode = static_cast<JointControlMode>(mode);
      return true;
    default:
      return false;
  }
}

void apply_record_entry(ControlTargets& t, const ControlRecord& r, std::size_t i,
                        bool withhold_position) {
  const auto mode = static_cast<JointControlMode>(r.control_mode[i]);
  switch (mode) {
    case JointControlMode::POSITION:
      t.target_position_control_kp = r.position_control_kp[i];
      t.target_velocity_control_kp = r.velocity_control_kp[i];
      t.target_velocity_control_ki = r.velocity_control_ki[i];
      break;
    case JointControlMode::POSITION_PSEUDO_PD: {
      // The record's loop gains are not used in this mode: they come from its PD gains, and
      // the integral gain is always zero. The PD gains are kept too, so the joint reads as
      // commanded.
      const auto [position_kp, velocity_kp] =
          position_pseudo_pd_kp_kd(r.pd_control_kp[i], r.pd_control_kd[i]);
      t.target_pd_control_kp = r.pd_control_kp[i];
      t.target_pd_control_kd = r.pd_control_kd[i];
      t.target_position_control_kp = position_kp;
      t.target_velocity_control_kp = velocity_kp;
      t.target_velocity_control_ki = 0.0;
      break;
    }
    case JointControlMode::VELOCITY:
      t.target_velocity_control_kp = r.velocity_control_kp[i];
      t.target_velocity_control_ki = r.velocity_control_ki[i];
      t.target_velocity = r.velocity[i];
      break;
    case JointControlMode::KINETIC:
      t.target_kinetic = r.effort[i];
      break;
    case JointControlMode::CURRENT:
      t.target_current = r.current[i];
      break;
    case JointControlMode::PD:
      t.target_pd_control_kp = r.pd_control_kp[i];
      t.target_pd_control_kd = r.pd_control_kd[i];
      break;
    case JointControlMode::NONE:
    case JointControlMode::OTHER:
      return;
  }
  t.target_control_mode = mode;
  const bool position_like = mode == JointControlMode::POSITION || mode == JointControlMode::PD ||
                             mode == JointControlMode::POSITION_PSEUDO_PD;
  if (position_like && !withhold_position) t.target_position = r.position[i];
}

double JointTransmission::clamp_position(double deg) const {
  if (min_position > max_position) return deg;
  return std::clamp(deg, min_position, max_position);
}

double JointTransmission::actuator_position(double joint_deg) const {
  return direction * (clamp_position(joint_deg) + home_position) * kinematic_reduction_ratio;
}

void joint_to_actuator(const ControlTargets& j, const JointTransmission& tr, ControlTargets& a) {
  const double ratio = tr.kinematic_reduction_ratio;
  const double kinetic_ratio = tr.kinetic_reduction_ratio;
  switch (j.target_control_mode) {
    case JointControlMode::NONE:
    case JointControlMode::OTHER:  // never a joint's target mode: apply_record_entry keeps it
      return;
    case JointControlMode::POSITION:
    case JointControlMode::POSITION_PSEUDO_PD:
      // Both drive the actuator's position loop with the loop gains the joint carries.
      a.target_position_control_kp = j.target_position_control_kp;
      a.target_velocity_control_kp = j.target_velocity_control_kp;
      a.target_velocity_control_ki = j.target_velocity_control_ki;
      a.target_position = tr.actuator_position(j.target_position);
      break;
    case JointControlMode::VELOCITY:
      a.target_velocity_control_kp = j.target_velocity_control_kp;
      a.target_velocity_control_ki = j.target_velocity_control_ki;
      a.target_velocity = tr.direction * j.target_velocity * ratio;
      break;
    case JointControlMode::KINETIC:
      a.target_kinetic =
          kinetic_ratio != 0.0 ? tr.direction * j.target_kinetic / kinetic_ratio : 0.0;
      break;
    case JointControlMode::CURRENT:
      a.target_current = tr.direction * j.target_current;
      break;
    case JointControlMode::PD: {
      // The PD law runs once, on the actuator's reading of the same tick. In actuator units its
      // gains are the joint's divided by both ratios (the direction cancels: it enters the
      // error and the torque alike).
      const double scale = ratio * kinetic_ratio;
      a.target_pd_control_kp = scale != 0.0 ? j.target_pd_control_kp / scale : 0.0;
      a.target_pd_control_kd = scale != 0.0 ? j.target_pd_control_kd / scale : 0.0;
      a.target_position = tr.actuator_position(j.target_position);
      break;
    }
  }
  a.target_control_mode = j.target_control_mode;
}

Reading joint_reading(const JointTransmission& tr, const Reading& a) {
  return {tr.direction * a.position / tr.kinematic_reduction_ratio - tr.home_position,
          tr.direction * a.velocity / tr.kinematic_reduction_ratio,
          tr.direction * a.kinetic * tr.kinetic_reduction_ratio, tr.direction * a.current};
}

ActuatorRating actuator_rating(const JointTransmission& tr, double effort_limit_nm,
                               double torque_per_ampere, double inertia_kg_m2,
                               double velocity_limit_deg_s) {
  // A joint torque is the actuator's times the kinetic ratio; the current is the same at both.
  const double ratio = tr.kinetic_reduction_ratio;
  ActuatorRating r;
  const bool limit = effort_limit_nm > 0.0 && effort_limit_nm < kInfinity;
  if (limit && ratio != 0.0) r.max_torque = effort_limit_nm / std::abs(ratio);
  if (limit && torque_per_ampere > 0.0) r.max_current = effort_limit_nm / torque_per_ampere;
  if (torque_per_ampere > 0.0 && ratio != 0.0) {
    r.torque_per_ampere = torque_per_ampere / std::abs(ratio);
  }
  // An actuator turns the joint's speed times the kinematic ratio.
  if (velocity_limit_deg_s > 0.0 && velocity_limit_deg_s < kInfinity) {
    r.max_velocity = velocity_limit_deg_s * std::abs(tr.kinematic_reduction_ratio);
  }
  // The PD gains in actuator units are the joint's over both ratios (joint_to_actuator), and so
  // is the inertia they see.
  const double scale = std::abs(tr.kinematic_reduction_ratio * ratio);
  if (inertia_kg_m2 > 0.0 && std::isfinite(inertia_kg_m2) && scale != 0.0) {
    r.inertia = inertia_kg_m2 / scale;
  }
  if (scale != 0.0) r.friction = kJointFrictionNmSPerRad / scale;
  return r;
}

double joint_pd_stiffness_bound(double kd, const JointTransmission& tr,
                                const ActuatorRating& rating) {
  const double scale = tr.kinematic_reduction_ratio * tr.kinetic_reduction_ratio;
  if (scale == 0.0) return kInfinity;
  return rating.max_pd_stiffness(kd / scale) * scale;
}

double joint_pd_stiffness_limit(const JointTransmission& tr, const ActuatorRating& rating) {
  const double scale = tr.kinematic_reduction_ratio * tr.kinetic_reduction_ratio;
  if (scale == 0.0) return kInfinity;
  return rating.max_pd_stiffness(rating.max_raised_pd_damping()) * scale;
}

std::array<double, 2> pair_pd_stiffness_bounds(const std::array<double, 2>& own,
                                               const std::array<double, 2>& scale) {
  double shared = kInfinity;  // actuator units
  for (std::size_t k = 0; k < 2; ++k) {
    if (scale[k] != 0.0) shared = std::min(shared, own[k] / scale[k]);
  }
  std::array<double, 2> bound = own;
  for (std::size_t k = 0; k < 2; ++k) {
    if (scale[k] != 0.0) bound[k] = std::min(own[k], shared * scale[k]);
  }
  return bound;
}

std::vector<double> PdStiffnessTable::in_force(const ControlRecord& record) const {
  std::vector<double> kp = record.pd_control_kp;
  const auto pd = [&](std::size_t j) {
    return j < kp.size() && j < record.pd_control_kd.size() && j < record.control_mode.size() &&
           j < transmissions.size() && j < ratings.size() && ratings[j] &&
           record.control_mode[j] == value_of(JointControlMode::PD);
  };
  // The law raises a damping short of what its stiffness needs, so the damping given bounds
  // nothing below the limit.
  const auto own = [&](std::size_t j) {
    return pd(j) ? joint_pd_stiffness_limit(transmissions[j], *ratings[j]) : kInfinity;
  };
  for (std::size_t j = 0; j < kp.size(); ++j) kp[j] = std::min(kp[j], own(j));
  for (const auto& [a, b] : pairs) {
    if (!pd(a) || !pd(b)) continue;
    const auto scale = [&](std::size_t j) {
      return transmissions[j].kinematic_reduction_ratio * transmissions[j].kinetic_reduction_ratio;
    };
    const auto bound = pair_pd_stiffness_bounds({own(a), own(b)}, {scale(a), scale(b)});
    kp[a] = std::min(kp[a], bound[0]);
    kp[b] = std::min(kp[b], bound[1]);
  }
  return kp;
}

std::optional<DeviceCommand> device_command(const ControlTargets& a, const ActuatorRating& rating,
                                            double measured_position, double measured_velocity) {
  using Id = ZDFastIdentifier;
  bool limited = false;
  const auto command = [&](Id mode, Id set, double value) -> std::optional<DeviceCommand> {
    if (!sendable(value)) return std::nullopt;
    return DeviceCommand{mode, set, value, limited};
  };
  switch (a.target_control_mode) {
    case JointControlMode::POSITION:
    case JointControlMode::POSITION_PSEUDO_PD:
      return command(Id::MODE_POSITION, Id::SET_POSITION, a.target_position);
    case JointControlMode::VELOCITY: {
      const double velocity = bounded(a.target_velocity, rating.max_velocity, limited);
      return command(Id::MODE_VELOCITY, Id::SET_VELOCITY, velocity);
    }
    case JointControlMode::KINETIC: {
      const double torque = bounded(a.target_kinetic, rating.max_torque, limited);
      return command(Id::MODE_TORQUE, Id::SET_TORQUE, torque);
    }
    case JointControlMode::PD: {
      // The gains the tick holds (ActuatorRating::pd_gains); a bounded stiffness is finite, so
      // even the largest gain asks a finite torque of no error.
      const auto [kp, kd] = rating.pd_gains(a.target_pd_control_kp, a.target_pd_control_kd);
      const double torque = bounded(kp * (a.target_position - measured_position) * kRadPerDeg -
                                        kd * measured_velocity * kRadPerDeg,
                                    rating.max_torque, limited);
      limited = limited || kd != a.target_pd_control_kd || kp < a.target_pd_control_kp;
      return command(Id::MODE_TORQUE, Id::SET_TORQUE, torque);
    }
    case JointControlMode::CURRENT: {
      const double current = bounded(a.target_current, rating.max_current, limited);
      return command(Id::MODE_CURRENT, Id::SET_CURRENT, current);
    }
    case JointControlMode::NONE:
    case JointControlMode::OTHER:
      break;
  }
  return std::nullopt;
}

}  // namespace velmora_core
