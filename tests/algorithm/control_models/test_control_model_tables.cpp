// The joint tables every control model carries: joint maps, default poses, drive flags, gains
// and whole-body poses, checked through what owners do with them (gather, scatter, drive).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "velmora_qvx/algorithm/qv1/lower_limb/zd_algorithm_qv1_lower_limb.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_base.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_stand.hpp"
#include "velmora_qvx/algorithm/qv1/nowhla/zd_algorithm_qv1_nowhla.hpp"
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple.hpp"
#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1.hpp"
#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1_stand.hpp"
#include "velmora_qvx/algorithm/qv2/nohla/zd_algorithm_qv2_nohla_base.hpp"
#include "velmora_qvx/algorithm/qv2/nohla/zd_algorithm_qv2_nohla_stand.hpp"
#include "velmora_qvx/algorithm/qv2/zd_algorithm_qv2.hpp"
#include "velmora_qvx/algorithm/qv2/zd_algorithm_qv2_stand.hpp"
#include "velmora_qvx/algorithm/qvmini1/zd_algorithm_qvmini1.hpp"
#include "velmora_qvx/algorithm/qvmini1/zd_algorithm_qvmini1_stand.hpp"
#include "velmora_qvx/algorithm/qvtiny1/zd_algorithm_qvtiny1.hpp"
#include "velmora_qvx/algorithm/qvtiny1/zd_algorithm_qvtiny1_stand.hpp"

