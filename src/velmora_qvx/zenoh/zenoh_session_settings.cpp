#include "velmora_qvx/zenoh/zenoh_session_settings.hpp"

#include <nlohmann/json.hpp>

namespace velmora_qvx::zenoh {

std::vector<velmora_ffi::zenoh::ConfigEntry> ZenohSessionSettings::config() const {
  if (library_defaults) return {};
  // Endpoints go into the configuration as JSON text, so a quote in one cannot end the list.
  return {{"mode", R"("peer")"},
          {"scouting/multicast/enabled", "false"},
          {"scouting/gossip/enabled", "false"},
          {"listen/endpoints", nlohmann::json(listen).dump()},
          {"connect/endpoints", nlohmann::json(connect).dump()}};
}

ZenohSessionSettings read_session_settings(const velmora_core::ConfigNode& section,
                                           ZenohSessionSettings defaults) {
  defaults.library_defaults = section.get("library_defaults", defaults.library_defaults);
  defaults.listen = section.get("listen", defaults.listen);
  defaults.connect = section.get("connect", defaults.connect);
  return defaults;
}

}  // namespace velmora_qvx::zenoh
