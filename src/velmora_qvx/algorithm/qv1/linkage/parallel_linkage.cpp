#include "velmora_qvx/algorithm/qv1/linkage/parallel_linkage.hpp"

#include <Eigen/Geometry>

#include <cmath>
#include <cstdio>
#include <numbers>

namespace velmora_qvx::algorithm::qv1 {
namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;
constexpr double kRadToDeg = 180.0 / std::numbers::pi;

// A closed-form crank angle is accepted only when its crank end lies at the rod length from
// the rod end, to this fraction of the rod length. Rounding stays below 1e-9 of it even next
// to the toggle position; a root that does not close misses by tenths of a millimetre.
constexpr double kClosureTolerance = 1e-6;

Eigen::Vector3d to_vector(const Point3& p) { return {p[0], p[1], p[2]}; }

[[noreturn]] void throw_out_of_reach(const char* what, int rod, double value) {
  char text[160];
  std::snprintf(text, sizeof text, "linkage pose out of reach: rod %d %s (%.6g)", rod, what, value);
  throw LinkageOutOfReachError(text);
}

// A closed-form crank angle, or why there is none (`failure` set, with the value that fails).
struct CrankRoot {
  double theta = 0.0;
  const char* failure = nullptr;
  double value = 0.0;
};

// Crank angle of one rod from the rod-length condition a*cos(t) + b*sin(t) = c, where the
// crank of length `length_bar` points from its pivot along (-cos t, 0, sin t). The squared
// form's larger sine root is taken; the operations keep their written grouping because the
// last bits of the result depend on it. With `closing_root_fallback`, a larger root that leaves
// the rod open gives way to the smaller one when that one closes: near the crank's toggle the
// solution of the unsquared condition moves over to the other root of the squared one, and it
// continues the branch of the neighbouring poses. Throws nothing: a reach test asks it many
// times per target.
CrankRoot crank_root(const Eigen::Vector3d& target_rc, const Eigen::Vector3d& target_ra,
                     double length_bar, double length_rod, double offset_rad,
                     bool closing_root_fallback) {
  const Eigen::Vector3d interm_a = target_rc - target_ra;
  const double a = interm_a[0];
  const Eigen::Vector3d interm_b = target_ra - target_rc;
  const double b = interm_b[2];
  const double norm = interm_a.norm();
  const double c =
      ((length_rod * length_rod - length_bar * length_bar) - norm * norm) / (2.0 * length_bar);
  const double radicand = (b * b * (c * c)) - ((a * a + b * b) * (c * c - a * a));
  if (radicand < 0.0) {
    return {0.0, "cannot span the distance to its crank (negative radicand)", radicand};
  }
  const double quotient = ((b * c) + std::sqrt(radicand)) / (a * a + b * b);
  if (quotient < -1.0 || quotient > 1.0) {
    return {0.0, "has an arcsine argument outside [-1, 1]", quotient};
  }
  // Squaring lost the sign of a*cos(t) against c - b*sin(t): where they differ, the root
  // leaves the rod open.
  const auto span_at = [&](double theta) {
    const Eigen::Vector3d crank_end =
        target_ra + length_bar * Eigen::Vector3d(-std::cos(theta), 0.0, std::sin(theta));
    return (target_rc - crank_end).norm();
  };
  // Written as "not open" so that a NaN pose passes through as NaN targets, as it always has.
  const auto closes = [&](double span) {
    return !(std::abs(span - length_rod) > kClosureTolerance * length_rod);
  };
  const double theta = std::asin(quotient);
  const double rod_span = span_at(theta);
  if (closes(rod_span)) return {theta - offset_rad};
  if (closing_root_fallback) {
    const double other = ((b * c) - std::sqrt(radicand)) / (a * a + b * b);
    if (other >= -1.0 && other <= 1.0) {
      const double theta_other = std::asin(other);
      if (closes(span_at(theta_other))) return {theta_other - offset_rad};
    }
  }
  // Neither root closes: not reachable with the crank within +-90 degrees.
  return {0.0, "does not close at the solved crank angle (span in mm)", rod_span};
}

double closed_form_crank_angle(const Eigen::Vector3d& target_rc, const Eigen::Vector3d& target_ra,
                               double length_bar, double length_rod, double offset_rad, int rod,
                               bool closing_root_fallback) {
  const CrankRoot root =
      crank_root(target_rc, target_ra, length_bar, length_rod, offset_rad, closing_root_fallback);
  if (root.failure) throw_out_of_reach(root.failure, rod, root.value);
  return root.theta;
}

Eigen::Matrix2d inverse_2x2(const Eigen::Matrix2d& m) {
  const double det = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
  if (det == 0.0) {
    throw LinkageSingularError("singular linkage matrix: the rate map J is not invertible");
  }
  Eigen::Matrix2d inv;
  inv << m(1, 1) / det, -m(0, 1) / det, -m(1, 0) / det, m(0, 0) / det;
  return inv;
}

}  // namespace

