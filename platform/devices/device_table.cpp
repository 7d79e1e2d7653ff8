#include "devices/device_table.hpp"

#include <set>
#include <stdexcept>

namespace velmora_devices {
namespace {

template <class T>
void read(const YAML::Node& entry, const char* key, T& target, const std::string& where) {
  const YAML::Node node = entry[key];
  if (!node) return;
  try {
    target = node.as<T>();
  } catch (const YAML::Exception& e) {
    throw std::invalid_argument(where + "." + key + ": " + e.msg);
  }
}

}  // namespace

std::vector<DeviceProfile> device_table_from_yaml(const YAML::Node& devices) {
  if (!devices || !devices.IsSequence()) {
    throw std::invalid_argument("devices must be a list of {name, ip, type, ...}");
  }
  std::vector<DeviceProfile> table;
  std::set<std::string> names, ips;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const YAML::Node entry = devices[i];
    const std::string where = "devices[" + std::to_string(i) + "]";
    if (!entry.IsMap() || !entry["name"] || !entry["ip"]) {
      throw std::invalid_argument(where + " needs a name and an ip");
    }
    DeviceProfile profile;
    read(entry, "name", profile.name, where);
    read(entry, "ip", profile.ip, where);
    read(entry, "type", profile.type, where);
    read(entry, "status", profile.status, where);
    read(entry, "position", profile.position, where);
    read(entry, "max_velocity", profile.max_velocity, where);
    read(entry, "reboot_time", profile.reboot_time, where);
    read(entry, "error_code", profile.error_code, where);
    if (!(profile.max_velocity > 0.0))
      throw std::invalid_argument(where + ".max_velocity must be positive");
    if (!names.insert(profile.name).second)
      throw std::invalid_argument(where + ": name " + profile.name + " twice");
    if (!ips.insert(profile.ip).second)
      throw std::invalid_argument(where + ": ip " + profile.ip + " twice");
    table.push_back(std::move(profile));
  }
  return table;
}

}  // namespace velmora_devices
