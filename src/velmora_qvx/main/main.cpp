#include "velmora_qvx/main/main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_core/nn/networks.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/control_system/zd_control_system_qv.hpp"

namespace velmora_qvx::main {

using control_system::ControlSystemQV;
using velmora_core::ControlSystemPeriod;
using velmora_core::gl_config;
using velmora_core::Logger;

namespace {

std::chrono::nanoseconds to_period(double seconds) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9 + 0.5));
}

// SIGINT, SIGTERM and SIGHUP during the loop: the handler only writes one byte to a pipe; a
// watcher thread turns it into a stop request, which the scheduler honours before its next job.
class InterruptWatch {
 public:
  InterruptWatch() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    write_end().store(pipe_[1]);
    struct sigaction action {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
    ::sigaction(SIGHUP, &action, &old_hup_);
    watcher_ = std::jthread([this] {
      char byte = 0;
      while (::read(pipe_[0], &byte, 1) < 0 && errno == EINTR) {
      }
      if (byte == 'i') interrupted_.store(true);
      stop_.request_stop();
    });
  }
  ~InterruptWatch() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGHUP, &old_hup_, nullptr);
    write_end().store(-1);
    const char done = 'd';
    [[maybe_unused]] auto n = ::write(pipe_[1], &done, 1);
    watcher_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  std::stop_token token() const { return stop_.get_token(); }
  bool interrupted() const { return interrupted_.load(); }

 private:
  static std::atomic<int>& write_end() {
    static std::atomic<int> fd{-1};
    return fd;
  }
  static void on_signal(int) {
    const int saved = errno;
    const int fd = write_end().load();
    const char byte = 'i';
    if (fd >= 0) [[maybe_unused]]
      auto n = ::write(fd, &byte, 1);
    errno = saved;
  }

  int pipe_[2]{-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_hup_ {};
  std::stop_source stop_;
  std::atomic<bool> interrupted_{false};
  std::jthread watcher_;
};

// The loop was this process's only driver: the actuators are left switched off, not holding
// the last command with nobody watching them. False when a device did not confirm it (the robot
// names those).
bool servo_off() {
  auto& cs = ControlSystemQV::get();
  if (!cs.robot_interface) return true;
  try {
    return cs.robot_interface->servo_off_and_confirm().empty();
  } catch (const std::exception& e) {
    Logger::instance().print_error("main program servo off failed: " + base::log_text(e.what()));
    return false;
  }
}

}  // namespace

FunctionResult schedule_control_init(sdk::FixedRateScheduler& scheduler) {
  auto& cs = ControlSystemQV::get();
  // The first need of the robot makes it, so its own start-up lines come first.
  cs.check_robot_interface();
  Logger::instance().print_info("schedule_control start...");
  const double control_period = gl_config().parameters().section("robot").get(
      "control_period", ControlSystemPeriod::DEFAULT_CTRL_PERIOD);
  if (cs.debug_mode(control_period) != FunctionResult::SUCCESS) {
    Logger::instance().print_error(
        "main thread_robot_control ControlSystem().debug_mode failed!!!");
    return FunctionResult::FAIL;
  }
  scheduler.schedule(&schedule_control, to_period(control_period));
  return FunctionResult::SUCCESS;
}

void schedule_control() { ControlSystemQV::get().robot_control_loop_run(); }

FunctionResult schedule_communication_init(sdk::FixedRateScheduler& scheduler) {
  Logger::instance().print_debug("schedule_communication start...");
  const double communication_period = gl_config().parameters().section("robot").get(
      "communication_period", ControlSystemPeriod::DEFAULT_COMM_PERIOD);
  scheduler.schedule(&schedule_communication, to_period(communication_period));
  return FunctionResult::SUCCESS;
}

void schedule_communication() { ControlSystemQV::get().robot_control_loop_communication(); }

FunctionResult main(const MainOptions& options) {
  auto& log = Logger::instance();
  log.print_info("Process main start...");
  log.print_info("#################################");
  log.print_info("The program will start as follows:");
  log.print_info("1. Start the control thread.");
  log.print_info("2. Start the algorithm thread.");
  log.print_info("3. Start the communication thread.");
  log.print_info("4. The main program will start the scheduler.");
  log.print_info(
      "If everything goes well, you can see 'You can start playing with the robot right now.'");
  log.print_info("(Message will be shown for 3 seconds.)");
  log.print_info("#################################");
  options.clock->sleep_until(options.clock->now() + options.banner_pause);

  // Taken when a task first loads a network: the stand needs none, so the network library is
  // not loaded for it.
  velmora_core::nn::set_inference_threads(2, 1);

  sdk::FixedRateScheduler scheduler(options.clock);
  if (schedule_control_init(scheduler) != FunctionResult::SUCCESS) return FunctionResult::FAIL;
  auto& cs = ControlSystemQV::get();
  // Debug mode brought the robot up and asked for its ready task (the stand); a robot whose
  // joints have no known home must not be driven there.
  if (!cs.robot_interface->home_calibrated()) {
    log.print_error(fmt::format(
        "main program: the robot has no home calibration, so its joints are not driven; store "
        "the encoder offsets first ({})",
        velmora_core::kHowToSetHome));
    return FunctionResult::FAIL;
  }
  schedule_communication_init(scheduler);
  log.print_success("You can start playing with the robot right now.");

  FunctionResult result = FunctionResult::SUCCESS;
  {
    InterruptWatch interrupt;
    cs.enter_realtime();
    try {
      scheduler.run(interrupt.token());
      if (interrupt.interrupted()) log.print_info("main program KeyboardInterrupt...");
    } catch (const std::exception& e) {
      log.print_error("main program exception: " + base::log_text(e.what()));
      result = FunctionResult::FAIL;
    }
    if (!servo_off()) result = FunctionResult::FAIL;
  }
  log.print_info("main program stop...");
  return result;
}

}  // namespace velmora_qvx::main
