// The robot server's tick on a simulated QV1 T1 (devices on a loopback subnet, every state key
// published, a zenoh subscriber on 127.0.0.1 taking them all): per rate, the tick's cost and
// how late each tick starts after its deadline (p50, p99, max), the periods missed and the heap
// allocations a tick makes on its own thread. Beside it, in the same run and at the same rate,
// the kernel's floor for the tick's traffic: a bare round of 32 request/reply pairs between
// plain loopback sockets (bench_devlink's BM_BareRound32, paced); `tick/floor` is the ratio of
// the two medians. Floor and server run in alternating blocks, so both see the same load.
//
//   bench_server_loop [--rates 400,1000,2000] [--seconds 10] [--block 1] [--visualize]
//                     [--impedance]
//
// With --impedance the upper-body impedance mode is on (one sample of the held posture), so
// every tick also applies its law again at the measured posture and hands its currents over.
// With --visualize the server draws the robot in the 3-D viewer (meshcat's server on loopback
// ports): the tick only hands the configuration over, and the viewer's thread draws the newest
// one; draws/s says how many of the ticks' configurations it drew.
//
// The ticks are the server's own loop ticks (_spin: update_states() and the impedance mode's
// hold), run on the fixed-rate scheduler as start() runs them; servos are on, holding the
// posture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.hpp"
#include "bare_round.hpp"
#include "devices/loopback_segment.hpp"
#include "support/free_port.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/control_system.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_core/zd_device_link.hpp"
#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/algorithm/qv1/impedance_controller/motion_controller.hpp"
#include "velmora_qvx/robot/qv1/qv1.hpp"
#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"
#include "velmora_qvx/sdk/core/logger.hpp"
#include "velmora_qvx/sdk/kinematics/robot.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"
#include "velmora_qvx/sdk/server/server.hpp"