std::optional<Side> side_from_text(std::string_view type) {
  if (type == "left") return Side::left;
  if (type == "right") return Side::right;
  return std::nullopt;
}

Eigen::Matrix3d single_radian_rotation_matrix(double angle_radian) {
  const double c = std::cos(angle_radian);
  const double s = std::sin(angle_radian);
  Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
  m(0, 0) = c;
  m(0, 2) = s;
  m(1, 1) = 1.0;
  m(2, 0) = -s;
  m(2, 2) = c;
  return m;
}

Eigen::Matrix3d radian_to_rotation_matrix(double roll, double pitch) {
  Eigen::Matrix3d roll_matrix = Eigen::Matrix3d::Zero();
  roll_matrix(0, 0) = 1.0;
  roll_matrix(1, 1) = std::cos(roll);
  roll_matrix(1, 2) = -std::sin(roll);
  roll_matrix(2, 1) = std::sin(roll);
  roll_matrix(2, 2) = std::cos(roll);
  const Eigen::Matrix3d pitch_matrix = single_radian_rotation_matrix(pitch);
  return pitch_matrix * roll_matrix;
}

std::array<double, 2> evaluate_fk_network(const NetworkMember& member,
                                          const NetworkWeights& weights, double crank_1_rad,
                                          double crank_2_rad) {
  // The grouping of every expression is kept as fitted; it fixes the last bits.
  const double d = (crank_1_rad - member.input_min[0]) * member.input_gain[0] + (-1.0);
  const double d1 = (crank_2_rad - member.input_min[1]) * member.input_gain[1] + (-1.0);
  std::array<double, 20> b{};
  for (std::size_t j = 0; j < 20; ++j) {
    const double n = weights.a[j] + (weights.b_a[j] * d + weights.b_a[20 + j] * d1);
    // tanh through one exponential: an overflow gives exactly -1, an underflow exactly +1.
    b[j] = 2.0 / (std::exp(-2.0 * n) + 1.0) - 1.0;
  }
  std::array<double, 2> result{};
  for (std::size_t k = 0; k < 2; ++k) {
    double sum = 0.0;
    for (std::size_t j = 0; j < 20; ++j) sum += weights.c_a[2 * j + k] * b[j];
    const double kd = static_cast<double>(k);
    result[k] = ((member.output_bias[k] + sum) - (-1.0)) /
                    (member.output_scaling.gain_step * kd + member.output_scaling.gain_base) +
                (member.output_scaling.offset_step * kd + member.output_scaling.offset_base);
  }
  return result;
}

