#include "velmora_qvx/zenoh/zenoh_session_settings.hpp"

#include <nlohmann/json.hpp>

namespace velmora_qvx::zenoh {

std::vector<velmora_ffi::zenoh::ConfigEntry> ZenohSessionSettings::config() const {
  if (library_defaults) return {};
  // A peer given no listen endpoint would listen on a port of every interface; one that only
  // dials takes a port of loopback instead, and still dials its peers in the background until
  // they are there.
  const std::vector<std::string> listening =
      listen.empty() ? std::vector<std::string>{std::string(kDialingPeerListen)} : listen;
  // Endpoints go into the configuration as JSON text, so a quote in one cannot end the list.
  return {{"mode", R"("peer")"},
          {"scouting/multicast/enabled", "false"},
          {"scouting/gossip/enabled", "false"},
          {"listen/endpoints", nlohmann::json(listening).dump()},
          {"connect/endpoints", nlohmann::json(connect).dump()}};
}

void ZenohSessionSettings::check_listen_endpoints() const {
  if (library_defaults) return;
  for (const auto& endpoint : listen) velmora_ffi::zenoh::check_listen_endpoint(endpoint);
}

velmora_ffi::zenoh::Session ZenohSessionSettings::open() const {
  check_listen_endpoints();
  return velmora_ffi::zenoh::Session::open(config());
}

ZenohSessionSettings read_session_settings(const velmora_core::ConfigNode& section,
                                           ZenohSessionSettings defaults) {
  defaults.library_defaults = section.get("library_defaults", defaults.library_defaults);
  defaults.listen = section.get("listen", defaults.listen);
  defaults.connect = section.get("connect", defaults.connect);
  return defaults;
}

}  // namespace velmora_qvx::zenoh
