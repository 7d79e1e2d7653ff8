// velmora-qvx-server: runs the robot server for the configuration's robot until interrupted.
//
//   velmora-qvx-server --config config/qv1_t1_server.yaml [--simulate] [--listen ENDPOINT]
//                      [--namespace qv] [--freq 400] [--servo-on] [--verbose]
//
// --simulate starts the simulated devices of the robot the configuration selects (made from
// its revision's or variant's own tables) on a free loopback subnet and talks to them;
// otherwise the configuration's device link is used. A robot.name and robot.mechanism that
// select no robot end the program with status 2 before anything starts.
// --set-home stores the encoders' present angles as home first (the set-home task) and
// calibrates again; encoders that do not answer end the program, every one named. --servo-on
// switches the servos on once the server is up, holding the measured posture, as a client's "ON" on
// the enable key does. Ctrl-C (SIGTERM, SIGHUP) switches the servos off, closes the server and ends
// the program with status 0 once every actuator confirmed that its servo is off; status 1 names
// those that did not. A stop during start-up is a stop too: the steps after it (the set home,
// servo on) do not run, and a set home that did not run says so. A server that cannot be built
// ends it with 1, its reason (and the reason's cause) on standard error.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "devices/loopback_segment.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/program_options.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_core/zd_device_link.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/control_system/zd_control_system_qv.hpp"
#include "velmora_qvx/robot/zd_robot_interface.hpp"
#include "velmora_qvx/robot/zd_robot_simulated_devices.hpp"
#include "velmora_qvx/sdk/core/exceptions.hpp"
#include "velmora_qvx/sdk/core/logger.hpp"
#include "velmora_qvx/sdk/server/server.hpp"
#include "velmora_qvx/sdk/server/server_configuration.hpp"
#include "velmora_qvx/sdk/server/stop_signals.hpp"

