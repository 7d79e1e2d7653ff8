// The lower-limb and simple configurations of a QV1 T1 on its simulated devices, run by the
// control system at its period: the configuration's stand task brings the legs to the stand
// pose, and its walking task, with a test network answering a constant action, holds the legs
// at the default pose plus that action, through the ankle linkages.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "../qv1_test_support.hpp"
#include "support/robot_on_simulator.hpp"
#include "support/test_networks.hpp"
#include "velmora_qvx/algorithm/cpg_stack_walker.hpp"
#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"
#include "velmora_qvx/task/task_registration.hpp"

namespace velmora_qvx::robot::qv1 {
namespace {

using namespace velmora_core;

constexpr double kAction = 0.1;  // rad, what the test walker answers for every joint

struct Configuration {
  const char* name;
  TaskId stand, walk;
  int walker_joints;
};

class Qv1SubsetTasksOnSimulator
    : public velmora_test::RobotOnSimulator<RobotQV1T1, ::testing::TestWithParam<Configuration>> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv1-subset-" + std::to_string(::getpid()) + "-" + GetParam().name);
    std::filesystem::create_directories(dir_);
    velmora_test::save_network(dir_ / "qv1/lower_limb/qv1_lower_limb_cpg_stack_actor.pt",
                               velmora_test::constant_network(12, kAction));
    velmora_test::save_network(dir_ / "qv1/simple/cpg_stack_actor.pt",
                               velmora_test::constant_network(10, kAction));
    ::setenv("VELMORA_QVX_NETWORKS_DIR", dir_.c_str(), 1);
    testing::load_config(std::string("robot: {name: QV1, mechanism: T1, walking_configuration: ") +
                         GetParam().name +
                         "}\n"
                         "sensor_usb_imu: {usb: [sim-qv1]}\n"
                         "sensor_abs_encoder:\n"
                         "  data_path: " +
                         (dir_ / "sensor_offset.json").string() + "\n");
    const Qv1Revision* revision = qv1_revision("T1");
    ASSERT_TRUE(revision);
    // The encoders read the devices' zeros, so the robot's zeros are the devices' own: the
    // walker drives the right hip roll to the end of its range, where the device stops it.
    start(qv1_simulated_devices(*revision, gl_config().parameters(), 0.0),
          [] { return create_qv1_robot("T1"); });
  }

  void TearDown() override {
    RobotOnSimulator::TearDown();
    ::unsetenv("VELMORA_QVX_NETWORKS_DIR");
    std::filesystem::remove_all(dir_);
  }

  void expect_legs_at(const std::array<double, 12>& legs_deg, double tolerance) {
    const auto state = robot_->control_loop_get_state();
    for (int i = 0; i < 12; ++i) {
      EXPECT_NEAR(state.at("joint_position")[i], legs_deg[i], tolerance)
          << GetParam().name << " joint " << i;
    }
  }

  std::filesystem::path dir_;
};

TEST_P(Qv1SubsetTasksOnSimulator, StandThenWalkDriveTheLegsThroughTheLinkages) {
  const auto& c = GetParam();
  ASSERT_TRUE(robot_->has_task(c.stand));
  ASSERT_TRUE(robot_->has_task(c.walk));
  ASSERT_EQ(robot_->task_set_home(), FunctionResult::SUCCESS);
  ASSERT_EQ(robot_->_prepare(), FunctionResult::SUCCESS);

  // The stand: servo on, then 2 s to the knees-bent pose.
  ControlSystem::get().robot_control_set_task_command(c.stand);
  run(1000);
  std::array<double, 12> stand{};
  for (const int side : {0, 6}) {
    stand[side + 2] = -15.0;
    stand[side + 3] = 30.0;
    stand[side + 4] = -15.0;
  }
  expect_legs_at(stand, 1.0);

  // The walk: the walker answers default + 0.1 rad on the joints it drives.
  const auto walker = task::task_model<algorithm::CpgStackWalker>(*robot_, c.walk);
  ASSERT_TRUE(walker);
  walker->warmup_period = 0.0;
  ControlSystem::get().robot_control_set_task_command(c.walk);
  run(600);
  ASSERT_EQ(walker->stage, AlgorithmStage::STAGE_RUN);
  std::array<double, 12> walk{};
  for (int k = 0; k < c.walker_joints; ++k) {
    walk[walker->index_of_joints_real_robot[k]] =
        (walker->joint_default_position[k] + kAction) * 180.0 / std::numbers::pi;
  }
  expect_legs_at(walk, 1.0);
  // The rest of the body at the walker's whole-body pose (left NONE by the tick, a mode this
  // framework's joints keep their last mode on: the stand's POSITION).
  const auto state = robot_->control_loop_get_state();
  for (int i = 12; i < 32; ++i) {
    EXPECT_NEAR(state.at("joint_position")[i],
                walker->joint_default_position_real_robot_whole_body[i] * 180.0 / std::numbers::pi,
                1.0)
        << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Configurations, Qv1SubsetTasksOnSimulator,
                         ::testing::Values(Configuration{"lower_limb", TaskId{1030}, TaskId{1031},
                                                         12},
                                           Configuration{"simple", TaskId{1040}, TaskId{1041}, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora_qvx::robot::qv1
