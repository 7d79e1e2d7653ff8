// Compiled on its own, never in a unity group: no file of this translation unit may include
// <pinocchio/algorithm/frames.hpp> or <pinocchio/algorithm/regressor.hpp>, whose inline bodies
// the calls below would instantiate again.
#include "velmora_qvx/sdk/kinematics/pinocchio_prebuilt.hpp"

#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

// pinocchio's own declarations, without the bodies. libpinocchio_default.so exports both for
// these argument types (VectorXd, and a 6 x Dynamic Jacobian): other types would not link.
namespace pinocchio {

template <typename Scalar, int Options, template <typename, int> class JointCollectionTpl,
          typename ConfigVectorType, typename Matrix6xLike>
void computeFrameJacobian(const ModelTpl<Scalar, Options, JointCollectionTpl>& model,
                          DataTpl<Scalar, Options, JointCollectionTpl>& data,
                          const Eigen::MatrixBase<ConfigVectorType>& q, const FrameIndex frameId,
                          const ReferenceFrame reference_frame,
                          const Eigen::MatrixBase<Matrix6xLike>& J);

template <typename Scalar, int Options, template <typename, int> class JointCollectionTpl,
          typename ConfigVectorType, typename TangentVectorType1, typename TangentVectorType2>
typename DataTpl<Scalar, Options, JointCollectionTpl>::MatrixXs& computeJointTorqueRegressor(
    const ModelTpl<Scalar, Options, JointCollectionTpl>& model,
    DataTpl<Scalar, Options, JointCollectionTpl>& data,
    const Eigen::MatrixBase<ConfigVectorType>& q, const Eigen::MatrixBase<TangentVectorType1>& v,
    const Eigen::MatrixBase<TangentVectorType2>& a);

}  // namespace pinocchio

namespace velmora_qvx::sdk {

void compute_frame_jacobian_local_world_aligned(
    const pinocchio::Model& model, pinocchio::Data& data, const Eigen::VectorXd& q,
    pinocchio::FrameIndex frame, Eigen::Matrix<double, 6, Eigen::Dynamic>& jacobian) {
  pinocchio::computeFrameJacobian(model, data, q, frame, pinocchio::LOCAL_WORLD_ALIGNED, jacobian);
}

const Eigen::MatrixXd& compute_joint_torque_regressor(const pinocchio::Model& model,
                                                      pinocchio::Data& data,
                                                      const Eigen::VectorXd& q,
                                                      const Eigen::VectorXd& v,
                                                      const Eigen::VectorXd& a) {
  return pinocchio::computeJointTorqueRegressor(model, data, q, v, a);
}

}  // namespace velmora_qvx::sdk
