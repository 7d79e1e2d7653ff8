// The three solver families built on the linkage engine: ankles (a geometry and a network per
// leg), wrists (one geometry and network, side signs only) and the neck (no side). Each
// family is driven by a constant table per variant; the module headers
// (zd_parallel_ankle_qv1_t1, zd_parallel_wrist_qv1_t3, ...) give them the robots' names.
//
// The interface records carry the robots' keyword names, in the robots' order, so a call reads
// like the keyword call it replaces:
//   ankle.inverse({.ankle_position_pitch_deg = 10.0, .ankle_position_roll_deg = 5.0});
// Rates and torques left out are 0. Each record is both the result of one direction and the
// argument of the other, so forward(inverse(x)) round-trips by type.
#pragma once

#include "velmora_qvx/algorithm/qv1/linkage/parallel_linkage.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace velmora_qvx::algorithm::qv1 {

// Angles (degrees), rates (degrees per second) and torques (N*m) of the upper and the lower
// actuator of an ankle or a wrist.
struct UpperLowerActuators {
  double joint_position_up_deg = 0.0;
  double joint_position_lower_deg = 0.0;
  double joint_velocity_up_deg = 0.0;
  double joint_velocity_lower_deg = 0.0;
  double joint_torque_up = 0.0;
  double joint_torque_lower = 0.0;
};

// Ankle pitch and roll: angles (degrees), rates (degrees per second), torques (N*m).
struct AnkleJoints {
  double ankle_position_pitch_deg = 0.0;
  double ankle_position_roll_deg = 0.0;
  double ankle_velocity_pitch_deg = 0.0;
  double ankle_velocity_roll_deg = 0.0;
  double ankle_torque_pitch = 0.0;
  double ankle_torque_roll = 0.0;
};

// Wrist roll and pitch, roll first as the wrists take and return them.
struct WristJoints {
  double wrist_position_roll_deg = 0.0;
  double wrist_position_pitch_deg = 0.0;
  double wrist_velocity_roll_deg = 0.0;
  double wrist_velocity_pitch_deg = 0.0;
  double wrist_torque_roll = 0.0;
  double wrist_torque_pitch = 0.0;
};

// The neck's l actuator (joint 15) and r actuator (joint 16).
struct NeckActuators {
  double joint_position_l_deg = 0.0;
  double joint_position_r_deg = 0.0;
  double joint_velocity_l_deg = 0.0;
  double joint_velocity_r_deg = 0.0;
  double joint_torque_l = 0.0;
  double joint_torque_r = 0.0;
};

// Neck pitch and roll.
struct NeckJoints {
  double neck_position_pitch_deg = 0.0;
  double neck_position_roll_deg = 0.0;
  double neck_velocity_pitch_deg = 0.0;
  double neck_velocity_roll_deg = 0.0;
  double neck_torque_pitch = 0.0;
  double neck_torque_roll = 0.0;
};

// A weight set fitted together with its two output biases.
struct FittedWeights {
  NetworkWeights weights;
  std::array<double, 2> output_bias;
};

struct AnkleSideTable {
  LinkageGeometry geometry;
  const NetworkWeights* weights;
  SideConvention convention;
};

struct AnkleVariant {
  AnkleSideTable left;
  AnkleSideTable right;
  std::array<NetworkMember, 2> networks;  // left_fk_nnfit, right_fk_nnfit
  // Weights a solver keeps when its side word is neither "left" nor "right" (null: none).
  const NetworkWeights* weights_without_side;
};

class AnkleLinkage {
 public:
  AnkleLinkage(const AnkleVariant& variant, std::string_view type);

  // Empty when the side word was neither "left" nor "right".
  std::optional<bool> isLeft() const { return is_left_; }
  const LinkageGeometry& geometry() const { return linkage_.geometry(); }
  const NetworkWeights& weights() const { return linkage_.weights(); }
  const ParallelLinkage& linkage() const { return linkage_; }

  // (roll, pitch) in radians from the angles of the rod-1 and rod-2 actuators in radians.
  std::array<double, 2> left_fk_nnfit(double joint_position_l, double joint_position_r) const;
  std::array<double, 2> right_fk_nnfit(double joint_position_l, double joint_position_r) const;

  AnkleJoints forward(const UpperLowerActuators& actuators) const;
  UpperLowerActuators inverse(const AnkleJoints& joints) const;

 private:
  std::optional<bool> is_left_;
  ParallelLinkage linkage_;
};

struct WristVariant {
  LinkageGeometry geometry;
  NetworkWeights weights;
  NetworkMember network;
  SideConvention left;
  SideConvention right;
};

class WristLinkage {
 public:
  WristLinkage(const WristVariant& variant, std::string_view type);

  std::optional<bool> isLeft() const { return is_left_; }
  const LinkageGeometry& geometry() const { return variant_->geometry; }
  const NetworkWeights& weights() const { return variant_->weights; }
  const ParallelLinkage& linkage() const { return linkage_; }

  // (pitch, roll) in radians from the crank angles of rod 1 and rod 2 in radians; the side
  // is not used, so it works on a solver without side too.
  std::array<double, 2> fk_nnfit(double joint_position_1, double joint_position_2) const;

  WristJoints forward(const UpperLowerActuators& actuators) const;
  UpperLowerActuators inverse(const WristJoints& joints) const;

 private:
  const WristVariant* variant_;
  std::optional<bool> is_left_;
  ParallelLinkage linkage_;
};

struct NeckVariant {
  LinkageGeometry geometry;
  const NetworkWeights* weights;
  NetworkMember network;
  SideConvention convention;
};

class NeckLinkage {
 public:
  explicit NeckLinkage(const NeckVariant& variant);

  const LinkageGeometry& geometry() const { return linkage_.geometry(); }
  const NetworkWeights& weights() const { return linkage_.weights(); }
  const ParallelLinkage& linkage() const { return linkage_; }

  // (roll, pitch) in radians from the crank angles of side 1 and side 2 in radians.
  std::array<double, 2> fk_nnfit(double joint_position_1, double joint_position_2) const;

  NeckJoints forward(const NeckActuators& actuators) const;
  NeckActuators inverse(const NeckJoints& joints) const;

 private:
  ParallelLinkage linkage_;
};

}  // namespace velmora_qvx::algorithm::qv1