namespace {

// linkage_jacobian without throwing: none where J_theta has a zero diagonal entry.
std::optional<Eigen::Matrix2d> jacobian_or_none(const LinkageGeometry& geometry, double outer_rad,
                                                const Eigen::Vector3d& target_rc1,
                                                const Eigen::Vector3d& target_rc2,
                                                double crank_1_rad, double crank_2_rad) {
  const Eigen::Vector3d target_ra1 = to_vector(geometry.initial_ra1);
  const Eigen::Vector3d target_ra2 = to_vector(geometry.initial_ra2);
  const Eigen::Matrix3d single_rotation_matrix_l = single_radian_rotation_matrix(crank_1_rad);
  const Eigen::Matrix3d single_rotation_matrix_r = single_radian_rotation_matrix(crank_2_rad);
  const Eigen::Vector3d target_rb1 =
      target_ra1 + single_rotation_matrix_l * (to_vector(geometry.initial_rb1) - target_ra1);
  const Eigen::Vector3d target_rb2 =
      target_ra2 + single_rotation_matrix_r * (to_vector(geometry.initial_rb2) - target_ra2);
  const Eigen::Vector3d r_bar1 = target_rb1 - target_ra1;
  const Eigen::Vector3d r_bar2 = target_rb2 - target_ra2;
  const Eigen::Vector3d r_rod1 = target_rc1 - target_rb1;
  const Eigen::Vector3d r_rod2 = target_rc2 - target_rb2;

  // J_theta: each crank's lever along its rod about the crank axis y.
  const double j_theta_1 = r_bar1.cross(r_rod1)[1];
  const double j_theta_2 = r_bar2.cross(r_rod2)[1];
  if (j_theta_1 == 0.0 || j_theta_2 == 0.0) return std::nullopt;

  // Jx * G_matrix: the rod moments about the centre projected on the two rotation directions,
  // (cos outer, 0, -sin outer) for the inner angle and (0, 1, 0) for the outer angle. The
  // linear half of Jx meets the zero rows of G_matrix and drops out.
  const Eigen::Vector3d moment_1 = target_rc1.cross(r_rod1);
  const Eigen::Vector3d moment_2 = target_rc2.cross(r_rod2);
  const double c = std::cos(outer_rad);
  const double minus_s = -std::sin(outer_rad);
  Eigen::Matrix2d jx_g;
  jx_g << moment_1[0] * c + moment_1[2] * minus_s, moment_1[1],
      moment_2[0] * c + moment_2[2] * minus_s, moment_2[1];

  // J_theta^-1 * (Jx * G_matrix), J_theta being diagonal.
  Eigen::Matrix2d j;
  j.row(0) = (1.0 / j_theta_1) * jx_g.row(0);
  j.row(1) = (1.0 / j_theta_2) * jx_g.row(1);
  return j;
}

}  // namespace

Eigen::Matrix2d linkage_jacobian(const LinkageGeometry& geometry, double outer_rad,
                                 const Eigen::Vector3d& target_rc1,
                                 const Eigen::Vector3d& target_rc2, double crank_1_rad,
                                 double crank_2_rad) {
  const auto j =
      jacobian_or_none(geometry, outer_rad, target_rc1, target_rc2, crank_1_rad, crank_2_rad);
  if (!j) {
    throw LinkageSingularError(
        "singular linkage matrix: a crank is in line with its rod (J_theta has a zero entry)");
  }
  return *j;
}

ParallelLinkage::ParallelLinkage(const Configuration& configuration)
    : geometry_(configuration.geometry),
      weights_(configuration.weights),
      convention_(configuration.convention),
      networks_(configuration.networks),
      closing_root_fallback_(configuration.closing_root_fallback) {}

void ParallelLinkage::require_side() const {
  if (!has_side()) {
    throw LinkageNoSideError(
        "linkage solver has no side (isLeft): it was built with a side word other than "
        "\"left\" or \"right\"");
  }
}

const LinkageGeometry& ParallelLinkage::geometry() const {
  require_side();
  return *geometry_;
}

const NetworkWeights& ParallelLinkage::weights() const {
  if (weights_ == nullptr) {
    throw LinkageNoSideError(
        "linkage solver has no network weights: it was built with a side word other than "
        "\"left\" or \"right\"");
  }
  return *weights_;
}

std::array<double, 2> ParallelLinkage::fk_nnfit(std::size_t member, double crank_1_rad,
                                                double crank_2_rad) const {
  return evaluate_fk_network(networks_[member], weights(), crank_1_rad, crank_2_rad);
}

