#pragma once

#include "velmora_qvx/base/log_text.hpp"

#include "velmora_qvx/algorithm/qv1/state_estimator/kalman_filter.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/robot_data.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/state.hpp"

// Only the dynamics library's forward declarations: the full headers stay in the sources.
#include <pinocchio/multibody/fwd.hpp>

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace velmora_qvx::algorithm::qv1::state_estimator {

using LegJacobian = Eigen::Matrix<double, 6, kLegJoints>;

// Floating-base linear velocity and height of a biped from one cycle of leg joint states,
// leg joint torques and the inertial sensor: leg kinematics on a fixed-base model of the two
// legs, stance-foot detection from sudden rises of the feet's contact forces, and a three-state
// Kalman filter fusing the IMU acceleration with the kinematic base velocity.
//
// All spatial 6-vectors and the rows of the 6x12 Jacobians are rotation first, translation
// second. One estimator is used from one thread; `estimate` allocates nothing.
class Estimator {
 public:
  // `model` is the lower-limb model of `read_urdf`: 12 joints in robot leg order and the frames
  // "base", "l_foot_roll" and "r_foot_roll". Throws std::invalid_argument for a null model, a
  // model of another size or one lacking a frame, since every later computation indexes into
  // fixed 12-joint buffers and those frames.
  explicit Estimator(std::shared_ptr<const pinocchio::Model> model, double dt = 0.0025);
  ~Estimator();
  Estimator(const Estimator&) = delete;
  Estimator& operator=(const Estimator&) = delete;

  // One estimation cycle. Returns the filtered base linear velocity (m/s, x, y, z) and the base
  // height above the stance foot (m; 0 while no foot has been in stance).
  // Throws std::invalid_argument when `positions`, `velocities`, `torques` or `imu` is absent.
  std::pair<Eigen::Vector3d, double> estimate(const RobotData& robot_data);

  // Kinematic observation: base and foot poses and velocities, the feet's contact wrenches from
  // the joint torques, and their change since the previous cycle.
  void KinObs();
  // IMU prediction: the base's linear acceleration into `BodyPreState.acc` elements 3..5.
  void IMUPre();
  // Stance-foot switching and the base pose and velocity relative to the stance foot.
  void state_machine();

  // Rotation from the sensor's roll, pitch, yaw (elements 0..2 of `imu`): Rx·Ry·Rz.
  // Throws std::invalid_argument when `imu` has fewer than three elements.
  static Eigen::Matrix3d rot_imu(const Eigen::Ref<const Eigen::VectorXd>& imu);
  // Angles (x, y, z) of R = Rz(z)·Ry(y)·Rx(x); z is 0 near gimbal lock.
  static Eigen::Vector3d rot2euler(const Eigen::Matrix3d& R);

  // A foot Jacobian whose condition number exceeds this is reported as near-singular.
  static constexpr double kConditionLimit = 1000000.0;
  // A foot whose vertical contact force rises by more than this within one cycle touches down.
  static constexpr double kTouchdownForceRise = 100.0;

  std::shared_ptr<const pinocchio::Model> model;
  std::unique_ptr<pinocchio::Data> data;
  double dt;
  KalmanFilter Filter;
  std::size_t imu_id;
  std::size_t lfoot_id;
  std::size_t rfoot_id;
  State BodyKinComputeState;  // the base; its `contact_state` holds the stance flags
  State LlegState;
  State RlegState;
  State BodyPreState;
  // The input of the current cycle (a copy: the caller's record need not outlive the call).
  std::optional<RobotData> robot_data;
  LegJacobian imu_jacobian = LegJacobian::Zero();
  LegJacobian Lleg_jacobian = LegJacobian::Zero();
  LegJacobian Rleg_jacobian = LegJacobian::Zero();
  LegJacobian Ljac_pinv = LegJacobian::Zero();
  LegJacobian Rjac_pinv = LegJacobian::Zero();
  std::optional<double> cond_J;
  std::optional<Vector6d> BodyKinpos;
  std::optional<Vector6d> BodyKinvel;

 private:
  void observe_foot(std::size_t frame_id, State& foot, LegJacobian& jacobian, LegJacobian& pinv);

  LegVector nle_ = LegVector::Zero();  // gravity, Coriolis and centrifugal torques of the cycle
  // A frame Jacobian as the library writes it (linear rows first), in the dynamic-width type
  // its prebuilt algorithms take; sized once so a cycle allocates nothing.
  Eigen::Matrix<double, 6, Eigen::Dynamic> library_jacobian_{6, kLegJoints};
  // The near-singular warning can fire on every tick; at most one line a second reaches the log.
  base::LogRateLimit near_singular_lines_;
};

}  // namespace velmora_qvx::algorithm::qv1::state_estimator