namespace {

using namespace std::chrono;
namespace zn = velmora_ffi::zenoh;

std::string arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

double percentile_us(std::vector<nanoseconds> v, double p) {
  if (v.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return duration<double, std::micro>(v[k]).count();
}

using velmora_test::free_tcp_port;

constexpr const char* kJointNames =
    "[l_hip_roll, l_hip_yaw, l_hip_pitch, l_knee_pitch, l_ankle_pitch, l_ankle_roll, r_hip_roll, "
    "r_hip_yaw, r_hip_pitch, r_knee_pitch, r_ankle_pitch, r_ankle_roll, waist_yaw, waist_pitch, "
    "waist_roll, head_yaw, head_pitch, head_roll, l_shoulder_pitch, l_shoulder_roll, "
    "l_shoulder_yaw, l_elbow_pitch, l_wrist_yaw, l_wrist_roll, l_wrist_pitch, r_shoulder_pitch, "
    "r_shoulder_roll, r_shoulder_yaw, r_elbow_pitch, r_wrist_yaw, r_wrist_roll, r_wrist_pitch]";

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora_core;
  const double seconds = std::atof(arg(argc, argv, "--seconds", "10").c_str());
  const double block = std::atof(arg(argc, argv, "--block", "1").c_str());
  std::vector<double> rates;
  {
    std::stringstream list(arg(argc, argv, "--rates", "400,1000,2000"));
    for (std::string r; std::getline(list, r, ',');) rates.push_back(std::atof(r.c_str()));
  }
  bool visualize = false, impedance = false;
  for (int i = 1; i < argc; ++i) {
    visualize = visualize || std::strcmp(argv[i], "--visualize") == 0;
    impedance = impedance || std::strcmp(argv[i], "--impedance") == 0;
  }
  velmora_qvx::sdk::Logger::instance().set_level("warning");

  const auto dir =
      std::filesystem::temp_directory_path() / ("bench-server-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string config = (dir / "server.yaml").string();
  std::ofstream(config) << "robot: {name: QV1, mechanism: T1, control_period: 0.0025}\n"
                           "sensor_usb_imu: {usb: [sim-imu0]}\n"
                           "sensor_abs_encoder: {data_path: "
                        << (dir / "sensor_offset.json").string()
                        << "}\nrobot_config:\n  robot_name: QV1T1\n  root_joint_type: fixed\n"
                           "  joint_names: "
                        << kJointNames << "\n";
  gl_config().load_file(config);
  auto segment =
      velmora_devices::start_loopback_segment(velmora_qvx::robot::qv1::qv1_simulated_devices(
          *velmora_qvx::robot::qv1::qv1_revision("T1"), gl_config().parameters()));
  auto link = std::make_shared<ZDDeviceLink>(segment.link);
  HardwareInterface::get().set_instance(std::make_shared<Hardware>(link));

  const int port = free_tcp_port();
  velmora_qvx::sdk::RobotServerOptions options;
  options.listen = {"tcp/127.0.0.1:" + std::to_string(port)};
  options.close_pause = milliseconds(10);
  {
    velmora_qvx::sdk::RobotServer server(config, 400, "bench", visualize, false, false, options);
    auto& cs = server.control_system();
    auto& robot = server.robot_interface();
    cs.robot_control_set_task_command(TaskMenuRobotBase::TASK_SET_HOME);
    cs.robot_control_loop_run();
    robot._prepare();
    server.update_states();
    std::vector<double> hold;
    {
      std::lock_guard lock(server.state_lock);
      hold = server.states.position;
    }
    server._set_command(velmora_qvx::sdk::ControlInterfaces::POSITION, hold);
    cs.robot_control_set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
    if (impedance) {
      server.impedance_controller().step(
          Eigen::Map<const Eigen::VectorXd>(hold.data(), static_cast<Eigen::Index>(hold.size())),
          std::nullopt, std::nullopt, true);
    }

    auto client = zn::Session::open(
        {{"mode", R"("peer")"},
         {"scouting/multicast/enabled", "false"},
         {"scouting/gossip/enabled", "false"},
         {"listen/endpoints", R"(["tcp/127.0.0.1:0"])"},
         {"connect/endpoints", "[\"tcp/127.0.0.1:" + std::to_string(port) + "\"]"}});
    std::atomic<std::uint64_t> received{0};
    auto sub = client.declare_subscriber("bench/**", [&](const zn::SampleView&) { ++received; });
    std::this_thread::sleep_for(milliseconds(300));

    std::printf("%-6s %8s %9s %9s %9s %10s %10s %10s %8s %10s %10s %10s %11s %8s\n", "rate",
                "ticks", "cost_p50", "cost_p99", "cost_max", "late_p50", "late_p99", "late_max",
                "missed", "samples/s", "floor_p50", "tick/floor", "allocs/tick", "draws/s");
    velmora_bench::BareRoundServer bare_server;
    velmora_bench::BareRoundClient bare_client(bare_server.addresses);
    for (const double rate : rates) {
      const auto period = duration_cast<nanoseconds>(duration<double>(1.0 / rate));
      const auto ticks = static_cast<std::size_t>(seconds * rate);
      const auto block_ticks = std::max<std::size_t>(1, static_cast<std::size_t>(block * rate));
      std::vector<nanoseconds> cost, late, floor;
      cost.reserve(ticks);
      late.reserve(ticks);
      floor.reserve(ticks);
      std::size_t allocations = 0;
      std::size_t floor_missed = 0;
      std::uint64_t skipped = 0;
      std::uint64_t samples = 0;
      double server_seconds = 0.0;
      const auto drawn_before = server.robot().display_counts().drawn;
      // One paced block: `body` every period on a fixed-rate scheduler, `count` ticks.
      const auto paced = [&](std::size_t count, const auto& body) {
        velmora_qvx::sdk::FixedRateScheduler scheduler;
        std::stop_source stop;
        std::size_t done = 0;
        const auto job = scheduler.schedule(
            [&](const velmora_qvx::sdk::Tick& tick) {
              body(tick, scheduler);
              if (++done >= count) stop.request_stop();
            },
            period);
        scheduler.run(stop.get_token());
        return scheduler.stats(job).skipped;
      };
      while (cost.size() < ticks || floor.size() < ticks) {
        if (floor.size() < ticks) {
          paced(std::min(block_ticks, ticks - floor.size()),
                [&](const velmora_qvx::sdk::Tick& tick, auto& scheduler) {
                  floor_missed += !bare_client.round();
                  floor.push_back(scheduler.clock().now() - tick.started);
                });
        }
        if (cost.size() < ticks) {
          const auto before = received.load();
          const auto t0 = steady_clock::now();
          skipped += paced(std::min(block_ticks, ticks - cost.size()),
                           [&](const velmora_qvx::sdk::Tick& tick, auto& scheduler) {
                             const velmora_bench::AllocationScope counted;
                             server._spin();
                             allocations += counted.count();
                             const auto end = scheduler.clock().now();
                             late.push_back(tick.started - tick.deadline);
                             cost.push_back(end - tick.started);
                           });
          server_seconds += duration<double>(steady_clock::now() - t0).count();
          samples += received.load() - before;
        }
      }
      const auto drawn = server.robot().display_counts().drawn - drawn_before;
      const double cost_p50 = percentile_us(cost, 50);
      const double floor_p50 = percentile_us(floor, 50);
      std::printf(
          "%-6.0f %8zu %7.1fus %7.1fus %7.1fus %8.1fus %8.1fus %8.1fus %8llu %10.0f %8.1fus "
          "%10.2f %11.2f %8.0f\n",
          rate, late.size(), cost_p50, percentile_us(cost, 99), percentile_us(cost, 100),
          percentile_us(late, 50), percentile_us(late, 99), percentile_us(late, 100),
          static_cast<unsigned long long>(skipped), static_cast<double>(samples) / server_seconds,
          floor_p50, floor_p50 > 0 ? cost_p50 / floor_p50 : 0.0,
          static_cast<double>(allocations) / static_cast<double>(cost.size()),
          static_cast<double>(drawn) / server_seconds);
      if (floor_missed) std::printf("  floor: %zu rounds missed a reply\n", floor_missed);
    }
    sub.undeclare();
    server.close();
  }
  ControlSystem::get().reset();
  RobotInterface::get().reset();
  HardwareInterface::get().set_instance(nullptr);
  link->close();
  segment.sim->stop();
  std::filesystem::remove_all(dir);
  return 0;
}