std::array<double, 2> ParallelLinkage::crank_angles(double inner_rad, double outer_rad) const {
  require_side();
  const LinkageGeometry& g = *geometry_;
  const Eigen::Matrix3d rotation_matrix = radian_to_rotation_matrix(inner_rad, outer_rad);
  const Eigen::Vector3d target_rc1 = rotation_matrix * to_vector(g.initial_rc1);
  const Eigen::Vector3d target_rc2 = rotation_matrix * to_vector(g.initial_rc2);
  const double offset = g.initial_offset * kDegToRad;
  return {closed_form_crank_angle(target_rc1, to_vector(g.initial_ra1), g.length_bar1,
                                  g.length_rod1, offset, 1, closing_root_fallback_),
          closed_form_crank_angle(target_rc2, to_vector(g.initial_ra2), g.length_bar2,
                                  g.length_rod2, offset, 2, closing_root_fallback_)};
}

JointValues ParallelLinkage::forward(const ActuatorValues& actuators, EnginePose* pose_out) const {
  require_side();
  const SideConvention& conv = *convention_;
  const LinkageGeometry& g = *geometry_;

  // Actuator readings to crank values (index 0 = rod 1, 1 = rod 2), in radians.
  std::array<double, 2> crank_rad{};
  Eigen::Vector2d crank_rate;
  Eigen::Vector2d crank_torque;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    const RodPort& port = conv.forward_actuators[slot];
    crank_rad[port.rod] = port.sign.position * (actuators.position_deg[slot] * kDegToRad);
    crank_rate[static_cast<Eigen::Index>(port.rod)] =
        port.sign.velocity * (actuators.velocity_deg_s[slot] * kDegToRad);
    crank_torque[static_cast<Eigen::Index>(port.rod)] =
        port.sign.torque * actuators.torque_nm[slot];
  }

  const std::array<double, 2> pose =
      evaluate_fk_network(networks_[conv.forward_network], weights(), crank_rad[0], crank_rad[1]);
  const double inner = pose[0];
  const double outer = pose[1];
  if (pose_out) {
    // Where inverse would find this pose after its trip through the interface's signs (a sign
    // is +-1: the products are exact).
    *pose_out = {conv.inverse_joints[0].position * (conv.forward_joints[0].position * outer),
                 conv.inverse_joints[1].position * (conv.forward_joints[1].position * inner)};
  }

  const Eigen::Matrix3d rotation_matrix = radian_to_rotation_matrix(inner, outer);
  const Eigen::Vector3d target_rc1 = rotation_matrix * to_vector(g.initial_rc1);
  const Eigen::Vector3d target_rc2 = rotation_matrix * to_vector(g.initial_rc2);
  const Eigen::Matrix2d j =
      linkage_jacobian(g, outer, target_rc1, target_rc2, crank_rad[0], crank_rad[1]);

  // Crank rates through J^-1; crank torques through J^T (the inverse of the transpose of
  // J^-1), so that crank power equals joint power.
  const Eigen::Vector2d joint_rate = inverse_2x2(j) * crank_rate;
  const Eigen::Vector2d joint_torque = j.transpose() * crank_torque;

  // Engine order is (inner, outer); interface slots are (outer, inner).
  const std::array<double, 2> position{outer, inner};
  const std::array<double, 2> rate{joint_rate[1], joint_rate[0]};
  const std::array<double, 2> torque{joint_torque[1], joint_torque[0]};
  JointValues result;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    const SignTriple& sign = conv.forward_joints[slot];
    result.position_deg[slot] = sign.position * (position[slot] * kRadToDeg);
    result.velocity_deg_s[slot] = sign.velocity * (rate[slot] * kRadToDeg);
    result.torque_nm[slot] = sign.torque * torque[slot];
  }
  return result;
}

ActuatorValues ParallelLinkage::inverse(const JointValues& joints) const {
  require_side();
  // Interface slots (outer, inner) to the engine's frame, in radians.
  const SignTriple& so = convention_->inverse_joints[0];
  const SignTriple& si = convention_->inverse_joints[1];
  return inverse_at({so.position * (joints.position_deg[0] * kDegToRad),
                     si.position * (joints.position_deg[1] * kDegToRad)},
                    joints);
}

