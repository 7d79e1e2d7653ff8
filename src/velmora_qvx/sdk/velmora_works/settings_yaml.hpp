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
//     max_queued_per_endpoint: 1024
//     max_endpoints: 4096
//     max_send_queue: 65536
//     address_map:
//       - {robot: 192.168.137.0/24, wire: 127.0.0.0/24}
//
// Absent keys keep the robot's defaults, but for `bind_ip`: when the address map sends every
// device (and the discovery broadcast) to loopback, the link binds to 127.0.0.1. Every key present
// is checked: a key that is not one of the above, a value of the wrong kind or a number outside its
// range (durations finite and in (0, 3600] s, ports 1-65535, bounds 1 to 2^24) is an error naming
// the key, so a misspelt setting never runs silently with the default.
#pragma once

#include <filesystem>
#include <string>

#include <yaml-cpp/yaml.h>

#include "velmora_qvx/sdk/velmora_works/settings.hpp"

namespace velmora_qvx::sdk::velmora_works {

// `section` is the `device_link` node (an absent or null node gives the defaults). Throws
// std::invalid_argument naming the offending key, prefixed with "`source`: " when a source (the
// file the section came from) is given.
DeviceLinkSettings device_link_settings_from_yaml(const YAML::Node& section,
                                                  const std::string& source = "");

// Just the address map from a list of {robot, wire} entries.
AddressMap address_map_from_yaml(const YAML::Node& list);

// Reads a whole YAML file. Every failure (missing, unreadable, a directory, bad YAML, nesting
// too deep) throws std::invalid_argument whose text begins with the path.
YAML::Node load_yaml_file(const std::filesystem::path& path);

// The `device_link` section of a configuration file: the file's top level must be a mapping
// that holds the section (so a misspelt section name is an error, not the robot's defaults).
DeviceLinkSettings device_link_settings_from_file(const std::filesystem::path& path);

}  // namespace velmora_qvx::sdk::velmora_works
