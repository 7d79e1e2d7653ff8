#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"

#include <stdexcept>
#include <string>

namespace velmora_qvx::sdk::velmora_works {
namespace {

template <class T>
void read(const YAML::Node& section, const char* key, T& target) {
  const YAML::Node node = section[key];
  if (!node) return;
  try {
    target = node.as<T>();
  } catch (const YAML::Exception& e) {
    throw std::invalid_argument(std::string("device_link.") + key + ": " + e.msg);
  }
}

void read_positive(const YAML::Node& section, const char* key, double& target) {
  read(section, key, target);
  if (!(target > 0.0)) {
    throw std::invalid_argument(std::string("device_link.") + key + " must be positive");
  }
}

}  // namespace

AddressMap address_map_from_yaml(const YAML::Node& list) {
  AddressMap map;
  if (!list) return map;
  if (!list.IsSequence()) {
    throw std::invalid_argument("device_link.address_map must be a list of {robot, wire}");
  }
  for (const YAML::Node& entry : list) {
    if (!entry.IsMap() || !entry["robot"] || !entry["wire"]) {
      throw std::invalid_argument("device_link.address_map entries need \"robot\" and \"wire\"");
    }
    map.add(entry["robot"].as<std::string>(), entry["wire"].as<std::string>());
  }
  return map;
}

DeviceLinkSettings device_link_settings_from_yaml(const YAML::Node& section) {
  DeviceLinkSettings s;
  if (!section || section.IsNull()) return s;
  if (!section.IsMap()) throw std::invalid_argument("device_link must be a mapping");
  read(section, "bind_ip", s.bind_ip);
  read(section, "broadcast_ip", s.broadcast_ip);
  read(section, "discovery_port", s.discovery_port);
  read_positive(section, "discovery_timeout", s.discovery_timeout_s);
  read_positive(section, "discovery_max_duration", s.discovery_max_duration_s);
  read_positive(section, "socket_timeout", s.socket_timeout_s);
  read_positive(section, "request_timeout", s.request_timeout_s);
  read(section, "max_queued_per_endpoint", s.max_queued_per_endpoint);
  read(section, "max_endpoints", s.max_endpoints);
  read(section, "max_send_queue", s.max_send_queue);
  s.address_map = address_map_from_yaml(section["address_map"]);
  return s;
}

}  // namespace velmora_qvx::sdk::velmora_works
