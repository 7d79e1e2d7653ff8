// Speed of the simulator frame on MuJoCo: one iteration is 0.1 s of simulated time of a robot
// standing on its position servos; the counter sim_s_per_wall_s is the simulated time per
// second of wall time.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "velmora_core/webots/hold_pose_robot.hpp"
#include "velmora_core/webots/mujoco_backend.hpp"
#include "velmora_core/webots/sim_world.hpp"

namespace {

using namespace velmora_core::webots;

void BM_SimSpeed(benchmark::State& state, const std::string& robot_name) {
  const int sim_dt = static_cast<int>(state.range(0));
  HoldPoseRobot robot(sim_dt, make_mujoco_backend(load_sim_world(robot_name)));
  if (!robot.start()) {
    state.SkipWithError(robot.last_error().c_str());
    return;
  }
  const int steps = 100 / sim_dt;
  for (auto _ : state) {
    for (int s = 0; s < steps; ++s) {
      if (!robot.step()) {
        state.SkipWithError(robot.last_error().c_str());
        return;
      }
    }
  }
  state.counters["sim_s_per_wall_s"] = benchmark::Counter(
      0.1 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

const int registered = [] {
  for (const char* robot :
       {"QV1", "QV1T1V2", "QV1T2", "QV1LowerLimb", "QV2", "QVMini1", "QVTiny1"}) {
    benchmark::RegisterBenchmark((std::string("BM_SimSpeed/") + robot).c_str(), BM_SimSpeed, robot)
        ->Arg(1)
        ->Arg(5)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
