// The SDK's control-model aliases are the model classes themselves.
#include <type_traits>

#include <gtest/gtest.h>

#include "velmora_qvx/sdk/algorithm.hpp"

namespace velmora_qvx::sdk {
namespace {

namespace qv1 = algorithm::qv1;
// These checks run at compile time. An alias that became a subclass or a wrapper would stop the
// build, since is_same_v accepts only the identical type.
static_assert(std::is_same_v<VelmoraQV1LowerLimbStandControlModel,
                             qv1::lower_limb::AlgorithmQV1LowerLimbStandControlModel>);
static_assert(std::is_same_v<VelmoraQV1LowerLimbRLCPGStackControlModel,
                             qv1::lower_limb::AlgorithmQV1LowerLimbRLCPGStackControlModel>);
static_assert(std::is_same_v<VelmoraQV1NohlaRLWalkControlModel,
                             qv1::nohla::AlgorithmQV1NohlaRLWalkControlModel>);
static_assert(std::is_same_v<VelmoraQV1NohlaStandControlModel,
                             qv1::nohla::AlgorithmQV1NohlaStandControlModel>);
static_assert(std::is_same_v<VelmoraQV1SimpleStandControlModel,
                             qv1::simple::AlgorithmQV1SimpleStandControlModel>);
static_assert(std::is_same_v<VelmoraQV1SimpleRLCPGStackControlModel,
                             qv1::simple::AlgorithmQV1SimpleRLCPGStackControlModel>);
static_assert(std::is_same_v<VelmoraQV1SimpleRLCPGStackDICControlModel,
                             qv1::simple::AlgorithmQV1SimpleRLCPGStackDICControlModel>);
static_assert(
    std::is_same_v<VelmoraQV1YQRLWalkControlModel, qv1::yq::AlgorithmQV1YQRLWalkControlModel>);
static_assert(std::is_same_v<RobotOperation, qv1::robot_operation::RobotOperation>);
// is_base_of_v also holds for a class and itself, so this accepts EndEffectorQV1 as RobotOperation
// itself or as a class derived from it.
static_assert(std::is_base_of_v<EndEffectorQV1, RobotOperation>);

TEST(SdkAlgorithmAliases, BuildTheModelsTheyName) {
  // The designated initialiser sets dt alone; other members of the argument keep their default
  // values.
  VelmoraQV1SimpleStandControlModel stand({.dt = 0.01});
  EXPECT_EQ(stand.num_of_joints, 10);
  VelmoraQV1LowerLimbRLCPGStackControlModel walker;  // the actor loads on its first warm-up tick
  EXPECT_EQ(walker.dt, 0.01);
  EXPECT_EQ(walker.num_of_joints, 12);
  VelmoraQV1YQRLWalkControlModel yq;
  EXPECT_EQ(yq.dt, 0.02);  // the one alias whose default period is not 0.01 s
  EXPECT_EQ(yq.decimation, 1);
  // The comparison is exact: the plan must end on 1.0 itself, not on a value that adding up 0.01
  // steps only brings close to it.
  EXPECT_EQ(make_motion_plan(1.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.01).back(), 1.0);
}

}  // namespace
}  // namespace velmora_qvx::sdk
