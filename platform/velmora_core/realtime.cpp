/*
 * Asks the system for SCHED_FIFO on the calling thread and, if wished, for locked process memory.
 * The two requests are independent: a refusal of either is gathered in result.message and logged
 * as one warning, and the caller goes on. A priority out of range throws before anything has been
 * changed.
 */
#include "velmora_core/realtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "velmora_core/logger.hpp"

namespace velmora_core {

RealtimeResult apply_realtime(const RealtimeSettings& settings, std::string_view who) {
  RealtimeResult result;
  // A disabled request returns before the priority check, so its priority may be anything.
  if (!settings.enabled) return result;
  if (settings.priority < 1 || settings.priority > 99) {
    throw std::invalid_argument(
        fmt::format("real-time priority must be 1 to 99, got {}", settings.priority));
  }
  sched_param param{};
  param.sched_priority = settings.priority;
  // pthread functions return the error code instead of setting errno.
  const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (err == 0) {
    result.fifo = true;
  } else {
    result.message = fmt::format("{}: SCHED_FIFO priority {} refused ({}); normal scheduling", who,
                                 settings.priority, std::strerror(err));
  }
  if (settings.lock_memory) {
    if (::mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
      result.memory_locked = true;
    } else {
      // Saved at once, since building the text below may change errno.
      const int e = errno;
      if (!result.message.empty()) result.message += "; ";
      result.message += fmt::format("{}: memory lock refused ({})", who, std::strerror(e));
    }
  }
  if (!result.message.empty()) {
    Logger::instance().print_warning(result.message);
  } else {
    Logger::instance().print_info(fmt::format("{}: SCHED_FIFO priority {}{}", who,
                                              settings.priority,
                                              result.memory_locked ? ", memory locked" : ""));
  }
  return result;
}

}  // namespace velmora_core
