#include "velmora_qvx/sdk/velmora_works/settings.hpp"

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
