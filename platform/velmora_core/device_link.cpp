/*
 * Resolves addresses lazily under a lock; each device lives on the heap, so returned references
 * survive map growth.
 */
#include "velmora_core/device_link.hpp"

namespace velmora_core {

const LinkDevice& DeviceLink::device(const std::string& ip) {
  std::lock_guard lock(devices_mutex_);
  auto& d = devices_[ip];
  if (!d) d = std::make_unique<LinkDevice>(ip);
  return *d;
}

}  // namespace velmora_core
