// The control models offered to SDK users, under their Velmora names, and the arm motion
// planning toolkit. The package offers only these of its control models to the SDK; ask the
// maintainers before adding another. Each alias is the model class itself.
//
//   VelmoraQV1LowerLimbStandControlModel       lower-limb staged stand (12 leg joints)
//   VelmoraQV1LowerLimbRLCPGStackControlModel  lower-limb CPG-stack walker
//   VelmoraQV1NohlaRLWalkControlModel          nohla walker with its base-state encoder
//   VelmoraQV1NohlaStandControlModel           nohla staged stand (23 joints)
//   VelmoraQV1SimpleStandControlModel          simple staged stand (10 leg joints)
//   VelmoraQV1SimpleRLCPGStackControlModel     simple CPG-stack walker
//   VelmoraQV1SimpleRLCPGStackDICControlModel  its variant with unit observation scales
//   VelmoraQV1YQRLWalkControlModel             yq walker with its own gait clock (dt 0.02 s)
//
// The planning names are those of the arm motion-planning module (slerp, generate_trajectory,
// TrajectorySmoother, CartesianTrajectoryGenerator, make_motion_plan, s_curve_motion_plan,
// trapezoidal_motion_plan, RobotOperation, EndEffectorQV1). The other names that module holds
// are the host libraries it imports (math, time, deque, Generator, Sequence, dataclass,
// meshcat_shapes, np, ruckig, logger, start_meshcat_visualizer, R, Slerp), which have no C++
// form here, and its demonstration `main`, which is the program velmora-robot-operation.
#pragma once

#include "velmora_qvx/algorithm/qv1/lower_limb/zd_algorithm_qv1_lower_limb.hpp"
#include "velmora_qvx/algorithm/qv1/lower_limb/zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_rl_walk.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_stand.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/robot_operation.hpp"
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple.hpp"
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple_rl_walk_cpg_stack.hpp"
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple_rl_walk_cpg_stack_dic.hpp"
#include "velmora_qvx/algorithm/qv1/yq/zd_algorithm_qv1_yq_rl_walk.hpp"

namespace velmora_qvx::sdk {

using VelmoraQV1LowerLimbStandControlModel =
    algorithm::qv1::lower_limb::AlgorithmQV1LowerLimbStandControlModel;
using VelmoraQV1LowerLimbRLCPGStackControlModel =
    algorithm::qv1::lower_limb::AlgorithmQV1LowerLimbRLCPGStackControlModel;
using VelmoraQV1NohlaRLWalkControlModel =
    algorithm::qv1::nohla::AlgorithmQV1NohlaRLWalkControlModel;
using VelmoraQV1NohlaStandControlModel = algorithm::qv1::nohla::AlgorithmQV1NohlaStandControlModel;
using VelmoraQV1SimpleStandControlModel =
    algorithm::qv1::simple::AlgorithmQV1SimpleStandControlModel;
using VelmoraQV1SimpleRLCPGStackControlModel =
    algorithm::qv1::simple::AlgorithmQV1SimpleRLCPGStackControlModel;
using VelmoraQV1SimpleRLCPGStackDICControlModel =
    algorithm::qv1::simple::AlgorithmQV1SimpleRLCPGStackDICControlModel;
using VelmoraQV1YQRLWalkControlModel = algorithm::qv1::yq::AlgorithmQV1YQRLWalkControlModel;

using algorithm::qv1::robot_operation::CartesianTrajectoryGenerator;
using algorithm::qv1::robot_operation::generate_trajectory;
using algorithm::qv1::robot_operation::make_motion_plan;
using algorithm::qv1::robot_operation::RobotOperation;
using algorithm::qv1::robot_operation::s_curve_motion_plan;
using algorithm::qv1::robot_operation::slerp;
using algorithm::qv1::robot_operation::TrajectorySmoother;
using algorithm::qv1::robot_operation::trapezoidal_motion_plan;
using end_effector::qv1::EndEffectorQV1;

}  // namespace velmora_qvx::sdk
