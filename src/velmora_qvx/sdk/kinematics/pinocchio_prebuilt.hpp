// Two of pinocchio's algorithms, called so that the copy libpinocchio_default.so exports runs.
//
// pinocchio declares these two inline and defines them in their headers
// (<pinocchio/algorithm/frames.hpp>, <pinocchio/algorithm/regressor.hpp>). An explicit
// instantiation declaration does not hold an inline function back, so every file that includes
// those headers and calls them compiles the whole algorithm for every joint type again (about
// 20 CPU-s a call site), even where the call then goes to the library's copy. These wrappers are
// compiled in a file that sees only their declarations.
#pragma once

#include <Eigen/Core>
#include <pinocchio/multibody/fwd.hpp>

namespace velmora_qvx::sdk {

// pinocchio::computeFrameJacobian(model, data, q, frame, LOCAL_WORLD_ALIGNED, jacobian): the
// placements of the joints on the frame's support path and of the frame in `data`, and the
// frame's Jacobian (6 x nv) in `jacobian`.
void compute_frame_jacobian_local_world_aligned(const pinocchio::Model& model,
                                                pinocchio::Data& data, const Eigen::VectorXd& q,
                                                pinocchio::FrameIndex frame,
                                                Eigen::Matrix<double, 6, Eigen::Dynamic>& jacobian);

// pinocchio::computeJointTorqueRegressor(model, data, q, v, a): the regressor (nv x 10 njoints-1)
// in data.jointTorqueRegressor, returned.
const Eigen::MatrixXd& compute_joint_torque_regressor(const pinocchio::Model& model,
                                                      pinocchio::Data& data,
                                                      const Eigen::VectorXd& q,
                                                      const Eigen::VectorXd& v,
                                                      const Eigen::VectorXd& a);

}  // namespace velmora_qvx::sdk
