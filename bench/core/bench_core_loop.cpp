// Runs the test robot's control loop at 400 Hz against simulated devices on loopback and
// reports how late each tick started (p50, p99, max) and how long its work took.
//
//   bench_core_loop [--seconds 10] [--joints 12] [--hz 400]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stop_token>
#include <vector>

#include <CLI/CLI.hpp>

#include "devices/loopback_segment.hpp"
#include "velmora_core/control_system.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/test_robot/test_robot.hpp"
#include "velmora_core/zd_device_link.hpp"
#include "velmora_qvx/sdk/fixed_rate_scheduler.hpp"

namespace {

struct Percentiles {
  double p50, p99, max;
};

Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
  };
  return {at(0.50), at(0.99), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Control-loop tick lateness with the test robot on simulated devices"};
  double seconds = 10.0;
  int joints = 12;
  int hz = 400;
  app.add_option("--seconds", seconds, "measuring time")->check(CLI::PositiveNumber);
  app.add_option("--joints", joints, "simulated actuators")->check(CLI::Range(1, 100));
  app.add_option("--hz", hz, "control frequency")->check(CLI::Range(1, 2000));
  CLI11_PARSE(app, argc, argv);

  using namespace velmora_core;
  Logger::instance().state = Logger::STATE_OFF;

  velmora_core::test_robot::TestRobotOptions options;
  options.actuator_ips.clear();
  options.directions.clear();
  std::vector<velmora_devices::DeviceProfile> profiles;
  for (int i = 0; i < joints; ++i) {
    velmora_devices::DeviceProfile profile;
    profile.name = "joint" + std::to_string(i);
    profile.ip = "192.168.137." + std::to_string(10 + i);
    profile.max_velocity = 360.0;
    profiles.push_back(profile);
    options.actuator_ips.push_back(profile.ip);
    options.directions.push_back(i % 2 == 0 ? 1.0 : -1.0);
  }
  auto segment = velmora_devices::start_loopback_segment(profiles);
  auto link = std::make_shared<ZDDeviceLink>(segment.link);
  HardwareInterface::get().set_instance(std::make_shared<Hardware>(link));
  RobotInterface::get().set_robot_selection(
      [&] { RobotInterface::get().instance = RobotTORVI::create<test_robot::TestRobot>(options); });
  auto& cs = ControlSystem::get();
  const double period_s = 1.0 / hz;
  if (cs.debug_mode(period_s) != FunctionResult::SUCCESS) return 1;

  const auto period = std::chrono::nanoseconds(static_cast<long long>(period_s * 1e9));
  const auto ticks = static_cast<std::size_t>(seconds * hz);
  std::vector<double> lateness_us;
  std::vector<double> work_us;
  lateness_us.reserve(ticks);
  work_us.reserve(ticks);

  velmora_qvx::sdk::FixedRateScheduler scheduler;
  std::stop_source stop;
  const std::size_t job = scheduler.schedule(
      [&](const velmora_qvx::sdk::Tick& tick) {
        cs.robot_control_loop_run();
        const auto done = scheduler.clock().now();
        lateness_us.push_back(
            std::chrono::duration<double, std::micro>(tick.started - tick.deadline).count());
        work_us.push_back(std::chrono::duration<double, std::micro>(done - tick.started).count());
        if (lateness_us.size() >= ticks) stop.request_stop();
      },
      period);
  scheduler.run(stop.get_token());

  const auto late = percentiles(lateness_us);
  const auto work = percentiles(work_us);
  const auto stats = scheduler.stats(job);
  int silent = 0;
  for (const auto& a : cs.robot_interface->actuators) {
    silent += a->flag_communication_time_out == FlagState::SET;
  }
  std::printf("control loop %d Hz, %d simulated actuators, %zu ticks\n", hz, joints,
              lateness_us.size());
  std::printf("tick lateness  us: p50 %.1f  p99 %.1f  max %.1f\n", late.p50, late.p99, late.max);
  std::printf("tick work      us: p50 %.1f  p99 %.1f  max %.1f\n", work.p50, work.p99, work.max);
  std::printf("skipped periods: %llu, silent actuators: %d\n",
              static_cast<unsigned long long>(stats.skipped), silent);

  cs.reset();
  RobotInterface::get().reset();
  HardwareInterface::get().set_instance(nullptr);
  link->close();
  segment.sim->stop();
  return 0;
}