namespace {

using namespace velmora_qvx::algorithm;
using velmora_core::AlgorithmBase;
using velmora_core::AlgorithmStage;
using velmora_core::FlagState;

// One row describes one model. It holds a factory instead of a finished model, so a test builds
// its own fresh instance and the row stays copyable, which a unique_ptr member would prevent and
// gtest's parameter list needs.
struct TableCase {
  std::string name;
  std::function<std::unique_ptr<AlgorithmBase>()> make;
  int joints;
  // Length of the full robot vector that the pose is scattered into; joints counts only what the
  // model drives, such as 12 of 32 for the lower limb.
  int robot_joints;
  // Robot joints of the model joints, whichever field holds them.
  std::vector<int> robot_map;
  // Robot joints where the default pose, scattered into a zero robot vector, is not zero.
  std::set<int> bent_joints;
};

// The arguments are captured by value, so the factory can run long after the call that built it,
// and each run constructs a new M from the same arguments.
template <class M, class... Args>
std::function<std::unique_ptr<AlgorithmBase>()> make(Args... args) {
  return [=] { return std::make_unique<M>(args...); };
}

// Both ends are included: range(0, 14) gives 15 entries, and a start above the end gives an empty
// vector.
std::vector<int> range(int from, int to) {
  std::vector<int> r;
  for (int i = from; i <= to; ++i) r.push_back(i);
  return r;
}
// Keeps the order of the parts and neither sorts nor removes duplicates. Order matters because
// position i of the result is model joint i.
std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// 15 + 4 + 4 = 23 joints. After the first gap the two numberings part: model joint 15 is robot
// joint 18, and model joint 19 is robot joint 25.
const std::vector<int> kQV1Nohla = concat({range(0, 14), range(18, 21), range(25, 28)});
// 13 + 4 + 4 = 21 joints, so model joint 13 is robot joint 15 and model joint 17 is robot joint
// 22.
const std::vector<int> kQV2Nohla = concat({range(0, 12), range(15, 18), range(22, 25)});
const velmora_core::StandSettings kDt{.dt = 0.01};

// The last column uses robot numbering, not model numbering: the 19 in the QV1 nohla rows is model
// joint 16. An empty set states that the default pose is zero at each joint. The ten-joint simple
// rows leave out robot joints 5 and 11, so their model joint 5 is robot joint 6.
std::vector<TableCase> table_cases() {
  return {
      {"QV1Base",
       make<qv1::AlgorithmQV1BaseControlModel>(),
       32,
       32,
       range(0, 31),
       {2, 3, 4, 8, 9, 10, 19, 21, 26, 28}},
      {"QV1Stand",
       make<qv1::AlgorithmQV1StandControlModel>(kDt),
       32,
       32,
       range(0, 31),
       {2, 3, 4, 8, 9, 10, 19, 21, 26, 28}},
      {"QV1NohlaBase",
       make<qv1::nohla::AlgorithmQV1NohlaBaseControlModel>(),
       23,
       32,
       kQV1Nohla,
       {2, 3, 4, 8, 9, 10, 19, 21, 26, 28}},
      {"QV1NohlaStand",
       make<qv1::nohla::AlgorithmQV1NohlaStandControlModel>(kDt),
       23,
       32,
       kQV1Nohla,
       {2, 3, 4, 8, 9, 10, 19, 21, 26, 28}},
      {"QV1LowerLimbBase",
       make<qv1::lower_limb::AlgorithmQV1LowerLimbBaseControlModel>(),
       12,
       32,
       range(0, 11),
       {2, 3, 4, 8, 9, 10}},
      {"QV1LowerLimbStand",
       make<qv1::lower_limb::AlgorithmQV1LowerLimbStandControlModel>(kDt),
       12,
       32,
       range(0, 11),
       {2, 3, 4, 8, 9, 10}},
      {"QV1SimpleBase",
       make<qv1::simple::AlgorithmQV1SimpleBaseControlModel>(),
       10,
       32,
       {0, 1, 2, 3, 4, 6, 7, 8, 9, 10},
       {2, 3, 4, 8, 9, 10}},
      {"QV1SimpleStand",
       make<qv1::simple::AlgorithmQV1SimpleStandControlModel>(kDt),
       10,
       32,
       {0, 1, 2, 3, 4, 6, 7, 8, 9, 10},
       {2, 3, 4, 8, 9, 10}},
      {"QV1NowhlaBase",
       make<qv1::nowhla::AlgorithmQV1NowhlaBaseControlModel>(),
       20,
       32,
       concat({range(0, 11), range(18, 21), range(25, 28)}),
       {2, 3, 4, 8, 9, 10, 19, 21, 26, 28}},
      {"QV1NowhlaStand",
       make<qv1::nowhla::AlgorithmQV1NowhlaStandControlModel>(),
       20,
       32,
       concat({range(0, 11), range(18, 21), range(25, 28)}),
       {2, 3, 4, 8, 9, 10, 19, 21, 26, 28}},
      {"QV2Base", make<qv2::AlgorithmQV2BaseControlModel>(), 29, 29, range(0, 28), {}},
      {"QV2Stand", make<qv2::AlgorithmQV2StandControlModel>(kDt), 29, 29, range(0, 28), {}},
      {"QVMini1Base", make<qvmini1::AlgorithmQVMini1BaseControlModel>(), 29, 29, range(0, 28), {}},
      {"QVMini1Stand",
       make<qvmini1::AlgorithmQVMini1StandControlModel>(kDt),
       29,
       29,
       range(0, 28),
       {}},
      {"QVTiny1Base", make<qvtiny1::AlgorithmQVTiny1BaseControlModel>(), 29, 29, range(0, 28), {}},
      {"QVTiny1Stand",
       make<qvtiny1::AlgorithmQVTiny1StandControlModel>(kDt),
       29,
       29,
       range(0, 28),
       {}},
      {"QV2NohlaBase",
       make<qv2::nohla::AlgorithmQV2NohlaBaseControlModel>(),
       21,
       29,
       kQV2Nohla,
       {2, 3, 4, 8, 9, 10, 16, 18, 23, 25}},
      {"QV2NohlaStand",
       make<qv2::nohla::AlgorithmQV1NohlaStandControlModel>(kDt),
       21,
       29,
       kQV2Nohla,
       {2, 3, 4, 8, 9, 10, 16, 18, 23, 25}},
  };
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of TableCase.
// Without it a failure would print the row as raw bytes.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class ModelTables : public ::testing::TestWithParam<TableCase> {};

// Builds the row's model, picks the table that holds its robot joints, then uses that table in
// both directions: scattering the default pose out to the robot and gathering it back from the
// whole-body pose.
TEST_P(ModelTables, MapPoseAndFlagsFitTheRobot) {
  const auto& c = GetParam();
  const auto model = c.make();
  const auto n = static_cast<std::size_t>(c.joints);
  EXPECT_EQ(model->stage, AlgorithmStage::STAGE_INIT);
  EXPECT_EQ(model->num_of_joints, c.joints);
  EXPECT_EQ(model->num_of_joints_controlled, c.joints);
  // Fatal on a mismatch, because the loops below index this vector up to n.
  ASSERT_EQ(model->joint_default_position.size(), n);

  // The nowhla models keep the robot joints in index_of_joints_controlled and have no
  // index_of_joints_real_robot; whole-body and subset models map through the real-robot table.
  const bool nowhla = c.name.starts_with("QV1Nowhla");
  const auto& map =
      nowhla ? model->index_of_joints_controlled
             : (model->index_of_joints_real_robot.empty() ? model->index_of_joints_controlled
                                                          : model->index_of_joints_real_robot);
  EXPECT_EQ(map, c.robot_map);
  if (nowhla) {
    EXPECT_TRUE(model->index_of_joints_real_robot.empty());
  } else {
    // Outside the nowhla models this table is just the model's own numbering, 0 to 11 for a
    // twelve-joint model, and carries no robot joint numbers.
    EXPECT_EQ(model->index_of_joints_controlled, range(0, c.joints - 1));
  }

  std::vector<double> robot(c.robot_joints, 0.0);
  // at() throws on a robot joint outside the vector, so a bad map entry fails the test instead of
  // writing past the end.
  for (std::size_t i = 0; i < n; ++i) robot.at(map[i]) = model->joint_default_position[i];
  std::set<int> bent;
  for (int j = 0; j < c.robot_joints; ++j) {
    // The exact comparison is sound because joints the model does not drive keep the literal 0.0
    // they were filled with.
    if (robot[j] != 0.0) bent.insert(j);
  }
  EXPECT_EQ(bent, c.bent_joints);

  // Together with the position flag checked after the loop, this says that a newly built model
  // drives its joints by position alone, with exactly one flag per joint.
  for (const auto* flags :
       {&model->flag_joint_pd_position_control, &model->flag_joint_pd_torque_control,
        &model->flag_joint_velocity_control, &model->flag_joint_kinetic_control}) {
    EXPECT_EQ(*flags, std::vector<FlagState>(n, FlagState::CLEAR));
  }
  EXPECT_EQ(model->flag_joint_position_control, std::vector<FlagState>(n, FlagState::SET));

  // A subset stand model's whole-body pose is its stand pose at the driven joints.
  if (!model->joint_default_position_real_robot_whole_body.empty()) {
    const auto& whole = model->joint_default_position_real_robot_whole_body;
    ASSERT_EQ(whole.size(), static_cast<std::size_t>(c.robot_joints));
    for (std::size_t i = 0; i < n; ++i) {
      // Gathers through the same map: model joint 15 of the QV1 nohla stand model is compared with
      // entry 18 of the whole-body pose.
      EXPECT_EQ(whole[map[i]], model->joint_default_position[i]) << "model joint " << i;
    }
  }
  // Models without gains leave the table empty and skip this. Where kp is filled, kd must have the
  // same length, since both are indexed by model joint.
  if (!model->pd_control_kp_real_robot.empty()) {
    EXPECT_EQ(model->pd_control_kp_real_robot.size(), n);
    EXPECT_EQ(model->pd_control_kd_real_robot.size(), n);
  }
}

// The name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(ControlModels, ModelTables, ::testing::ValuesIn(table_cases()),
                         [](const auto& info) { return info.param.name; });

// The leg gains come from a torque at an angle: kp = torque / angle, kd = kp / 20.
TEST(ModelGains, LowerLimbGainsFollowTorqueOverAngle) {
  qv1::lower_limb::AlgorithmQV1LowerLimbStandControlModel model({.dt = 0.01});
  const double pi = std::numbers::pi;
  // One leg's six values serve both legs through i % 6, so joint 7 uses leg[1]. The first is 720 /
  // pi, about 229.18, which makes its kd about 11.46.
  const std::vector<double> leg{720 / pi, 540 / pi, 780 / pi, 780 / pi, 108 / pi, 54 / pi};
  for (int i = 0; i < 12; ++i) {
    EXPECT_NEAR(model.pd_control_kp_real_robot[i], leg[i % 6], 1e-12) << i;
    EXPECT_NEAR(model.pd_control_kd_real_robot[i], leg[i % 6] / 20.0, 1e-12) << i;
  }
  // The whole-body pose holds the undriven waist, head and arms at the whole-body stand pose.
  qv1::AlgorithmQV1StandControlModel whole({.dt = 0.01});
  // The whole-body model is compared as constructed, without a step, so its target is still its
  // initial stand pose.
  EXPECT_EQ(model.joint_default_position_real_robot_whole_body, whole.joint_target_position);
}

// The nohla tables of both robots: the same leg and arm gains, the QV2 waist yaw with kd 11.
TEST(ModelGains, NohlaGainsPerJoint) {
  qv1::nohla::AlgorithmQV1NohlaStandControlModel qv1_model({.dt = 0.01});
  qv2::nohla::AlgorithmQV1NohlaStandControlModel qv2_model({.dt = 0.01});
  const std::vector<double> leg_kp{251.625, 362.5214, 200, 200, 10.9805, 10.9805};
  const std::vector<double> leg_kd{14.72, 10.0833, 11, 11, 0.5991, 0.5991};
  const std::vector<double> arm_kp{92.85, 92.85, 112.06, 112.06};
  const std::vector<double> arm_kd{2.575, 2.575, 3.1, 3.1};
  for (int i = 0; i < 12; ++i) {
    // The kp column is read from the QV1 model and the kd column from the QV2 model; joints 0 to
    // 11 are the legs in both numberings.
    EXPECT_EQ(qv1_model.pd_control_kp_real_robot[i], leg_kp[i % 6]);
    EXPECT_EQ(qv2_model.pd_control_kd_real_robot[i], leg_kd[i % 6]);
  }
  for (int i = 0; i < 8; ++i) {
    // The arms start after the legs and the joints between them: 12 + 3 = 15 on QV1, but 12 + 1 =
    // 13 on QV2. With i = 4 the second arm begins, at QV1 model joint 19.
    EXPECT_EQ(qv1_model.pd_control_kp_real_robot[15 + i], arm_kp[i % 4]);
    EXPECT_EQ(qv2_model.pd_control_kd_real_robot[13 + i], arm_kd[i % 4]);
  }
  // These three QV1 joints share the gains of the second leg joint, 362.5214 and 10.0833.
  for (int i = 12; i < 15; ++i) {
    EXPECT_EQ(qv1_model.pd_control_kp_real_robot[i], 362.5214);
    EXPECT_EQ(qv1_model.pd_control_kd_real_robot[i], 10.0833);
  }
  EXPECT_EQ(qv2_model.pd_control_kp_real_robot[12], 362.5214);
  EXPECT_EQ(qv2_model.pd_control_kd_real_robot[12], 11.0);
}

}  // namespace
