/*
 * Holds one process-wide settings object behind a mutex, copied out and replaced whole, so a
 * reader never gets a half-written one and copies already taken keep their old values.
 */
#include "velmora_qvx/sdk/velmora_works/settings.hpp"

#include <algorithm>
#include <mutex>

namespace velmora_qvx::sdk::velmora_works {
namespace {

struct DefaultSettings {
  std::mutex mutex;
  DeviceLinkSettings settings;
};

DefaultSettings& defaults() {
  static DefaultSettings instance;
  return instance;
}

}  // namespace

bool sends_every_device_to_loopback(const DeviceLinkSettings& settings) {
  const auto& rules = settings.address_map.rules();
  // all_of is true for an empty list, so a map without rules has to be ruled out first.
  return !rules.empty() && std::all_of(rules.begin(), rules.end(), [](const AddressMap::Rule& r) {
    return (r.wire_network >> 24) == 127;
  }) && is_loopback_ipv4(settings.address_map.to_wire(settings.broadcast_ip));
}

DeviceLinkSettings default_device_link_settings() {
  auto& d = defaults();
  std::lock_guard lock(d.mutex);
  return d.settings;
}

void set_default_device_link_settings(DeviceLinkSettings settings) {
  auto& d = defaults();
  std::lock_guard lock(d.mutex);
  d.settings = std::move(settings);
}

}  // namespace velmora_qvx::sdk::velmora_works
