#pragma once

// A small two-leg model with hand-checkable geometry, and recorded logs synthesised on it.
#include "velmora_qvx/algorithm/qv1/state_estimator/robot_data.hpp"

#include <pinocchio/multibody/fwd.hpp>

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace velmora_qvx::algorithm::qv1::state_estimator::testing {

// Geometry of the fixture legs (metres). Each leg: hip roll (x), hip yaw (z) and hip pitch (y)
// stacked below the hip, the knee (y) a thigh length below, the ankle pitch (y) and roll (x) a
// shank length below that, at the origin of the foot frame. At zero angles every frame is
// aligned with the base.
inline constexpr double kHipY = 0.10;
inline constexpr double kHipRollZ = -0.08;
inline constexpr double kHipStep = -0.05;  // hip roll -> hip yaw -> hip pitch
inline constexpr double kThigh = 0.35;
inline constexpr double kShank = 0.35;
inline constexpr double kHipPitchZ = kHipRollZ + 2 * kHipStep;

// The fixture as URDF text.
std::string leg_urdf();
// Writes `text` to a fresh file in the temporary directory and returns its path.
std::filesystem::path write_temp_file(const std::string& stem, const std::string& text);
// A model built from URDF text without printing (through a temporary file, removed afterwards).
std::shared_ptr<const pinocchio::Model> model_from_urdf(const std::string& text);
// The fixture model built without printing.
std::shared_ptr<const pinocchio::Model> leg_model();

// A base translating at a constant velocity (no rotation) over feet that stay put on level
// ground, both loaded with the same vertical force. The IMU is level and reports gravity with
// the sign the robot's mounting transform gives it: -9.81 m/s² on z.
struct SyntheticMotion {
  Eigen::Vector3d base_velocity = Eigen::Vector3d::Zero();  // m/s
  Eigen::Vector3d left_foot_start{0.0, 0.095, -0.70};       // foot frames in the base frame
  Eigen::Vector3d right_foot_start{0.0, -0.095, -0.70};     // at the first sample, m
  double foot_force_n = 200.0;
  int samples = 800;
  double dt = 0.0025;
  // Standard deviations of Gaussian sensor noise, drawn from a fixed seed.
  double angle_noise_rad = 0.0;
  double rate_noise_rad_s = 0.0;
  double torque_noise_nm = 0.0;
  double accel_noise_m_s2 = 0.0;
  std::uint32_t seed = 7;
};

// The motion as a 46-column text log in the recorder's layout.
std::string synthesise_log(const pinocchio::Model& model, const SyntheticMotion& motion);

// Base frame height above the right foot at sample `i` of `motion`.
double right_foot_height(const SyntheticMotion& motion, int i);

}  // namespace velmora_qvx::algorithm::qv1::state_estimator::testing
