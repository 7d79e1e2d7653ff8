// Kinematic model of QV1 (fixed base, 32 joints): forward kinematics, differential-IK steps and
// whole inverse-kinematics solves.
#include <benchmark/benchmark.h>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "sdk/kinematics/kinematics_fixtures.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/sdk/kinematics/differential_ik.hpp"
#include "velmora_qvx/sdk/kinematics/robot.hpp"
#include "velmora_robot_descriptions/loaders/pinocchio.hpp"

namespace {

using velmora_qvx::sdk::PoseTarget;
using velmora_qvx::sdk::Robot;
namespace ik = velmora_qvx::sdk::ik;

Robot& qv1() {
  static Robot* robot = [] {
    velmora_core::Logger::instance().state = velmora_core::Logger::STATE_OFF;
    return new Robot(velmora_qvx::sdk::testing::qv1_config());
  }();
  return *robot;
}

// A reachable arm pose: elbow bent, shoulder raised forward and out.
Eigen::VectorXd arm_pose() {
  Eigen::VectorXd q = Eigen::VectorXd::Zero(32);
  q[13] = 0.1;                                                          // waist pitch
  q[18] = -0.6, q[19] = 0.4, q[20] = 0.3, q[21] = -1.0, q[23] = 0.2;    // left arm
  q[25] = -0.5, q[26] = -0.3, q[27] = -0.2, q[28] = -0.9, q[31] = 0.1;  // right arm
  return q;
}

void BM_ForwardKinematicsAllFrames(benchmark::State& state) {
  const auto& robot = qv1().robot();
  pinocchio::Data data(robot.model);
  const Eigen::VectorXd q = qv1().q_real2pin(arm_pose());
  for (auto _ : state) {
    pinocchio::framesForwardKinematics(robot.model, data, q);
    benchmark::DoNotOptimize(data.oMf.back());
  }
  state.counters["frames"] = static_cast<double>(robot.model.nframes);
}
BENCHMARK(BM_ForwardKinematicsAllFrames);

// What the server loop does every tick: all 32 joints set (with clamping), the configuration's
// placements, frames and Jacobians recomputed.
void BM_SetJointPositions(benchmark::State& state) {
  Robot& robot = qv1();
  const Eigen::VectorXd q = arm_pose() * (180.0 / 3.141592653589793);
  const std::vector<double> positions(q.data(), q.data() + q.size());
  for (auto _ : state) {
    robot.set_joint_positions(velmora_test::kQv1JointNames, positions, true);
  }
}
BENCHMARK(BM_SetJointPositions);

void BM_DifferentialIkStep(benchmark::State& state) {
  Robot& robot = qv1();
  const bool both = state.range(0) == 2;
  const std::vector<std::string> chains = both ? std::vector<std::string>{"left_arm", "right_arm"}
                                               : std::vector<std::string>{"left_arm"};
  const auto goal = robot.forward_kinematics(chains, arm_pose());
  std::vector<const ik::Task*> tasks;
  for (std::size_t i = 0; i < chains.size(); ++i) {
    robot.set_task_targets({chains[i]}, {PoseTarget::matrix(goal[i])});
    tasks.push_back(&robot.task(chains[i]));
  }
  // A step is the solve and the integration, which recomputes the kinematics; the start
  // configuration is put back outside the timing.
  const auto configuration = robot.make_configuration(robot.q0());
  for (auto _ : state) {
    const Eigen::VectorXd v = ik::solve_ik(*configuration, tasks, 0.01);
    configuration->integrate_inplace(v, 0.01);
    benchmark::DoNotOptimize(configuration->q().data());
    state.PauseTiming();
    configuration->update(robot.q0());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DifferentialIkStep)->Arg(1)->Arg(2)->ArgName("arms");

void BM_InverseKinematicsOneArmTo1em4(benchmark::State& state) {
  Robot& robot = qv1();
  robot.set_q_real(Eigen::VectorXd::Zero(32));  // start from the arms hanging down
  const auto goal = robot.forward_kinematics({"left_arm"}, arm_pose());
  std::size_t iterations = 0;
  bool converged = true;
  for (auto _ : state) {
    const auto result =
        robot.inverse_kinematics({"left_arm"}, {PoseTarget::matrix(goal[0])}, 0.01, 10000, 1e-4);
    iterations = result.path.size();
    converged = converged && result.converged;
  }
  state.counters["iterations"] = static_cast<double>(iterations);
  state.counters["converged"] = converged;
}
BENCHMARK(BM_InverseKinematicsOneArmTo1em4)->Unit(benchmark::kMicrosecond);

void BM_GetTransformCurrent(benchmark::State& state) {
  Robot& robot = qv1();
  for (auto _ : state) {
    benchmark::DoNotOptimize(robot.get_transform("left_end_effector_link", "base_link"));
  }
}
BENCHMARK(BM_GetTransformCurrent);

}  // namespace

BENCHMARK_MAIN();
