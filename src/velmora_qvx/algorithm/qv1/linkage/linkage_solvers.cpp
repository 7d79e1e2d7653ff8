/*
 * Adapts the ankle, wrist and neck value structs to one shared linkage engine. Each forward or
 * inverse call packs its named fields into index-based pairs, lets the engine compute, and unpacks
 * the result into the other struct. The conversions change no sign or unit and swap no actuators;
 * that is left to the convention a linkage is configured with. Ankle and wrist linkages choose
 * that convention once, at construction, from the side word, while the neck has a single one.
 */
#include "velmora_qvx/algorithm/qv1/linkage/linkage_solvers.hpp"

#include <span>

namespace velmora_qvx::algorithm::qv1 {
namespace {

// Index 0 is the upper actuator and index 1 the lower one, the numbering the side conventions use.
// With the upper at 10 degrees and the lower at 4, position_deg is {10, 4}, and a convention entry
// for actuator 1 reads the 4.
ActuatorValues to_values(const UpperLowerActuators& a) {
  return {{a.joint_position_up_deg, a.joint_position_lower_deg},
          {a.joint_velocity_up_deg, a.joint_velocity_lower_deg},
          {a.joint_torque_up, a.joint_torque_lower}};
}

// Fills the struct by position, so the order here has to follow its declaration: both positions,
// both velocities, both torques, upper before lower. A reordered struct would still compile, with
// values swapped.
UpperLowerActuators to_upper_lower(const ActuatorValues& v) {
  return {v.position_deg[0],   v.position_deg[1], v.velocity_deg_s[0],
          v.velocity_deg_s[1], v.torque_nm[0],    v.torque_nm[1]};
}

// Ankle and neck: pitch is the outer angle (about y), roll the inner one (about x).
JointValues to_values(const AnkleJoints& j) {
  return {{j.ankle_position_pitch_deg, j.ankle_position_roll_deg},
          {j.ankle_velocity_pitch_deg, j.ankle_velocity_roll_deg},
          {j.ankle_torque_pitch, j.ankle_torque_roll}};
}

// Entry 0 is the outer angle, so pitch comes out first, mirroring the packing above.
AnkleJoints to_ankle(const JointValues& v) {
  return {v.position_deg[0],   v.position_deg[1], v.velocity_deg_s[0],
          v.velocity_deg_s[1], v.torque_nm[0],    v.torque_nm[1]};
}

// Wrist: its roll turns the hand about y (the outer angle), its pitch about x.
JointValues to_values(const WristJoints& j) {
  return {{j.wrist_position_roll_deg, j.wrist_position_pitch_deg},
          {j.wrist_velocity_roll_deg, j.wrist_velocity_pitch_deg},
          {j.wrist_torque_roll, j.wrist_torque_pitch}};
}

// Unlike the ankle and neck, entry 0 here is roll, since the wrist's outer angle is its roll.
WristJoints to_wrist(const JointValues& v) {
  return {v.position_deg[0],   v.position_deg[1], v.velocity_deg_s[0],
          v.velocity_deg_s[1], v.torque_nm[0],    v.torque_nm[1]};
}

// l takes index 0 and r index 1, so the neck convention's sign entries for actuator 1 act on r.
ActuatorValues to_values(const NeckActuators& a) {
  return {{a.joint_position_l_deg, a.joint_position_r_deg},
          {a.joint_velocity_l_deg, a.joint_velocity_r_deg},
          {a.joint_torque_l, a.joint_torque_r}};
}

NeckActuators to_neck_actuators(const ActuatorValues& v) {
  return {v.position_deg[0],   v.position_deg[1], v.velocity_deg_s[0],
          v.velocity_deg_s[1], v.torque_nm[0],    v.torque_nm[1]};
}

JointValues to_values(const NeckJoints& j) {
  return {{j.neck_position_pitch_deg, j.neck_position_roll_deg},
          {j.neck_velocity_pitch_deg, j.neck_velocity_roll_deg},
          {j.neck_torque_pitch, j.neck_torque_roll}};
}

NeckJoints to_neck(const JointValues& v) {
  return {v.position_deg[0],   v.position_deg[1], v.velocity_deg_s[0],
          v.velocity_deg_s[1], v.torque_nm[0],    v.torque_nm[1]};
}

// Keeps three outcomes apart: true for left, false for right, and nullopt when the word names no
// side, so an unknown word is not taken for the right.
std::optional<bool> is_left_of(std::string_view type) {
  const std::optional<Side> side = side_from_text(type);
  if (!side) return std::nullopt;
  return *side == Side::left;
}

ParallelLinkage::Configuration ankle_configuration(const AnkleVariant& variant,
                                                   std::string_view type) {
  const std::optional<Side> side = side_from_text(type);
  if (!side) {
    // Without a side there is neither geometry nor convention, but the fallback weights and the
    // networks are still handed over.
    return {nullptr, variant.weights_without_side, nullptr, variant.networks};
  }
  const AnkleSideTable& table = *side == Side::left ? variant.left : variant.right;
  return {&table.geometry, table.weights, &table.convention, variant.networks};
}

// The pointers and the one-element span refer into `variant` itself, not to copies, so a temporary
// variant would leave them dangling.
ParallelLinkage::Configuration wrist_configuration(const WristVariant& variant,
                                                   std::string_view type) {
  const std::optional<Side> side = side_from_text(type);
  const SideConvention* convention = nullptr;
  if (side) convention = *side == Side::left ? &variant.left : &variant.right;
  // The wrist holds its geometry and weights whatever the side word; only the side is missing.
  return {&variant.geometry, &variant.weights, convention,
          std::span<const NetworkMember>(&variant.network, 1), true};
}

}  // namespace

AnkleLinkage::AnkleLinkage(const AnkleVariant& variant, std::string_view type)
    : is_left_(is_left_of(type)), linkage_(ankle_configuration(variant, type)) {}

// Uses network 0 whatever side the linkage was built for, and hands the two angles over as given,
// without a convention applied in this class.
std::array<double, 2> AnkleLinkage::left_fk_nnfit(double joint_position_l,
                                                  double joint_position_r) const {
  return linkage_.fk_nnfit(0, joint_position_l, joint_position_r);
}

// The right-hand counterpart reads network 1, so `variant.networks` needs both entries in left,
// right order.
std::array<double, 2> AnkleLinkage::right_fk_nnfit(double joint_position_l,
                                                   double joint_position_r) const {
  return linkage_.fk_nnfit(1, joint_position_l, joint_position_r);
}

AnkleJoints AnkleLinkage::forward(const UpperLowerActuators& actuators) const {
  return to_ankle(linkage_.forward(to_values(actuators)));
}

UpperLowerActuators AnkleLinkage::inverse(const AnkleJoints& joints) const {
  return to_upper_lower(linkage_.inverse(to_values(joints)));
}

// Keeps the variant's address, so the variant must outlive this object.
WristLinkage::WristLinkage(const WristVariant& variant, std::string_view type)
    : variant_(&variant),
      is_left_(is_left_of(type)),
      linkage_(wrist_configuration(variant, type)) {}

std::array<double, 2> WristLinkage::fk_nnfit(double joint_position_1,
                                             double joint_position_2) const {
  return linkage_.fk_nnfit(0, joint_position_1, joint_position_2);
}

WristJoints WristLinkage::forward(const UpperLowerActuators& actuators) const {
  return to_wrist(linkage_.forward(to_values(actuators)));
}

UpperLowerActuators WristLinkage::inverse(const WristJoints& joints) const {
  return to_upper_lower(linkage_.inverse(to_values(joints)));
}

// No side word is involved: geometry, weights and convention are always set, and the single
// network is viewed as a span of one, which is why fk_nnfit asks for index 0.
NeckLinkage::NeckLinkage(const NeckVariant& variant)
    : linkage_({&variant.geometry, variant.weights, &variant.convention,
                std::span<const NetworkMember>(&variant.network, 1)}) {}

std::array<double, 2> NeckLinkage::fk_nnfit(double joint_position_1,
                                            double joint_position_2) const {
  return linkage_.fk_nnfit(0, joint_position_1, joint_position_2);
}

NeckJoints NeckLinkage::forward(const NeckActuators& actuators) const {
  return to_neck(linkage_.forward(to_values(actuators)));
}

// Takes joints and returns actuators, so the packing is by pitch and roll and the unpacking by l
// and r.
NeckActuators NeckLinkage::inverse(const NeckJoints& joints) const {
  return to_neck_actuators(linkage_.inverse(to_values(joints)));
}

}  // namespace velmora_qvx::algorithm::qv1
