#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "velmora_qvx/sdk/core/loop_manager.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace velmora_qvx::sdk {

// Base of a worker thread that runs one piece of business logic at a target frequency until
// it is told to stop: on_startup() before the first pass, handle() once per period on
// absolute deadlines, on_shutdown() after the last. A derived task supplies the three hooks.
//
// A stop() made at any time, even before start(), is honoured: no further pass begins, and
// the loop does not sleep out the period first. on_shutdown() always runs, also after a hook
// threw; the first error is logged and kept in error(), and ends only this task's thread.
//
// The thread calls the derived hooks, so a derived class must stop() and join() before its
// own members go away (its destructor is the place); the base destructor does the same as a
// last resort.
class ThreadedTask {
 public:
  ThreadedTask(std::string name, double target_frequency, bool daemon = false,
               std::shared_ptr<SteadyClock> clock = monotonic_clock());
  virtual ~ThreadedTask();

  ThreadedTask(const ThreadedTask&) = delete;
  ThreadedTask& operator=(const ThreadedTask&) = delete;

  // Launches the thread, which runs run(); std::logic_error when started before.
  void start();
  // Waits for the thread to end; returns at once when it was never started.
  void join();
  // Requests the stop and returns at once; any thread, any number of times.
  void stop() { stop_source_.request_stop(); }
  bool stopped() const { return stop_source_.stop_requested(); }
  // True from the beginning of run() until its loop has ended.
  bool running() const { return running_.load(); }

  const std::string& name() const { return name_; }
  // Recorded for callers that ask; a C++ thread is always joined by its owner.
  bool daemon() const { return daemon_; }
  // The error that ended the loop (or came from on_shutdown), if any; read after join().
  std::exception_ptr error() const;

  // Paces the passes and keeps their statistics; named after the task.
  LoopManager loop;

 protected:
  // Set up everything the task needs; runs in the task's thread before the first pass.
  virtual void on_startup() = 0;
  // One pass of the business logic; must not block long, since a stop is seen between
  // passes.
  virtual void handle() = 0;
  // Clean up before the thread ends; runs in the task's thread after the loop.
  virtual void on_shutdown() = 0;

  // The thread body.
  void run();

 private:
  void record(std::exception_ptr e);

  std::string name_;
  bool daemon_;
  std::shared_ptr<SteadyClock> clock_;
  std::chrono::nanoseconds period_;
  std::stop_source stop_source_;
  std::atomic<bool> running_{false};
  std::jthread thread_;
  bool started_ = false;
  mutable std::mutex error_mutex_;
  std::exception_ptr error_;
};

}  // namespace velmora_qvx::sdk
