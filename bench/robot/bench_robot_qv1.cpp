// Cost of one QV1 control tick on the robot's side: the state update (devices read into the
// arrays, the linkages' forward conversion, the IMU mounting) and the set-control hook (the
// dispatch by mode and the linkages' inverse conversion), for T1 (ankles, wrists) and T2 (and
// the neck). Devices answer from memory at once, so the figure is the robot's own work, not the
// network's. Counters: the tick in percent of the 2.5 ms period and heap allocations per
// tick (the aim is none).
#include <benchmark/benchmark.h>

#include "memory_link.hpp"
#include "robot_tick.hpp"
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
  ControlRecord record = velmora_bench::hold_measured_pose(*robot, 32);
  robot->control_loop_set_control(&record);

  const velmora_bench::TickCost cost(state, kPeriod);
  for (auto _ : state) {
    robot->control_loop_intf_update_state();
    robot->control_loop_set_control(&record);
    benchmark::DoNotOptimize(robot->joints[4]->target_position);
  }
  cost.report();
  HardwareInterface::get().set_instance(nullptr);
  gl_config().clear();
}

BENCHMARK_CAPTURE(tick, T1, "T1");
BENCHMARK_CAPTURE(tick, T2, "T2");
BENCHMARK_CAPTURE(tick, T3, "T3");

}  // namespace

BENCHMARK_MAIN();
