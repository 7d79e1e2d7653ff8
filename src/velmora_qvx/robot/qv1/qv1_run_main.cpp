// velmora-qv1: runs one QV1 revision from its configuration under the control system, at the
// configured control period, until interrupted or for a given time.
//
//   velmora-qv1 --config config/qv1_t1.yaml [--simulate] [--set-home] [--seconds 10]
//
// --simulate starts the revision's simulated devices (made from its own tables) on a free
// loopback subnet and talks to them; otherwise the configuration's device link is used.
// --set-home stores the encoders' present angles as home first (the set-home task) and then
// calibrates again; encoders that do not answer end the program, every one named. A start-up that
// cannot go on (an encoder that does not answer, a configuration the robot cannot be built from)
// ends the program with a message and its exit status. However the loop ends (the time is up,
// SIGINT, SIGTERM, SIGHUP, an error), every servo is switched off and read back; a device that does
// not confirm it is named on standard error and the program ends with status 1.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "devices/loopback_segment.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/control_system.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/program_options.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_core/zd_device_link.hpp"
#include "velmora_qvx/robot/qv1/qv1.hpp"
#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace {
volatile std::sig_atomic_t g_signalled = 0;
void on_signal(int) { g_signalled = 1; }

// Every servo off, confirmed by its device; false (the devices named on standard error) when one
// did not confirm.
bool servo_off(velmora_core::ControlSystem& cs) {
  if (!cs.robot_interface) return true;
  const auto unconfirmed = cs.robot_interface->servo_off_and_confirm();
  if (unconfirmed.empty()) return true;
  std::string names;
  for (const auto& ip : unconfirmed) names += (names.empty() ? "" : ", ") + ip;
  std::fprintf(stderr, "servo off not confirmed by: %s\n", names.c_str());
  return false;
}

// A start-up that failed after the robot came up leaves its servos off too.
void servo_off_after_error() {
  try {
    servo_off(velmora_core::ControlSystem::get());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "servo off failed: %s\n", e.what());
  }
}
}  // namespace

int main(int argc, char** argv) {
  using namespace velmora_core;
  using namespace velmora_qvx::robot::qv1;
  velmora_core::ProgramOptions app{"Runs a QV1 robot revision under the control system"};
  std::string config_path;
  bool simulate = false;
  bool set_home = false;
  double seconds = 0.0;
  app.add_option("--config", config_path, "robot configuration (config/qv1_*.yaml)")->required();
  app.add_flag("--simulate", simulate, "run against the revision's simulated devices");
  app.add_flag("--set-home", set_home, "store the encoders' present angles as home first");
  app.add_option("--seconds", seconds, "stop after this long (0: until interrupted)");
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  // A write to an output whose reader has gone (`velmora-qv1 ... | tee log`, tee ended by the
  // same Ctrl-C) fails instead of ending the program before the servos are off.
  std::signal(SIGPIPE, SIG_IGN);

  velmora_devices::LoopbackSegment segment;
  int status = 0;
  try {
    gl_config().load_file(config_path);
    gl_config().announce_set_home(set_home);
    const std::string mechanism = gl_config().parameters().get("robot.mechanism", "");
    const Qv1Revision* revision = qv1_revision(mechanism);
    if (!revision) {
      std::fprintf(stderr, "robot.mechanism \"%s\" names no QV1 revision\n", mechanism.c_str());
      return 2;
    }
    if (simulate) {
      segment = velmora_devices::start_loopback_segment(
          qv1_simulated_devices(*revision, gl_config().parameters()));
      HardwareInterface::get().set_instance(
          std::make_shared<Hardware>(std::make_shared<ZDDeviceLink>(segment.link)));
    }
    RobotInterface::get().set_robot_selection(
        [mechanism] { RobotInterface::get().instance = create_qv1_robot(mechanism); });
    auto& cs = ControlSystem::get();
    const double period = gl_config().parameters().get("robot.control_period",
                                                       ControlSystemPeriod::DEFAULT_CTRL_PERIOD);
    if (cs.debug_mode(period) != FunctionResult::SUCCESS) return 1;
    auto robot = std::dynamic_pointer_cast<RobotQV1T1>(cs.robot_interface);
    if (set_home && robot) {
      if (const std::string why = cs.robot_control_run_oneshot(TaskMenuRobotBase::TASK_SET_HOME);
          !why.empty()) {
        throw std::runtime_error("set home failed: " + why);
      }
      // The offsets are stored: the calibration from them is strict again, and an encoder
      // that does not answer ends it.
      gl_config().announce_set_home(false);
      robot->_prepare();
    }

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    velmora_qvx::sdk::FixedRateScheduler scheduler;
    std::stop_source stop;
    const auto ticks = static_cast<long>(seconds / period);
    long n = 0;
    scheduler.schedule(
        [&] {
          cs.robot_control_loop_run();
          if (g_signalled || (ticks > 0 && ++n >= ticks)) stop.request_stop();
        },
        std::chrono::nanoseconds(static_cast<long>(period * 1e9)));
    // The loop runs on this thread: it asks for the configured real-time scheduling here
    // (robot.realtime*), after start-up, so calibration is not run at a real-time priority.
    cs.enter_realtime();
    try {
      scheduler.run(stop.get_token());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "control loop ended: %s\n", e.what());
      status = 1;
    }
    if (!servo_off(cs)) status = 1;
  } catch (const CalibrationError& e) {
    std::fprintf(stderr, "start-up ended: %s\n", e.what());
    servo_off_after_error();
    return e.exit_code() & 0xff;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start-up ended: %s\n", e.what());
    servo_off_after_error();
    return 1;
  }
  ControlSystem::get().reset();
  RobotInterface::get().reset();
  HardwareInterface::get().set_instance(nullptr);
  if (segment.sim) segment.sim->stop();
  return status;
}
