#pragma once

// Drawing off the caller's thread. One exchange with the viewer's server takes milliseconds (a
// whole robot is tens of requests), far longer than a period of the robot server's loop, so the
// loop only hands over the configuration it wants shown and a thread of the viewer draws it.
//
// The thread draws the newest configuration it holds: configurations handed over while a
// drawing is under way replace one another, and only the last of them is drawn. The viewer
// therefore always catches up with the latest state, at the rate it can draw, and the caller
// never waits for it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <Eigen/Core>

namespace velmora_qvx::viewer {

struct DisplayCounts {
  std::uint64_t posted = 0;  // configurations handed over
  std::uint64_t drawn = 0;   // drawings made (the others were replaced before their turn)
  std::uint64_t failed = 0;  // drawings whose draw threw
};

class DisplayThread {
 public:
  using Draw = std::function<void(const Eigen::VectorXd&)>;

  // `draw` runs on the thread, one call at a time. An error it throws is logged (a text once
  // until a drawing succeeds again, so a viewer that went away does not flood the log) and the
  // thread goes on with the next configuration.
  explicit DisplayThread(Draw draw);
  // Ends the thread: a drawing under way finishes, nothing more is drawn.
  ~DisplayThread();
  DisplayThread(const DisplayThread&) = delete;
  DisplayThread& operator=(const DisplayThread&) = delete;

  // Hands over the configuration to show and returns at once. Called every tick: no
  // allocation once configurations keep one size, and no waiting beyond a copy made under a
  // lock that the thread holds only to take the configuration.
  void post(const Eigen::VectorXd& q);

  // Waits until everything posted before the call is drawn, or replaced by a later
  // configuration that is drawn (whether the drawing succeeded or failed).
  void flush();

  using Counts = DisplayCounts;
  Counts counts() const;

 private:
  void run(const std::stop_token& stop);

  Draw draw_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable done_;
  Eigen::VectorXd pending_;  // the newest configuration not yet taken by the thread
  Eigen::VectorXd drawing_;  // the thread's own: swapped with pending_, never reallocated
  bool has_pending_ = false;
  std::uint64_t taken_ = 0;    // posts covered by the drawings begun
  std::uint64_t settled_ = 0;  // posts covered by the drawings finished
  Counts counts_;
  std::string last_error_;
  std::jthread thread_;  // last: started once everything it uses exists, stopped first
};

}  // namespace velmora_qvx::viewer
