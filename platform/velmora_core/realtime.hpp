// Real-time scheduling for the threads that run the control loop: SCHED_FIFO at a priority,
// and the process's memory locked so that a page fault never stalls a tick. Off by default.
// A system that refuses (no privilege, no real-time budget) is logged once in plain words and
// the thread runs on with normal scheduling: asking is never a failure.
#pragma once

#include <string>
#include <string_view>

namespace velmora_core {

struct RealtimeSettings {
  bool enabled = false;
  // SCHED_FIFO priority, 1 (lowest) to 99.
  int priority = 80;
  // mlockall(MCL_CURRENT | MCL_FUTURE) as well.
  bool lock_memory = true;
};

// What was granted. `message` says what was refused and why (empty when nothing was).
struct RealtimeResult {
  bool fifo = false;
  bool memory_locked = false;
  std::string message;
};

// Applies `settings` to the calling thread (and locks the process's memory); `who` names the
// thread in the log line. Does nothing when not enabled. Throws std::invalid_argument for a
// priority outside 1..99.
RealtimeResult apply_realtime(const RealtimeSettings& settings, std::string_view who);

}  // namespace velmora_core
