// Runs the single-process program's two jobs (one control tick per control period, one
// communication step per communication period) for a QV1 T1 on its simulated devices, calibrated
// from stored offsets and standing, and reports how late each control tick started (p50, p99,
// max), how long its work took and the loop thread's CPU per tick, after a warm-up of one
// second. The loop thread takes the configuration's real-time settings (robot.realtime*), as
// the program does.
//
//   bench_main_loop [--seconds 60] [--period 0.0025] [--realtime [--rt-priority 80]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "devices/loopback_segment.hpp"
#include "loop_statistics.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_core/program_options.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/zd_device_link.hpp"
#include "velmora_qvx/control_system/zd_control_system_qv.hpp"
#include "velmora_qvx/main/main.hpp"
#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"

namespace {

using velmora_bench::percentiles;
using velmora_bench::thread_cpu_us;

}  // namespace

// Set-up runs from the bottom layer upwards: offsets file and configuration, simulated devices,
// link, hardware interface, control system. Only then are the two jobs scheduled, and teardown
// goes back down the same layers. Returns 1 if the control system does not start or is not
// calibrated, 0 after a measured run.
int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{
      "The single-process program's control loop with a QV1 T1 on simulated devices"};
  double seconds = 60.0;
  double period_s = 0.0025;
  bool realtime = false;
  int rt_priority = 80;
  app.add_option("--seconds", seconds, "measuring time")->check(velmora_core::positive_number());
  app.add_option("--period", period_s, "control period, seconds")
      ->check(velmora_core::positive_number());
  app.add_flag("--realtime", realtime, "robot.realtime: SCHED_FIFO and locked memory");
  app.add_option("--rt-priority", rt_priority, "robot.realtime_priority")
      ->check(velmora_core::range(1, 99));
  // A returned status ends the program here, even when it is zero, before any directory or device
  // is created.
  if (const auto status = app.parse_or_exit(argc, argv)) return *status;

  using namespace velmora_core;
  using velmora_qvx::control_system::ControlSystemQV;
  using velmora_qvx::robot::qv1::qv1_revision_t1;
  Logger::instance().state = Logger::STATE_OFF;

  // The process id in the name keeps runs at the same time from sharing an offsets file.
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmora-bench-main-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  nlohmann::json offsets = nlohmann::json::object();
  // One zero offset per encoder of the revision, keyed by the encoder's address as text.
  for (const auto& e : qv1_revision_t1().encoders) offsets[std::string(e.ip)] = 0.0;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the configuration names it.
  std::ofstream(dir / "sensor_offset.json") << offsets.dump();
  // Doubled braces are fmt's escape for a literal brace; the single pairs take the arguments in
  // order. This has to precede the device start below, which is handed the loaded parameters.
  gl_config().load_string(fmt::format(
      "robot: {{name: QV1, mechanism: T1, control_period: {}, realtime: {}, "
      "realtime_priority: {}}}\n"
      "sensor_usb_imu: {{usb: [sim-imu0]}}\n"
      "sensor_abs_encoder: {{data_path: {}}}\n",
      period_s, realtime ? "true" : "false", rt_priority, (dir / "sensor_offset.json").string()));
  auto segment = velmora_devices::start_loopback_segment(
      velmora_qvx::robot::qv1::qv1_simulated_devices(qv1_revision_t1(), gl_config().parameters()));
  // main keeps its own reference beside the one given to Hardware, so the link can still be closed
  // after the hardware instance is dropped.
  auto link = std::make_shared<ZDDeviceLink>(segment.link);
  HardwareInterface::get().set_instance(std::make_shared<Hardware>(link));

  auto& cs = ControlSystemQV::get();
  cs.read_periods();
  // The calibration test is reached only if debug_mode succeeded.
  if (cs.debug_mode(period_s) != FunctionResult::SUCCESS ||
      !cs.robot_interface->home_calibrated()) {
    std::fprintf(stderr, "the robot did not come up calibrated\n");
    return 1;
  }

  const auto hz = 1.0 / period_s;
  // One second's worth of ticks: a period of 0.0025 s gives 400 Hz and 400 warm-up ticks, and 60 s
  // gives 24000 measured ones.
  const auto warmup = static_cast<std::size_t>(hz);
  const auto ticks = static_cast<std::size_t>(seconds * hz);
  std::vector<double> lateness_us, work_us, cpu_us;
  // Reserved up front so that recording a sample does not reallocate inside the loop being
  // measured.
  lateness_us.reserve(ticks);
  work_us.reserve(ticks);
  cpu_us.reserve(ticks);
  std::size_t seen = 0;

  // Called on the thread that goes on to call scheduler.run.
  const auto rt = cs.enter_realtime();
  velmora_qvx::sdk::FixedRateScheduler scheduler;
  std::stop_source stop;
  // The id is kept to look up this job's statistics after the run. The lambda holds references to
  // main's locals, which outlive the run.
  const std::size_t job = scheduler.schedule(
      [&](const velmora_qvx::sdk::Tick& tick) {
        const double cpu_before = thread_cpu_us();
        velmora_qvx::main::schedule_control();
        const double cpu = thread_cpu_us() - cpu_before;
        const auto done = scheduler.clock().now();
        // With a warm-up of 400, calls 1 to 400 leave here and call 401 gives the first sample.
        if (seen++ < warmup) return;
        cpu_us.push_back(cpu);
        lateness_us.push_back(
            std::chrono::duration<double, std::micro>(tick.started - tick.deadline).count());
        // Work is elapsed time, so it includes moments when the thread was off the CPU; the CPU
        // figure leaves those out.
        work_us.push_back(std::chrono::duration<double, std::micro>(done - tick.started).count());
        // The control job itself ends the run, once enough samples are in.
        if (lateness_us.size() >= ticks) stop.request_stop();
      },
      std::chrono::nanoseconds(static_cast<long long>(period_s * 1e9 + 0.5)));
  // Adding 0.5 before the cast rounds to the nearest nanosecond instead of truncating.
  scheduler.schedule(
      &velmora_qvx::main::schedule_communication,
      std::chrono::nanoseconds(static_cast<long long>(cs.communication_period * 1e9 + 0.5)));
  scheduler.run(stop.get_token());

  const auto late = percentiles(lateness_us);
  const auto work = percentiles(work_us);
  const auto cpu = percentiles(cpu_us);
  const auto stats = scheduler.stats(job);
  const double period_us = period_s * 1e6;
  std::printf("single-process loop, QV1 T1 standing, %.0f Hz, %zu ticks measured\n", hz,
              lateness_us.size());
  std::printf("tick lateness  us: p50 %.1f  p99 %.1f  max %.1f\n", late.p50, late.p99, late.max);
  std::printf("tick work      us: p50 %.1f  p99 %.1f  max %.1f  (p50 %.1f %% of the period)\n",
              work.p50, work.p99, work.max, 100.0 * work.p50 / period_us);
  std::printf("tick CPU       us: p50 %.1f  p99 %.1f  max %.1f\n", cpu.p50, cpu.p99, cpu.max);
  // The scheduling shown comes from what enter_realtime returned, not from the command-line flag.
  std::printf("skipped periods: %llu; scheduling: %s%s\n",
              static_cast<unsigned long long>(stats.skipped), rt.fifo ? "SCHED_FIFO" : "normal",
              rt.memory_locked ? ", memory locked" : "");

  // The scheduler has returned by now, so one control pass is run by hand after the servo-off
  // command is set.
  cs.robot_control_set_task_command(TaskMenuRobotBase::TASK_SERVO_OFF);
  cs.robot_control_loop_run();
  cs.reset();
  RobotInterface::get().reset();
  HardwareInterface::get().set_instance(nullptr);
  link->close();
  segment.sim->stop();
  std::filesystem::remove_all(dir);
  return 0;
}
