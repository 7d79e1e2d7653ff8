// Runs the test robot's control loop at 400 Hz against simulated devices on loopback and
// reports how late each tick started (p50, p99, max), how long its work took (also as a share
// of the period), the periods it skipped and the heap allocations a tick made on the loop
// thread (after a warm-up of one second).
//
//   bench_core_loop [--seconds 10] [--joints 12] [--hz 400] [--rt-priority 80 [--mlock]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stop_token>
#include <vector>

#include "devices/loopback_segment.hpp"
#include "loop_statistics.hpp"
#include "tick_samples.hpp"
#include "velmora_core/control_system.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_core/program_options.hpp"
#include "velmora_core/realtime.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/test_robot/test_robot.hpp"
#include "velmora_core/zd_device_link.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace {

using velmora_bench::percentiles;

}  // namespace

// Measures the robot's control loop as a fixed-rate scheduler drives it over simulated actuators.
// The options size the simulated segment; a device link over it goes into the hardware singleton,
// and the test robot is selected through the robot singleton before the control system enters
// debug mode. Each scheduled tick then runs the loop body inside the sample recorder, whose result
// decides when the scheduler stops. Figures are printed only after the scheduler returns, and the
// singletons are released before the link and simulator they rest on.
int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{
      "Control-loop tick lateness with the test robot on simulated devices"};
  double seconds = 10.0;
  int joints = 12;
  int hz = 400;
  app.add_option("--seconds", seconds, "measuring time")->check(velmora_core::positive_number());
  app.add_option("--joints", joints, "simulated actuators")->check(velmora_core::range(1, 100));
  // The lower bound of 1 keeps 1.0 / hz finite, and the upper bound of 2000 keeps the period at
  // 500 us or more.
  app.add_option("--hz", hz, "control frequency")->check(velmora_core::range(1, 2000));
  int rt_priority = 0;
  bool lock_memory = false;
  app.add_option("--rt-priority", rt_priority,
                 "run the loop under SCHED_FIFO at this priority (0: normal scheduling)")
      ->check(velmora_core::range(0, 99));
  app.add_flag("--mlock", lock_memory, "lock the process's memory too (with --rt-priority)");
  if (const auto status = app.parse_or_exit(argc, argv)) return *status;

  using namespace velmora_core;
  Logger::instance().state = Logger::STATE_OFF;

  velmora_core::test_robot::TestRobotOptions options;
  // The loop below appends, so any entries left in these lists would sit ahead of the simulated
  // devices and shift the indexes.
  options.actuator_ips.clear();
  options.directions.clear();
  std::vector<velmora_devices::DeviceProfile> profiles;
  for (int i = 0; i < joints; ++i) {
    velmora_devices::DeviceProfile profile;
    profile.name = "joint" + std::to_string(i);
    // With at most 100 joints the last octet runs from 10 to 109, so each address is distinct and
    // valid; 12 joints end at 21.
    profile.ip = "192.168.137." + std::to_string(10 + i);
    profile.max_velocity = 360.0;
    profiles.push_back(profile);
    options.actuator_ips.push_back(profile.ip);
    options.directions.push_back(i % 2 == 0 ? 1.0 : -1.0);
  }
  auto segment = velmora_devices::start_loopback_segment(profiles);
  auto link = std::make_shared<ZDDeviceLink>(segment.link);
  HardwareInterface::get().set_instance(std::make_shared<Hardware>(link));
  // The lambda captures options by reference, so options must stay alive for as long as the
  // selection can be called.
  RobotInterface::get().set_robot_selection(
      [&] { RobotInterface::get().instance = RobotTORVI::create<test_robot::TestRobot>(options); });
  auto& cs = ControlSystem::get();
  const double period_s = 1.0 / hz;
  if (cs.debug_mode(period_s) != FunctionResult::SUCCESS) return 1;

  // The cast drops the fraction of a nanosecond: 300 Hz gives 3333333 ns.
  const auto period = std::chrono::nanoseconds(static_cast<long long>(period_s * 1e9));
  // The loop thread's own CPU time is the tick without its waits; allocations count after a
  // warm-up of one second.
  velmora_bench::TickSamples samples(static_cast<std::size_t>(seconds * hz),
                                     static_cast<std::size_t>(hz));

  // With priority 0 the first field is false and 1 merely fills the priority field; 80 gives true
  // and 80.
  const auto rt = velmora_core::apply_realtime(
      {rt_priority > 0, rt_priority > 0 ? rt_priority : 1, lock_memory}, "control loop");

  velmora_qvx::sdk::FixedRateScheduler scheduler;
  std::stop_source stop;
  // The job captures samples, scheduler, stop and cs by reference, so they must outlive run(). The
  // returned index is needed later to fetch this job's statistics.
  const std::size_t job = scheduler.schedule(
      [&](const velmora_qvx::sdk::Tick& tick) {
        // measure() calls the control loop through the inner lambda; once it returns true, the
        // stop request lets run() end.
        if (samples.measure(tick, scheduler, [&] { cs.robot_control_loop_run(); })) {
          stop.request_stop();
        }
      },
      period);
  scheduler.run(stop.get_token());

  const auto late = percentiles(samples.lateness_us);
  const auto work = percentiles(samples.work_us);
  const auto cpu = percentiles(samples.cpu_us);
  const auto stats = scheduler.stats(job);
  // Counts the actuators whose time-out flag is set at the end of the run, each comparison adding
  // 0 or 1. It must come before the resets below, as it reads the robot through cs.
  int silent = 0;
  for (const auto& a : cs.robot_interface->actuators) {
    silent += a->flag_communication_time_out == FlagState::SET;
  }
  std::printf("control loop %d Hz, %d simulated actuators, %zu ticks\n", hz, joints,
              samples.lateness_us.size());
  std::printf("tick lateness  us: p50 %.1f  p99 %.1f  max %.1f\n", late.p50, late.p99, late.max);
  std::printf("tick work      us: p50 %.1f  p99 %.1f  max %.1f\n", work.p50, work.p99, work.max);
  // At 400 Hz the period is 2500 us, so a median work time of 50 us prints as 2.00 %.
  const double period_us = period_s * 1e6;
  std::printf("tick work share of the period: p50 %.2f %%  p99 %.2f %%\n",
              100.0 * work.p50 / period_us, 100.0 * work.p99 / period_us);
  std::printf(
      "tick CPU (loop thread) us: p50 %.1f  p99 %.1f  max %.1f  (%.2f %% / %.2f %% of the "
      "period)\n",
      cpu.p50, cpu.p99, cpu.max, 100.0 * cpu.p50 / period_us, 100.0 * cpu.p99 / period_us);
  // Skipped periods are taken against run plus skipped ones: 3996 ticks and 4 skips give 0.100 %.
  // The check for zero below avoids dividing by zero.
  const double periods = static_cast<double>(stats.ticks + stats.skipped);
  std::printf("skipped periods: %llu (%.3f %%), silent actuators: %d\n",
              static_cast<unsigned long long>(stats.skipped),
              periods > 0 ? 100.0 * static_cast<double>(stats.skipped) / periods : 0.0, silent);
  std::printf("allocations per tick: %.3f (%zu of %zu ticks allocated)\n",
              samples.allocations_per_tick(), samples.allocating_ticks, samples.counted_ticks());
  // Prints what apply_realtime reported, not what the options asked for.
  std::printf("scheduling: %s%s\n", rt.fifo ? "SCHED_FIFO" : "normal",
              rt.memory_locked ? ", memory locked" : "");

  // Users go before what they use: control system, robot, hardware instance, then link and
  // simulator. The local link pointer keeps the link alive for close() after the singleton has
  // dropped it.
  cs.reset();
  RobotInterface::get().reset();
  HardwareInterface::get().set_instance(nullptr);
  link->close();
  segment.sim->stop();
  return 0;
}
