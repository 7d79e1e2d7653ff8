// Reading the device link's settings from a configuration's `device_link` section:
//
//   device_link:
//     bind_ip: 0.0.0.0
//     broadcast_ip: 192.168.137.255
//     discovery_port: 2334
//     discovery_timeout: 1.0
//     discovery_max_duration: 10.0
//     socket_timeout: 0.002
//     request_timeout: 0.1
//     address_map:
//       - {robot: 192.168.137.0/24, wire: 127.0.0.0/24}
//
// Absent keys keep the robot's defaults.
#pragma once

#include <yaml-cpp/yaml.h>

#include "velmora_qvx/sdk/velmora_works/settings.hpp"

namespace velmora_qvx::sdk::velmora_works {

// `section` is the `device_link` node (an absent node gives the defaults). Throws
// std::invalid_argument naming the offending key.
DeviceLinkSettings device_link_settings_from_yaml(const YAML::Node& section);

// Just the address map from a list of {robot, wire} entries.
AddressMap address_map_from_yaml(const YAML::Node& list);

}  // namespace velmora_qvx::sdk::velmora_works
