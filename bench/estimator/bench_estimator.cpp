// Cost of the base state estimator per control tick, on the robot's lower-limb description,
// replaying a synthetic walking log. Also counts heap allocations per tick: the tick
// runs inside the control loop and must not allocate.
#include "leg_fixture.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/estimator.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/kalman_filter.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/replay.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/tool.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

#include <benchmark/benchmark.h>

#include "allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

namespace {

namespace se = velmora_qvx::algorithm::qv1::state_estimator;

// Times a whole estimator tick and a single Kalman filter step. The robot model is read once and
// shared by the synthetic log generator and the estimator; the log is also built once, on first
// use, before the timed loop starts. The tick benchmark replays that log in a circle and counts
// allocations around each estimate, while the filter benchmark needs neither model nor log.
const std::shared_ptr<const pinocchio::Model>& lower_limb() {
  static const auto model = se::read_urdf(
      velmora_robot_descriptions::find_robot_description("QV1LowerLimb").urdf_path.string());
  return model;
}

const se::RobotDataLog& walking_log() {
  static const se::RobotDataLog log = [] {
    se::testing::SyntheticMotion walk;
    walk.base_velocity = {0.08, -0.04, -0.02};
    walk.left_foot_start = {0.16, 0.02, -0.70};
    walk.right_foot_start = {0.16, -0.18, -0.70};
    walk.samples = 1600;
    walk.rate_noise_rad_s = 0.02;
    walk.torque_noise_nm = 0.2;
    walk.accel_noise_m_s2 = 0.05;
    const auto path =
        se::testing::write_temp_file("bench_log", se::testing::synthesise_log(*lower_limb(), walk));
    // The log goes through a text file and the log reader, so the replay uses what read_txt
    // returns; the file is removed only after that call.
    se::RobotDataLog read = se::read_txt(path);
    std::filesystem::remove(path);
    return read;
  }();
  return log;
}

void BM_EstimatorTick(benchmark::State& state) {
  const se::RobotDataLog& log = walking_log();
  std::vector<se::RobotData> samples;
  // Samples are copied out beforehand, so the timed loop only indexes a vector.
  for (std::size_t i = 0; i < *log.len; ++i) samples.push_back(log[i]);
  // The library may call this function several times while choosing an iteration count; each call
  // starts with a new estimator.
  se::Estimator estimator{lower_limb()};
  std::size_t i = 0;
  long allocations = 0;
  for (auto _ : state) {
    // This counter covers the whole process, so an allocation on another thread during the
    // estimate would be counted too.
    const long before = static_cast<long>(velmora_bench::allocations());
    benchmark::DoNotOptimize(estimator.estimate(samples[i]));
    allocations += static_cast<long>(velmora_bench::allocations()) - before;
    // After the last sample the replay jumps back to the first, but the estimator keeps its state
    // across the jump.
    i = (i + 1) % samples.size();
  }
  // kAvgIterations divides the total by the iterations: 5 allocations in 1000 ticks show as 0.005,
  // so even rare ones stay visible.
  state.counters["allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EstimatorTick);

void BM_KalmanFilterStep(benchmark::State& state) {
  se::KalmanFilter filter(0.001, 0.01, 3, 0.0025);
  Eigen::Vector3d u(0.1, -0.2, 0.05);
  const Eigen::Vector3d z(0.3, 0.1, 0.0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.filter(u, z));
    // Flipping the sign makes the first input alternate between 0.1 and -0.1, so successive steps
    // do not get identical input.
    u.x() = -u.x();
  }
}
BENCHMARK(BM_KalmanFilterStep);

}  // namespace

BENCHMARK_MAIN();
