// What the nohla stand and walking ticks through the robot client share: the client set-up
// (PD gains and control modes of every joint, sent while the model is in STAGE_INIT), the 23
// nohla joints read from the client's published state, and the whole-body position command.
//
// The client is any type with the calls of velmora_qvx_client::RobotClient that the ticks make:
//   states()                        readings by type and name, joint positions in degrees and
//                                   velocities in degrees per second, at(type, name) a vector
//   set_gains(Gains)                per-joint gains; the result is not looked at
//   set_control_modes(span<const ControlMode>)
//   move_joints(ControlGroup, VectorXd, duration, blocking, AngleUnit)
// Nothing is caught: an error of the client or of a missing reading ends the tick.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "velmora_core/algorithm_base.hpp"
#include "velmora_qvx/task/qv1/nohla/nohla_joint_command.hpp"
#include "velmora_qvx_client/robot_client.hpp"

namespace velmora_qvx::task::qv1::nohla {

using velmora_qvx_client::AngleUnit;
using velmora_qvx_client::ControlGroup;
using velmora_qvx_client::ControlMode;

// One joint of the client set-up: its mode and PD stiffness and damping. Joints 0 to 14, 18 to
// 21 and 25 to 28 (the models' 23) in PD; the head and the three outer joints of each arm in
// NONE. These are the tick's own values, not the models' gain tables (which carry more
// decimals).
struct NohlaClientJoint {
  ControlMode mode;
  double kp;
  double kd;
};

inline constexpr std::array<NohlaClientJoint, 32> kNohlaClientSetup{{
    {ControlMode::PD, 251.625, 14.72},  // 0 left hip roll
    {ControlMode::PD, 362.52, 10.08},   // 1 left hip yaw
    {ControlMode::PD, 200, 11},         // 2 left hip pitch
    {ControlMode::PD, 200, 11},         // 3 left knee
    {ControlMode::PD, 10.98, 0.6},      // 4 left ankle pitch
    {ControlMode::PD, 10.98, 0.6},      // 5 left ankle roll
    {ControlMode::PD, 251.625, 14.72},  // 6 right hip roll
    {ControlMode::PD, 362.52, 10.08},   // 7 right hip yaw
    {ControlMode::PD, 200, 11},         // 8 right hip pitch
    {ControlMode::PD, 200, 11},         // 9 right knee
    {ControlMode::PD, 10.98, 0.6},      // 10 right ankle pitch
    {ControlMode::PD, 10.98, 0.6},      // 11 right ankle roll
    {ControlMode::PD, 362.52, 10.08},   // 12 waist
    {ControlMode::PD, 362.52, 10.08},   // 13 waist
    {ControlMode::PD, 362.52, 10.08},   // 14 waist
    {ControlMode::NONE, 10.0, 0.5},     // 15 head
    {ControlMode::NONE, 10.0, 0.5},     // 16 head
    {ControlMode::NONE, 10.0, 0.5},     // 17 head
    {ControlMode::PD, 92.85, 2.575},    // 18 left arm
    {ControlMode::PD, 92.85, 2.575},    // 19
    {ControlMode::PD, 112.06, 3.1},     // 20
    {ControlMode::PD, 112.06, 3.1},     // 21
    {ControlMode::NONE, 112.06, 3.1},   // 22
    {ControlMode::NONE, 10, 0.5},       // 23
    {ControlMode::NONE, 10, 0.5},       // 24
    {ControlMode::PD, 92.85, 2.575},    // 25 right arm
    {ControlMode::PD, 92.85, 2.575},    // 26
    {ControlMode::PD, 112.06, 3.1},     // 27
    {ControlMode::PD, 112.06, 3.1},     // 28
    {ControlMode::NONE, 112.06, 3.1},   // 29
    {ControlMode::NONE, 10, 0.5},       // 30
    {ControlMode::NONE, 10, 0.5},       // 31
}};

// How the set-up's gains travel: numeric arrays (the stand tick) or plain lists of reals (the
// walking tick); the values are the same.
enum class NohlaGainsForm { kArrays, kLists };

// The set-up: gains first (pd_control_kp, pd_control_kd), then the 32 modes.
template <class Client>
void send_nohla_client_setup(Client& robot_client, NohlaGainsForm form) {
  Eigen::VectorXd kp(32), kd(32);
  std::array<ControlMode, 32> modes{};
  for (std::size_t i = 0; i < kNohlaClientSetup.size(); ++i) {
    kp[static_cast<Eigen::Index>(i)] = kNohlaClientSetup[i].kp;
    kd[static_cast<Eigen::Index>(i)] = kNohlaClientSetup[i].kd;
    modes[i] = kNohlaClientSetup[i].mode;
  }
  const auto as_sent = [form](const Eigen::VectorXd& v) {
    if (form == NohlaGainsForm::kArrays) return velmora_qvx_client::Value(v);
    return velmora_qvx_client::Value(
        velmora_qvx_client::Value::Array(v.data(), v.data() + v.size()));
  };
  velmora_qvx_client::Gains gains;
  gains.pd_control_kp = as_sent(kp);
  gains.pd_control_kd = as_sent(kd);
  robot_client.set_gains(gains);
  robot_client.set_control_modes(std::span<const ControlMode>(modes));
}

// The model's joints of a 32-joint reading in degrees (or degrees per second), in radians,
// through the model's joint map.
inline std::vector<double> nohla_controlled_rad(const Eigen::VectorXd& reading_deg,
                                                const velmora_core::AlgorithmBase& model) {
  std::vector<double> out(model.index_of_joints_real_robot.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k] = reading_deg[model.index_of_joints_real_robot[k]] * kNohlaRadPerDeg;
  }
  return out;
}

// `whole_body_deg` with the model's targets (rad) written, in degrees, at its joints; sent as
// the position target of every joint (ControlGroup::ALL), at once.
template <class Client>
void move_nohla_whole_body(Client& robot_client, const velmora_core::AlgorithmBase& model,
                           std::span<const double> targets_rad, Eigen::VectorXd whole_body_deg) {
  for (std::size_t k = 0; k < model.index_of_joints_real_robot.size(); ++k) {
    whole_body_deg[model.index_of_joints_real_robot[k]] = targets_rad[k] * kNohlaDegPerRad;
  }
  robot_client.move_joints(ControlGroup::ALL, whole_body_deg, 0.0, false, AngleUnit::kDegrees);
}

}  // namespace velmora_qvx::task::qv1::nohla
