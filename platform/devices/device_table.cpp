/*
 * Turns the YAML device list into checked profiles, one entry at a time, and throws at the first
 * entry that breaks a rule. Each entry is read over a default DeviceProfile, then compared with
 * the earlier entries for a repeated name or address before it joins the table.
 */
#include "devices/device_table.hpp"

#include <limits>
#include <set>
#include <stdexcept>

#include "velmora_qvx/sdk/velmora_works/common.hpp"
#include "velmora_qvx/sdk/velmora_works/yaml_fields.hpp"

namespace velmora_devices {

namespace vw = velmora_qvx::sdk::velmora_works;

std::vector<DeviceProfile> device_table_from_yaml(const YAML::Node& devices,
                                                  const std::string& source) {
  // Error texts build on this, for example "table.yaml: devices[2]" for the third entry.
  const std::string prefix = source.empty() ? "" : source + ": ";
  if (!devices || !devices.IsSequence()) {
    throw std::invalid_argument(prefix + "devices must be a list of {name, ip, type, ...}");
  }
  std::vector<DeviceProfile> table;
  // Names and addresses seen so far. They are compared as text, exactly as read.
  std::set<std::string> names, ips;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::string where = prefix + "devices[" + std::to_string(i) + "]";
    vw::YamlFields f(devices[i], where);
    DeviceProfile profile;
    if (!f.text("name", profile.name) || profile.name.empty()) f.fail("name", "is required");
    if (!f.ipv4("ip", profile.ip)) f.fail("ip", "is required");
    if (f.text("type", profile.type)) {
      // The conversion is used only for its exception; the profile keeps the type as it was
      // written.
      try {
        (void)vw::VelmoraServerType::from_str(profile.type);
      } catch (const std::exception&) {
        f.fail("type",
               "\"" + profile.type + "\" is no device kind (actuator, abs_encoder, ctrl_box)");
      }
    }
    f.text("status", profile.status);
    f.number("position", profile.position, vw::YamlFields::Range::closed(-1e6, 1e6));
    f.number("max_velocity", profile.max_velocity, vw::YamlFields::Range::open_closed(0.0, 1e6));
    f.number("torque_constant", profile.torque_constant,
             vw::YamlFields::Range::open_closed(0.0, 1e6));
    f.number("torque_per_ampere", profile.torque_per_ampere,
             vw::YamlFields::Range::open_closed(0.0, 1e6));
    f.number("max_torque", profile.max_torque, vw::YamlFields::Range::open_closed(0.0, 1e6));
    f.number("inertia", profile.inertia, vw::YamlFields::Range::open_closed(0.0, 1e6));
    f.number("damping", profile.damping, vw::YamlFields::Range::closed(0.0, 1e6));
    f.number("min_position", profile.min_position, vw::YamlFields::Range::closed(-1e6, 1e6));
    f.number("max_position", profile.max_position, vw::YamlFields::Range::closed(-1e6, 1e6));
    // Checked after both are read, since either may still be its infinite default. Equal stops are
    // refused too: 1.0 and 1.0 fail, while a lone minimum of 1.0 passes.
    if (!(profile.min_position < profile.max_position)) {
      f.fail("max_position", "must be above min_position");
    }
    f.number("reboot_time", profile.reboot_time, vw::YamlFields::Range::closed(0.0, 3600.0));
    f.integer("error_code", profile.error_code, std::numeric_limits<int>::min(),
              std::numeric_limits<int>::max());
    f.refuse_unknown_keys();
    // insert() reports false for a value already present. A unique name matters because the
    // simulator looks devices up by it and would only find the first.
    if (!names.insert(profile.name).second)
      throw std::invalid_argument(where + ": name " + profile.name + " twice");
    if (!ips.insert(profile.ip).second)
      throw std::invalid_argument(where + ": ip " + profile.ip + " twice");
    table.push_back(std::move(profile));
  }
  return table;
}

}  // namespace velmora_devices
