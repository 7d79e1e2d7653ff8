// Cost of one QV1 control tick on the robot's side: the state update (devices read into the
// arrays, the linkages' forward conversion, the IMU mounting) and the set-control hook (the
// dispatch by mode and the linkages' inverse conversion), for T1 (ankles, wrists) and T2 (and
// the neck). Devices answer from memory at once, so the figure is the robot's own work, not the
// network's. Counters: the tick in percent of the 2.5 ms period and heap allocations per
// tick (the aim is none).
#include <chrono>

#include <benchmark/benchmark.h>

#include "allocation_counter.hpp"
#include "memory_link.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_qvx/robot/qv1/qv1.hpp"

namespace {

using namespace velmora_core;
using namespace velmora_qvx::robot::qv1;

constexpr double kPeriod = 0.0025;

using velmora_bench::MemoryLink;

void tick(benchmark::State& state, const char* mechanism) {
  gl_config().load_string(
      "sensor_usb_imu: {usb: [sim-bench]}\n"
      "sensor_abs_encoder: {ip: [192.168.137.174, 192.168.137.175, 192.168.137.154, "
      "192.168.137.155]}\n");
  HardwareInterface::get().set_instance(std::make_shared<Hardware>(std::make_shared<MemoryLink>()));
  const auto robot = create_qv1_robot(mechanism);
  robot->flag_calibration = FlagState::SET;
  robot->control_loop_intf_update_state();
  // The server's usual record: every joint in position mode at the measured pose.
  ControlRecord record = ControlRecord::zeros(32);
  std::fill(record.control_mode.begin(), record.control_mode.end(),
            value_of(JointControlMode::POSITION));
  const auto pose = robot->control_loop_get_state().at("joint_position");
  std::copy(pose.begin(), pose.end(), record.position.begin());
  robot->control_loop_set_control(&record);

  const std::size_t before = velmora_bench::allocations();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    robot->control_loop_intf_update_state();
    robot->control_loop_set_control(&record);
    benchmark::DoNotOptimize(robot->joints[4]->target_position);
  }
  state.counters["allocs_per_tick"] =
      benchmark::Counter(static_cast<double>(velmora_bench::allocations() - before),
                         benchmark::Counter::kAvgIterations);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  state.counters["percent_of_period"] =
      100.0 * elapsed.count() / static_cast<double>(state.iterations()) / kPeriod;
  HardwareInterface::get().set_instance(nullptr);
  gl_config().clear();
}

BENCHMARK_CAPTURE(tick, T1, "T1");
BENCHMARK_CAPTURE(tick, T2, "T2");
BENCHMARK_CAPTURE(tick, T3, "T3");

}  // namespace

BENCHMARK_MAIN();