int main(int argc, char** argv) {
  using namespace velmora_core;
  using velmora_qvx::sdk::RobotServer;
  velmora_core::ProgramOptions app{"Robot server: the robot over zenoh at a fixed rate"};
  std::string config_path;
  std::vector<std::string> listen;
  std::string ns;
  int freq = 400;
  bool simulate = false, set_home = false, servo_on = false, verbose = false;
  app.add_option("--config", config_path, "robot configuration with a robot_config section")
      ->required();
  app.add_option("--listen", listen,
                 "zenoh endpoint to listen on (repeatable; default: the file's "
                 "robot_server.listen, else tcp/0.0.0.0:7447, or tcp/127.0.0.1:7447 with "
                 "--simulate or a device link on loopback)");
  app.add_option("--namespace", ns,
                 "leading part of every key (default: the robot client's, \"qv\" unless "
                 "VELMORA_QVX_NAMESPACE names another)");
  app.add_option("--freq", freq, "ticks per second")->capture_default_str();
  app.add_flag("--simulate", simulate, "run against the robot's simulated devices");
  app.add_flag("--set-home", set_home,
               "store the encoders' present angles as home, then calibrate again");
  app.add_flag("--servo-on", servo_on, "switch the servos on, holding the measured posture");
  app.add_flag("--verbose", verbose, "log at trace level");
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;

  // A stop signal that comes while the server is being built closes it as soon as it stands.
  velmora_qvx::sdk::StopSignals signals;

  auto& logger = velmora_qvx::sdk::Logger::instance();
  velmora_devices::LoopbackSegment segment;
  int status = 0;
  std::vector<std::string> unconfirmed;
  try {
    // The file is checked whole before the simulated devices or the session open a socket.
    (void)velmora_qvx::sdk::load_server_configuration(config_path);
    gl_config().load_file(config_path);
    // The robot, built with the server, finds no stored offsets on a fresh start: with
    // --set-home that is expected.
    gl_config().announce_set_home(set_home);
    if (simulate) {
      velmora_devices::DeviceSet devices;
      try {
        devices = velmora_qvx::robot::selected_robot_simulated_devices(gl_config().parameters());
      } catch (const velmora_qvx::robot::RobotSelectionError& e) {
        std::fprintf(stderr, "velmora-qvx-server: %s\n", e.what());
        return 2;
      }
      segment = velmora_devices::start_loopback_segment(std::move(devices));
      HardwareInterface::get().set_instance(
          std::make_shared<Hardware>(std::make_shared<ZDDeviceLink>(segment.link)));
    }
    velmora_qvx::sdk::RobotServerOptions options;
    options.listen = listen;
    options.simulated_devices = simulate;
    RobotServer server(config_path, freq, ns.empty() ? std::nullopt : std::optional(ns), false,
                       false, verbose, options);

    // Closes the server, which ends start() below.
    const auto watch = signals.watch([&server] { server.close(); });
    auto& cs = server.control_system();
    auto& robot = server.robot_interface();
    // A stop that came while the server was being built, or comes between the steps below, is
    // a stop: no later step asks anything of the robot, and the watch's close() switches the
    // servos off.
    bool stopped = signals.stop_requested();
    if (set_home && !stopped) {
      const auto runs = robot.task_outcome(TaskMenuRobotBase::TASK_SET_HOME).runs;
      const std::string why = cs.robot_control_run_oneshot(TaskMenuRobotBase::TASK_SET_HOME);
      // The close() of a stop that came meanwhile takes the robot to servo off before the set
      // home's tick: the set home did not run, and that is the stop, not a failed set home.
      stopped = robot.task_outcome(TaskMenuRobotBase::TASK_SET_HOME).runs == runs &&
                signals.stop_requested();
      // A set home that could not store the offsets ends the program: calibrating from an older
      // file would serve the robot on homes nobody asked for.
      if (!why.empty() && !stopped) throw std::runtime_error("set home failed: " + why);
    }
    if (set_home && stopped) {
      logger.warning("stopped before the set home ran: the set home did not run, nothing stored");
    }
    stopped = stopped || signals.stop_requested();
    if (set_home && !stopped) {
      // The offsets are stored: the calibration from them is strict again, and an encoder
      // that does not answer ends it.
      gl_config().announce_set_home(false);
      if (robot._prepare() != FunctionResult::SUCCESS) {
        throw std::runtime_error("set home failed: no home calibration from the stored offsets");
      }
    }
    stopped = stopped || signals.stop_requested();
    if (servo_on && !stopped) {
      server.hold_at_rest(server.measured_posture_deg());
      if (cs.robot_control_set_task_command(TaskMenuRobotBase::TASK_SERVO_ON) !=
          FunctionResult::SUCCESS) {
        throw std::runtime_error("the robot refused servo on");
      }
    }
    if (stopped) {
      // Here or on the watch's thread, whichever comes first; the other waits for it.
      server.close();
    } else {
      logger.success("You can start playing with the robot right now.");
      server.start();
    }
    // start() returned: the watch closed the server (waited for here), servos off.
    unconfirmed = server.servo_off_unconfirmed();
  } catch (const std::exception& e) {
    for (const auto& message : velmora_qvx::sdk::error_chain(e)) {
      std::fprintf(stderr, "velmora-qvx-server: %s\n",
                   velmora_qvx::base::log_text(message, 1024).c_str());
    }
    status = 1;
  }
  HardwareInterface::get().set_instance(nullptr);
  if (segment.sim) segment.sim->stop();
  if (status == 0 && !unconfirmed.empty()) {
    std::string names;
    for (const auto& ip : unconfirmed) names += (names.empty() ? "" : ", ") + ip;
    std::fprintf(stderr, "velmora-qvx-server: servo off not confirmed by: %s\n", names.c_str());
    status = 1;
  }
  if (status == 0) std::printf("velmora-qvx-server: stopped, servos off.\n");
  return status;
}
