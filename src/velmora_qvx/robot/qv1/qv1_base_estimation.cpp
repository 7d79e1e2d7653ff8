/*
 * Feeds one tick of leg and IMU readings to the state estimator and hands back base height and
 * velocity. The description is loaded once, at construction; each step then refills the same input
 * buffers and runs the same estimator.
 */
#include "velmora_qvx/robot/qv1/qv1_base_estimation.hpp"

#include <numbers>
#include <stdexcept>

#include "velmora_qvx/algorithm/qv1/state_estimator/estimator.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/tool.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace velmora_qvx::robot::qv1 {

namespace se = velmora_qvx::algorithm::qv1::state_estimator;

struct BaseEstimation::Impl {
  explicit Impl(double dt)
      : estimator(se::read_urdf(velmora_robot_descriptions::find_robot_description("QV1LowerLimb")
                                    .urdf_path.string()),
                  dt) {
    // Values are set here because step writes through these members with * and doesn't check them
    // first.
    data.positions = se::LegVector::Zero();
    data.velocities = se::LegVector::Zero();
    data.torques = se::LegVector::Zero();
    data.imu = se::ImuVector::Zero();
    data.len = 1;
  }
  se::Estimator estimator;
  se::RobotData data;
};

BaseEstimation::BaseEstimation(double dt) : impl_(std::make_unique<Impl>(dt)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
BaseEstimation::~BaseEstimation() = default;

void BaseEstimation::step(const BaseEstimationInput& in, std::array<double, 3>& base_xyz,
                          std::array<double, 3>& base_xyz_vel) {
  constexpr double kToRad = std::numbers::pi / 180.0;
  // Checked before any write, so a short span leaves buffers and outputs untouched; entries past
  // the twelfth are ignored.
  if (in.leg_position_deg.size() < se::kLegJoints || in.leg_velocity_deg.size() < se::kLegJoints ||
      in.leg_torque.size() < se::kLegJoints) {
    throw std::invalid_argument("base estimation needs the 12 leg joints");
  }
  auto& d = impl_->data;
  for (int i = 0; i < se::kLegJoints; ++i) {
    (*d.positions)(i) = in.leg_position_deg[i] * kToRad;
    (*d.velocities)(i) = in.leg_velocity_deg[i] * kToRad;
    (*d.torques)(i) = in.leg_torque[i];
  }
  // Slots 0-2 hold angles, 3-5 angular velocity, 6-8 acceleration; 90 degrees becomes about 1.571.
  for (int k = 0; k < 3; ++k) {
    (*d.imu)(k) = in.imu_angle_deg[k] * kToRad;
    (*d.imu)(3 + k) = in.imu_angular_velocity_deg[k] * kToRad;
    (*d.imu)(6 + k) = in.imu_acceleration[k];
  }
  const auto [velocity, height] = impl_->estimator.estimate(d);
  // No height before a foot has been in stance: the default height stands until then.
  if (height != 0.0) base_xyz = {0.0, 0.0, height};
  // Velocity is written even on ticks that leave base_xyz alone.
  base_xyz_vel = {velocity(0), velocity(1), velocity(2)};
}

}  // namespace velmora_qvx::robot::qv1
