// SIGINT, SIGTERM and SIGHUP (the terminal went away) turned into one call on a thread of the
// program's own, so that the robot server is closed (servos off) outside any signal handler:
//
//   StopSignals signals;                 // handlers installed before the server is built
//   RobotServer server(...);
//   auto watch = signals.watch([&] { server.close(); });
//   server.start();                      // returns once the watch closed the server
//   return signals.interrupted() ? ... : ...;
//
// Libraries start threads of their own before main (the BLAS pool among them), so a blocked
// signal mask cannot keep the signals away from every thread; the handler, whichever thread
// runs it, only notes the stop and wakes the watching thread. A signal that comes before
// watch() (while the server is being built) is kept and acted on as soon as watch() is called;
// stop_requested() says so at once.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include <signal.h>

namespace velmora_qvx::sdk {

class StopSignals {
 public:
  // The thread that runs `on_stop` at the first stop signal. Its end (destruction) wakes and
  // joins that thread; end it before whatever `on_stop` uses.
  class Watch {
   public:
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    friend class StopSignals;
    Watch(StopSignals& signals, std::function<void()> on_stop);
    StopSignals& signals_;
    std::jthread thread_;
  };

  // Installs the handlers of SIGINT, SIGTERM and SIGHUP (one object per process at a time), and
  // ignores SIGPIPE from then on; throws std::system_error when the wake-up channel cannot be
  // made.
  StopSignals();
  // Puts the previous handlers back.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  [[nodiscard]] Watch watch(std::function<void()> on_stop);
  // True once a stop signal was acted on.
  bool interrupted() const { return interrupted_.load(); }
  // True from the moment a stop signal came (its handler sets it), before any watch acts on it:
  // what a program asks before each step of its start-up, so that a stop that came while the
  // server was being built keeps every later step from running.
  bool stop_requested() const;

 private:
  // True when a stop signal came, false when the watch ended first.
  bool wait();
  void finish();

  int stop_fd_ = -1;
  int finish_fd_ = -1;
  std::atomic<bool> interrupted_{false};
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  struct sigaction previous_hup_ {};
};

}  // namespace velmora_qvx::sdk
