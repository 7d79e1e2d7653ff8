/*
 * Builds the base and stand models for the twelve leg joints. Both constructors fill the same
 * joint tables through one helper and then set the position drive flags. The stand model also
 * gives the pose to its staged base class and adds the whole-body pose and the leg gains.
 */
#include "velmora_qvx/algorithm/qv1/lower_limb/zd_algorithm_qv1_lower_limb.hpp"

#include <array>
#include <numbers>

#include "velmora_qvx/algorithm/qv1/qv1_joint_tables.hpp"

namespace velmora_qvx::algorithm::qv1::lower_limb {

namespace {

// Radians. In each leg hip pitch, knee and ankle pitch add up to zero (-0.2618 + 0.5236 - 0.2618),
// which keeps the foot parallel to the trunk; change the three together.
constexpr std::array<double, 12> kLegPose{0.0, 0.0, -0.2618, 0.5236, -0.2618, 0.0,
                                          0.0, 0.0, -0.2618, 0.5236, -0.2618, 0.0};
// Per leg joint (hip roll, hip yaw, hip pitch, knee, ankle pitch, ankle roll): the torque (N·m)
// the PD law gives at the angle error (degrees) below.
constexpr std::array<double, 6> kTorque{60, 45, 130, 130, 18, 9};
constexpr std::array<double, 6> kAngleDeg{15, 15, 30, 30, 30, 30};

void set_lower_limb_tables(velmora_core::AlgorithmBase& m) {
  m.num_of_joints = 12;
  m.index_of_joints_real_robot.resize(12);
  m.index_of_joints_controlled.resize(12);
  for (int i = 0; i < 12; ++i)
    m.index_of_joints_real_robot[i] = m.index_of_joints_controlled[i] = i;
  m.num_of_joints_controlled = 12;
  m.joint_default_position.assign(kLegPose.begin(), kLegPose.end());
}

}  // namespace

AlgorithmQV1LowerLimbBaseControlModel::AlgorithmQV1LowerLimbBaseControlModel() {
  set_lower_limb_tables(*this);
  set_position_drive_flags(12);
}

AlgorithmQV1LowerLimbStandControlModel::AlgorithmQV1LowerLimbStandControlModel(
    const velmora_core::StandSettings& settings)
    : StagedStandController(settings.dt, kLegPose) {
  set_lower_limb_tables(*this);
  set_position_drive_flags(12);
  joint_default_position_real_robot_whole_body.assign(kQV1WholeBodyStandPose.begin(),
                                                      kQV1WholeBodyStandPose.end());
  pd_control_kp_real_robot.resize(12);
  pd_control_kd_real_robot.resize(12);
  for (int i = 0; i < 12; ++i) {
    // The modulo gives both legs the same gains. Hip roll: 60 N·m at 15 degrees (0.2618 rad) gives
    // kp of about 229.2 and kd of about 11.46.
    const double kp = kTorque[i % 6] / (kAngleDeg[i % 6] / 180.0 * std::numbers::pi);
    pd_control_kp_real_robot[i] = kp;
    pd_control_kd_real_robot[i] = kp / 10.0 * 0.5;
  }
}

}  // namespace velmora_qvx::algorithm::qv1::lower_limb
