// Runs each 29-joint class's control loop at 400 Hz against its own simulated devices on
// loopback (made from the class's tables), under the control system, and reports per class how
// long a tick's work took as a share of the period (p50, p99), the loop thread's CPU per tick,
// how late ticks started, and the heap allocations a tick made after a warm-up of one second.
// The QV2 classes run their stand task; QVMini1 and QVTiny1 idle (no task), so their tick is
// the state update, the share step and the output.
//
//   bench_robot_humanoid29_loop [--seconds 5] [--robot RobotQV2T1]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stop_token>
#include <string>
#include <vector>

#include "devices/loopback_segment.hpp"
#include "loop_statistics.hpp"
#include "tick_samples.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/control_system.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_core/program_options.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/zd_device_link.hpp"
#include "velmora_qvx/robot/humanoid29/humanoid29_simulated_devices.hpp"
#include "velmora_qvx/robot/qv2/zd_robot_qv2.hpp"
#include "velmora_qvx/robot/qv2/zd_robot_qv2_t1.hpp"
#include "velmora_qvx/robot/qv2/zd_robot_qv2_t2.hpp"
#include "velmora_qvx/robot/qvmini1/zd_robot_qvmini1_t1.hpp"
#include "velmora_qvx/robot/qvtiny1/zd_robot_qvtiny1_t1.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace {

using namespace velmora_core;
namespace r29 = velmora_qvx::robot;

constexpr double kPeriod = 0.0025;

using velmora_bench::percentiles;

std::shared_ptr<r29::humanoid29::Humanoid29Robot> make(
    const r29::humanoid29::Humanoid29Variant& v) {
  const std::string_view n = v.class_name;
  if (n == "RobotQV2") return RobotTORVI::create<r29::qv2::RobotQV2>();
  if (n == "RobotQV2T1") return RobotTORVI::create<r29::qv2::RobotQV2T1>();
  if (n == "RobotQV2T2") return RobotTORVI::create<r29::qv2::RobotQV2T2>();
  if (n == "RobotQVMini1") return RobotTORVI::create<r29::qvmini1::RobotQVMini1>();
  if (n == "RobotQVMini1T1") return RobotTORVI::create<r29::qvmini1::RobotQVMini1T1>();
  if (n == "RobotQVTiny1") return RobotTORVI::create<r29::qvtiny1::RobotQVTiny1>();
  return RobotTORVI::create<r29::qvtiny1::RobotQVTiny1T1>();
}

// One class's loop for `seconds`; false when its control system could not start.
bool measure(const r29::humanoid29::Humanoid29Variant& variant, double seconds) {
  std::string ips;
  for (const auto& row : r29::humanoid29::actuator29_table()) {
    ips += (ips.empty() ? "" : ", ") + std::string(row.ip);
  }
  // A base model takes its actuators from here; a revision has them in its table.
  gl_config().load_string(std::string("robot: {name: ") + std::string(variant.default_name) +
                          "}\nsensor_usb_imu: {usb: [sim-bench]}\nactuator: {ip: [" + ips +
                          "], type: null}\n");
  auto segment = velmora_devices::start_loopback_segment(
      r29::humanoid29::humanoid29_simulated_devices(variant, gl_config().parameters()));
  auto link = std::make_shared<ZDDeviceLink>(segment.link);
  HardwareInterface::get().set_instance(std::make_shared<Hardware>(link));
  RobotInterface::get().reset();
  RobotInterface::get().set_robot_selection(
      [&variant] { RobotInterface::get().instance = make(variant); });
  auto& cs = ControlSystem::get();
  cs.reset();
  const bool started = cs.debug_mode(kPeriod) == FunctionResult::SUCCESS;

  velmora_qvx::sdk::FixedRateScheduler scheduler;
  if (started) {
    velmora_bench::TickSamples samples(static_cast<std::size_t>(seconds / kPeriod),
                                       static_cast<std::size_t>(1.0 / kPeriod));
    std::stop_source stop;
    scheduler.schedule(
        [&](const velmora_qvx::sdk::Tick& tick) {
          if (samples.measure(tick, scheduler, [&] { cs.robot_control_loop_run(); })) {
            stop.request_stop();
          }
        },
        std::chrono::nanoseconds(static_cast<long long>(kPeriod * 1e9)));
    scheduler.run(stop.get_token());

    const auto work = percentiles(samples.work_us);
    const auto cpu = percentiles(samples.cpu_us);
    const auto late = percentiles(samples.lateness_us);
    const double period_us = kPeriod * 1e6;
    std::printf(
        "%-15s task %-5s work %6.1f / %6.1f us (%5.2f %% / %5.2f %% of the period)  cpu %6.1f / "
        "%6.1f us (%5.2f %% / %5.2f %%)  late p99 %6.1f us  allocs/tick %.3f\n",
        std::string(variant.class_name).c_str(),
        cs.robot_interface->task_state == TaskMenuRobotBase::TASK_NONE ? "none" : "stand", work.p50,
        work.p99, 100.0 * work.p50 / period_us, 100.0 * work.p99 / period_us, cpu.p50, cpu.p99,
        100.0 * cpu.p50 / period_us, 100.0 * cpu.p99 / period_us, late.p99,
        samples.allocations_per_tick());
  }
  cs.reset();
  RobotInterface::get().reset();
  HardwareInterface::get().set_instance(nullptr);
  link->close();
  segment.sim->stop();
  gl_config().clear();
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{
      "Control-loop tick cost of each 29-joint class on its simulated devices"};
  double seconds = 5.0;
  std::string only;
  app.add_option("--seconds", seconds, "measuring time per class")
      ->check(velmora_core::positive_number());
  app.add_option("--robot", only, "measure this class only (RobotQV2T1, ...)");
  if (const auto status = app.parse_or_exit(argc, argv)) return *status;
  Logger::instance().state = Logger::STATE_OFF;

  std::printf("control loop 400 Hz, 29 simulated actuators; p50 / p99 per tick\n");
  int status = 0;
  for (const auto* variant : r29::humanoid29::humanoid29_variants()) {
    if (!only.empty() && variant->class_name != only) continue;
    if (!measure(*variant, seconds)) {
      std::fprintf(stderr, "%s: the control system did not start\n",
                   std::string(variant->class_name).c_str());
      status = 1;
    }
  }
  return status;
}
