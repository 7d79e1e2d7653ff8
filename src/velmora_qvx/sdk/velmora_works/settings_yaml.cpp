/*
 * Turns YAML into device link settings, starting from the defaults and overwriting what the
 * section gives. A file is loaded whole, its section picked out, and each field read with its
 * range; the address map follows, and the bind address is settled last because it depends on the
 * map. Failures surface as std::invalid_argument, with the path or source put in front where one
 * is known.
 */
#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "velmora_qvx/sdk/velmora_works/address_map.hpp"
#include "velmora_qvx/sdk/velmora_works/yaml_fields.hpp"

namespace velmora_qvx::sdk::velmora_works {
namespace {

// Longest duration a setting may hold: far beyond any sensible time-out, and far inside what
// std::chrono's nanosecond clocks can add to "now" without overflowing.
constexpr double kMaxDurationS = 3600.0;
constexpr long long kMaxBound = 1LL << 24;
// Open at zero, so a duration of 0 is refused while 3600 itself is accepted.
constexpr YamlFields::Range kDuration = YamlFields::Range::open_closed(0.0, kMaxDurationS);

}  // namespace

AddressMap address_map_from_yaml(const YAML::Node& list) {
  AddressMap map;
  // No list gives a map without rules, which is no error.
  if (!list || list.IsNull()) return map;
  if (!list.IsSequence()) {
    throw std::invalid_argument("device_link.address_map must be a list of {robot, wire}");
  }
  for (const YAML::Node& entry : list) {
    // Two entries with both names present leave no room for a third, so a misspelt or extra key is
    // refused along with a missing one.
    if (!entry.IsMap() || entry.size() != 2 || !entry["robot"] || !entry["wire"] ||
        !entry["robot"].IsScalar() || !entry["wire"].IsScalar()) {
      throw std::invalid_argument(
          "device_link.address_map entries need exactly \"robot\" and \"wire\"");
    }
    map.add(entry["robot"].Scalar(), entry["wire"].Scalar());
  }
  return map;
}

DeviceLinkSettings device_link_settings_from_yaml(const YAML::Node& section,
                                                  const std::string& source) {
  DeviceLinkSettings s;
  if (!section || section.IsNull()) return s;
  const std::string prefix = source.empty() ? "" : source + ": ";
  if (!section.IsMap()) throw std::invalid_argument(prefix + "device_link must be a mapping");
  YamlFields f(section, prefix + "device_link");
  // Remembered until the end: whether loopback may replace the default can be judged only once
  // broadcast_ip and the address map are known, and an address given explicitly must win, even one
  // equal to the default.
  const bool bind_given = f.ipv4("bind_ip", s.bind_ip);
  f.ipv4("broadcast_ip", s.broadcast_ip);
  f.integer("discovery_port", s.discovery_port, 1, 65535);
  f.number("discovery_timeout", s.discovery_timeout_s, kDuration);
  f.number("discovery_max_duration", s.discovery_max_duration_s, kDuration);
  f.number("socket_timeout", s.socket_timeout_s, kDuration);
  f.number("request_timeout", s.request_timeout_s, kDuration);
  f.integer("max_queued_per_endpoint", s.max_queued_per_endpoint, 1, kMaxBound);
  f.integer("max_endpoints", s.max_endpoints, 1, kMaxBound);
  f.integer("max_send_queue", s.max_send_queue, 1, kMaxBound);
  // Asked for before the unknown-key check, like every other key, so that the check counts it as
  // known.
  const YAML::Node map = f.node("address_map");
  f.refuse_unknown_keys();
  // address_map_from_yaml knows nothing of the source, so its errors get the prefix here.
  try {
    s.address_map = address_map_from_yaml(map);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(prefix + e.what());
  }
  // A link whose every device is on loopback has no reason to be reachable from the network.
  if (!bind_given && sends_every_device_to_loopback(s)) s.bind_ip = "127.0.0.1";
  return s;
}

YAML::Node load_yaml_file(const std::filesystem::path& path) {
  const auto failure = [&](const std::string& what) {
    return std::invalid_argument(path.string() + ": " + what);
  };
  // With an error code the test does not throw; a path that cannot be examined counts as no
  // directory and fails at the open below, with the path in the message.
  std::error_code ec;
  // Opening a directory for reading can succeed on Linux and fail only at the first read, so it is
  // told apart beforehand.
  if (std::filesystem::is_directory(path, ec)) throw failure("is a directory");
  // Cleared so that a value left by an earlier call is not reported as the reason this open
  // failed.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw failure(errno != 0 ? std::strerror(errno) : "cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw failure("cannot be read");
  try {
    return YAML::Load(text.str());
  } catch (const YAML::Exception& e) {
    throw failure(e.what());
  }
}

DeviceLinkSettings device_link_settings_from_file(const std::filesystem::path& path) {
  const YAML::Node root = load_yaml_file(path);
  // An empty file loads as a null node and is refused here too, instead of giving the defaults.
  if (!root.IsMap()) {
    throw std::invalid_argument(path.string() + ": the top level must be a mapping of sections");
  }
  const YAML::Node section = root["device_link"];
  // Only an absent key is refused; "device_link:" with nothing after it is a null node and gives
  // the defaults.
  if (!section) throw std::invalid_argument(path.string() + ": no device_link section");
  return device_link_settings_from_yaml(section, path.string());
}

}  // namespace velmora_qvx::sdk::velmora_works