ActuatorValues ParallelLinkage::inverse_at(const EnginePose& pose,
                                           const JointValues& joints) const {
  require_side();
  const SideConvention& conv = *convention_;
  const LinkageGeometry& g = *geometry_;

  // Rates and torques from interface slots (outer, inner) to engine order (inner, outer).
  const SignTriple& so = conv.inverse_joints[0];
  const SignTriple& si = conv.inverse_joints[1];
  const double outer = pose.outer_rad;
  const double inner = pose.inner_rad;
  const Eigen::Vector2d joint_rate(si.velocity * (joints.velocity_deg_s[1] * kDegToRad),
                                   so.velocity * (joints.velocity_deg_s[0] * kDegToRad));
  const Eigen::Vector2d joint_torque(si.torque * joints.torque_nm[1],
                                     so.torque * joints.torque_nm[0]);

  const Eigen::Matrix3d rotation_matrix = radian_to_rotation_matrix(inner, outer);
  const Eigen::Vector3d target_rc1 = rotation_matrix * to_vector(g.initial_rc1);
  const Eigen::Vector3d target_rc2 = rotation_matrix * to_vector(g.initial_rc2);
  const double offset = g.initial_offset * kDegToRad;
  const std::array<double, 2> crank_rad{
      closed_form_crank_angle(target_rc1, to_vector(g.initial_ra1), g.length_bar1, g.length_rod1,
                              offset, 1, closing_root_fallback_),
      closed_form_crank_angle(target_rc2, to_vector(g.initial_ra2), g.length_bar2, g.length_rod2,
                              offset, 2, closing_root_fallback_)};

  const Eigen::Matrix2d j =
      linkage_jacobian(g, outer, target_rc1, target_rc2, crank_rad[0], crank_rad[1]);
  const Eigen::Vector2d crank_rate = j * joint_rate;
  // J is inverted on every call, so a singular configuration fails even without torques.
  const Eigen::Vector2d crank_torque = inverse_2x2(j).transpose() * joint_torque;

  ActuatorValues result;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    const RodPort& port = conv.inverse_actuators[slot];
    const auto rod = static_cast<Eigen::Index>(port.rod);
    result.position_deg[slot] = port.sign.position * (crank_rad[port.rod] * kRadToDeg);
    result.velocity_deg_s[slot] = port.sign.velocity * (crank_rate[rod] * kRadToDeg);
    result.torque_nm[slot] = port.sign.torque * crank_torque[rod];
  }
  return result;
}

std::optional<std::array<double, 2>> ParallelLinkage::inverse_position(
    const std::array<double, 2>& position_deg) const noexcept {
  if (!has_side()) return std::nullopt;
  const SideConvention& conv = *convention_;
  const LinkageGeometry& g = *geometry_;
  // The steps of inverse, each failure a "none" instead of an error.
  const double outer = conv.inverse_joints[0].position * (position_deg[0] * kDegToRad);
  const double inner = conv.inverse_joints[1].position * (position_deg[1] * kDegToRad);
  const Eigen::Matrix3d rotation_matrix = radian_to_rotation_matrix(inner, outer);
  const Eigen::Vector3d target_rc1 = rotation_matrix * to_vector(g.initial_rc1);
  const Eigen::Vector3d target_rc2 = rotation_matrix * to_vector(g.initial_rc2);
  const double offset = g.initial_offset * kDegToRad;
  const CrankRoot root_1 = crank_root(target_rc1, to_vector(g.initial_ra1), g.length_bar1,
                                      g.length_rod1, offset, closing_root_fallback_);
  const CrankRoot root_2 = crank_root(target_rc2, to_vector(g.initial_ra2), g.length_bar2,
                                      g.length_rod2, offset, closing_root_fallback_);
  if (root_1.failure || root_2.failure) return std::nullopt;
  const std::array<double, 2> crank_rad{root_1.theta, root_2.theta};
  const auto j = jacobian_or_none(g, outer, target_rc1, target_rc2, crank_rad[0], crank_rad[1]);
  if (!j || (*j)(0, 0) * (*j)(1, 1) - (*j)(0, 1) * (*j)(1, 0) == 0.0) return std::nullopt;
  std::array<double, 2> result{};
  for (std::size_t slot = 0; slot < 2; ++slot) {
    const RodPort& port = conv.inverse_actuators[slot];
    result[slot] = port.sign.position * (crank_rad[port.rod] * kRadToDeg);
  }
  return result;
}

}  // namespace velmora_qvx::algorithm::qv1
