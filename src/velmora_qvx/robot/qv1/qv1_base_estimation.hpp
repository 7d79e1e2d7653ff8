// The QV1 robot's base-state estimation: the base state estimator over the robot's lower-limb
// description, fed once per tick from the robot's arrays. Kept behind this small interface so
// the dynamics library's headers stay in one source file.
#pragma once

#include <array>
#include <memory>
#include <span>

namespace velmora_qvx::robot::qv1 {

// One tick's inputs, in the robot's units: the 12 leg joints in URDF space (degrees, degrees per
// second, N·m, joints 0-11) and the first IMU after its mounting transform (roll, pitch, yaw in
// degrees; angular velocity in degrees per second; acceleration in m/s²).
struct BaseEstimationInput {
  std::span<const double> leg_position_deg;
  std::span<const double> leg_velocity_deg;
  std::span<const double> leg_torque;
  std::array<double, 3> imu_angle_deg;
  std::array<double, 3> imu_angular_velocity_deg;
  std::array<double, 3> imu_acceleration;
};

class BaseEstimation {
 public:
  // Builds the estimator over the `QV1LowerLimb` description with time step `dt`. Throws when
  // the description cannot be found or loaded.
  explicit BaseEstimation(double dt);
  ~BaseEstimation();
  BaseEstimation(const BaseEstimation&) = delete;
  BaseEstimation& operator=(const BaseEstimation&) = delete;

  // One estimation step: base position (x and y stay 0; z is the height above the stance foot,
  // left as it is until a foot has been in stance) and base linear velocity, in metres and
  // metres per second. Converts the robot's degrees to
  // the estimator's radians; the acceleration is passed on as it is (already m/s²).
  void step(const BaseEstimationInput& in, std::array<double, 3>& base_xyz,
            std::array<double, 3>& base_xyz_vel);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora_qvx::robot::qv1
