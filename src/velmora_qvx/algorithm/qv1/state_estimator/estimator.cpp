#include "velmora_qvx/algorithm/qv1/state_estimator/estimator.hpp"

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include <Eigen/SVD>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "velmora_qvx/base/structured_logger.hpp"

namespace velmora_qvx::algorithm::qv1::state_estimator {

namespace {

constexpr double kSysNoise = 0.001;
constexpr double kMeaNoise = 0.01;
constexpr int kFilterStates = 3;
constexpr double kGravity = 9.81;
// Singular values below this fraction of the largest count as zero in the pseudo-inverse.
constexpr double kPinvRelativeCutoff = 1e-15;
// The gimbal-lock branch of rot2euler starts below this value of sqrt(R00² + R10²).
constexpr double kGimbalLockLimit = 1e-6;

constexpr const char* kNearSingularWarning =
    "\u96c5\u5404\u6bd4\u77e9\u9635\u6761\u4ef6\u6570\u8fc7\u5927\uff0c"
    "\u7cfb\u7edf\u63a5\u8fd1\u5947\u5f02\u72b6\u6001\u3002";

std::size_t frame_index(const pinocchio::Model& model, const std::string& name) {
  if (!model.existFrame(name)) {
    throw std::invalid_argument("Estimator: the model has no frame \"" + name + "\"");
  }
  return model.getFrameId(name);
}

const pinocchio::Model& checked(const std::shared_ptr<const pinocchio::Model>& model) {
  if (!model) {
    throw std::invalid_argument("Estimator: no model");
  }
  if (model->nq != kLegJoints || model->nv != kLegJoints) {
    throw std::invalid_argument("Estimator: the model must have " + std::to_string(kLegJoints) +
                                " joints, it has nq " + std::to_string(model->nq) + " and nv " +
                                std::to_string(model->nv));
  }
  return *model;
}

template <typename T>
const T& require(const std::optional<T>& field, const char* name) {
  if (!field) {
    throw std::invalid_argument(std::string("Estimator: robot_data.") + name + " has no value");
  }
  return *field;
}

// The library orders Jacobian rows linear first; the estimator wants angular first.
void angular_rows_first(const Eigen::Matrix<double, 6, Eigen::Dynamic>& library_order,
                        LegJacobian& out) {
  out.topRows<3>() = library_order.bottomRows<3>();
  out.bottomRows<3>() = library_order.topRows<3>();
}

}  // namespace

Estimator::Estimator(std::shared_ptr<const pinocchio::Model> model_, double dt_)
    : model(std::move(model_)),
      data(std::make_unique<pinocchio::Data>(checked(model))),
      dt(dt_),
      Filter(kSysNoise, kMeaNoise, kFilterStates, dt),
      imu_id(frame_index(*model, "base")),
      lfoot_id(frame_index(*model, "l_foot_roll")),
      rfoot_id(frame_index(*model, "r_foot_roll")) {}

Estimator::~Estimator() = default;

std::pair<Eigen::Vector3d, double> Estimator::estimate(const RobotData& input) {
  require(input.positions, "positions");
  require(input.velocities, "velocities");
  require(input.torques, "torques");
  require(input.imu, "imu");
  robot_data = input;
  KinObs();
  IMUPre();
  state_machine();
  Filter.filter(BodyPreState.acc.tail<3>(), BodyKinvel->tail<3>());
  return {Filter.Xk, (*BodyKinpos)(5)};
}

void Estimator::KinObs() {
  if (!robot_data) {
    throw std::invalid_argument("Estimator: no robot_data");
  }
  const LegVector& q = require(robot_data->positions, "positions");
  const LegVector& v = require(robot_data->velocities, "velocities");
  require(robot_data->torques, "torques");

  // One kinematics pass serves the frame placements and all three frame Jacobians; the
  // nonlinear effects are the same for both feet, so they are computed once. The library's
  // algorithms are prebuilt for dynamic-size vectors: the leg's fixed-size ones are passed as
  // such (a view, no copy), or this file would compile the whole algorithms again.
  const Eigen::Ref<const Eigen::VectorXd> q_view(q);
  const Eigen::Ref<const Eigen::VectorXd> v_view(v);
  pinocchio::computeJointJacobians(*model, *data, q_view);
  pinocchio::updateFramePlacements(*model, *data);
  nle_ = pinocchio::nonLinearEffects(*model, *data, q_view, v_view);

  const auto& base = data->oMf[imu_id];
  BodyKinComputeState.pos.tail<3>() = base.translation();
  BodyKinComputeState.pos.head<3>() = rot2euler(base.rotation());
  library_jacobian_.setZero();
  pinocchio::getFrameJacobian(*model, *data, imu_id, pinocchio::LOCAL, library_jacobian_);
  angular_rows_first(library_jacobian_, imu_jacobian);
  BodyKinComputeState.vel = imu_jacobian * v;

  observe_foot(lfoot_id, LlegState, Lleg_jacobian, Ljac_pinv);
  observe_foot(rfoot_id, RlegState, Rleg_jacobian, Rjac_pinv);
}

void Estimator::observe_foot(std::size_t frame_id, State& foot, LegJacobian& jacobian,
                             LegJacobian& pinv) {
  const LegVector& v = *robot_data->velocities;
  const LegVector& tau = *robot_data->torques;

  const auto& placement = data->oMf[frame_id];
  foot.pos.tail<3>() = placement.translation();
  foot.pos.head<3>() = rot2euler(placement.rotation());

  // Expressed in the foot's own frame: the library's default for a frame Jacobian.
  library_jacobian_.setZero();
  pinocchio::getFrameJacobian(*model, *data, frame_id, pinocchio::LOCAL, library_jacobian_);
  angular_rows_first(library_jacobian_, jacobian);
  foot.vel = jacobian * v;

  // One decomposition of Jᵀ gives both the pseudo-inverse and the condition number.
  const Eigen::JacobiSVD<Eigen::Matrix<double, kLegJoints, 6>> svd(
      jacobian.transpose(), Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Vector6d& sigma = svd.singularValues();
  const double cutoff = kPinvRelativeCutoff * sigma(0);
  Vector6d sigma_inv;
  for (int i = 0; i < 6; ++i) {
    sigma_inv(i) = sigma(i) > cutoff ? 1.0 / sigma(i) : 0.0;
  }
  pinv.noalias() = svd.matrixV() * sigma_inv.asDiagonal() * svd.matrixU().leftCols<6>().transpose();

  const Vector6d wrench = pinv * (nle_ - tau);
  foot.dtau = wrench - foot.tor;
  foot.tor = foot.tor + foot.dtau;

  // A Jacobian of zeros has no defined ratio; it counts as infinitely ill-conditioned.
  double cond = sigma(0) / sigma(5);
  if (std::isnan(cond) && jacobian.allFinite()) {
    cond = std::numeric_limits<double>::infinity();
  }
  cond_J = cond;
  if (*cond_J > kConditionLimit) {
    // A log line, never console output: this runs on the control tick.
    std::size_t held_back = 0;
    if (near_singular_lines_.allow(base::LogRateLimit::Clock::now(), held_back)) {
      std::string line = kNearSingularWarning;
      if (held_back > 0) line += " (" + std::to_string(held_back) + " more since the last line)";
      base::StructuredLogger::instance().warning(line);
    }
  }
}

void Estimator::IMUPre() {
  if (!robot_data) {
    throw std::invalid_argument("Estimator: no robot_data");
  }
  const ImuVector& imu = require(robot_data->imu, "imu");
  // The accelerometer enters with gravity's sign (the robot's IMU mounting transform delivers
  // -9.81 on z at rest), so the negated rotation turns it into the base acceleration plus g,
  // and subtracting 9.81 from z leaves the base's own acceleration.
  const Eigen::Matrix3d R = -rot_imu(imu.head<3>());
  BodyPreState.acc.tail<3>() = R * imu.segment<3>(6) - Eigen::Vector3d(0.0, 0.0, kGravity);
}

void Estimator::state_machine() {
  auto& flags = BodyKinComputeState.contact_state;
  Vector6d pos = Vector6d::Zero();
  Vector6d vel = Vector6d::Zero();
  if (flags[0] || LlegState.dtau(5) > kTouchdownForceRise) {
    pos = BodyKinComputeState.pos - LlegState.pos;
    vel = BodyKinComputeState.vel - LlegState.vel;
    flags[0] = true;
    flags[1] = false;
  }
  // Reads the flags as the left-foot step left them; on a tie the right foot wins.
  if (flags[1] || RlegState.dtau(5) > kTouchdownForceRise) {
    flags[1] = true;
    flags[0] = false;
    pos = BodyKinComputeState.pos - RlegState.pos;
    vel = BodyKinComputeState.vel - RlegState.vel;
  }
  BodyKinpos = pos;
  BodyKinvel = vel;
}

Eigen::Matrix3d Estimator::rot_imu(const Eigen::Ref<const Eigen::VectorXd>& imu) {
  if (imu.size() < 3) {
    throw std::invalid_argument("rot_imu: needs roll, pitch and yaw, got " +
                                std::to_string(imu.size()) + " values");
  }
  const double roll = imu(0);
  const double pitch = imu(1);
  const double yaw = imu(2);
  Eigen::Matrix3d R_x;
  R_x << 1, 0, 0, 0, std::cos(roll), -std::sin(roll), 0, std::sin(roll), std::cos(roll);
  Eigen::Matrix3d R_y;
  R_y << std::cos(pitch), 0, std::sin(pitch), 0, 1, 0, -std::sin(pitch), 0, std::cos(pitch);
  Eigen::Matrix3d R_z;
  R_z << std::cos(yaw), -std::sin(yaw), 0, std::sin(yaw), std::cos(yaw), 0, 0, 0, 1;
  // Roll first, yaw last; rot2euler decodes the opposite order, so the two are not inverses.
  return R_x * R_y * R_z;
}

Eigen::Vector3d Estimator::rot2euler(const Eigen::Matrix3d& R) {
  const double sy = std::sqrt(R(0, 0) * R(0, 0) + R(1, 0) * R(1, 0));
  if (sy < kGimbalLockLimit) {
    return {std::atan2(-R(1, 2), R(1, 1)), std::atan2(-R(2, 0), sy), 0.0};
  }
  return {std::atan2(R(2, 1), R(2, 2)), std::atan2(-R(2, 0), sy), std::atan2(R(1, 0), R(0, 0))};
}

}  // namespace velmora_qvx::algorithm::qv1::state_estimator
