// libFuzzer target over the YAML configuration readers: the device link's settings, the robot's
// kinematic configuration, the framework's configuration store and the simulated device table.
// Each reader turns any text into either its value or its own error type (never a yaml-cpp
// exception, a crash or a value outside its ranges).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "devices/device_table.hpp"
#include "velmora_core/config.hpp"
#include "velmora_qvx/sdk/kinematics/robot_config.hpp"
#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"

namespace vw = velmora_qvx::sdk::velmora_works;

namespace {

// An abort is what libFuzzer records as a crash, and unlike assert it also works in builds with
// NDEBUG.
void check(bool holds) {
  if (!holds) std::abort();
}

// Accepts values above 0 and up to 3600 s, so zero, negative values, NaN and infinity fail.
bool duration_ok(double s) { return std::isfinite(s) && s > 0.0 && s <= 3600.0; }

// Only invalid_argument counts as a proper refusal. Any other exception leaves the target and ends
// the run as a finding.
void device_link(const YAML::Node& section) {
  try {
    const auto s = vw::device_link_settings_from_yaml(section, "fuzz.yaml");
    check(duration_ok(s.discovery_timeout_s) && duration_ok(s.discovery_max_duration_s) &&
          duration_ok(s.socket_timeout_s) && duration_ok(s.request_timeout_s));
    check(s.discovery_port >= 1);
    check(s.max_endpoints >= 1 && s.max_queued_per_endpoint >= 1 && s.max_send_queue >= 1);
  } catch (const std::invalid_argument&) {
  }
}

void robot_config(const YAML::Node& section) {
  try {
    const auto c = velmora_qvx::sdk::merge_robot_config(section);
    for (const auto& [name, limits] : c.joint_limits) {
      // The size is checked first, because the tests after it index the first two entries. Equal
      // lower and upper limits are allowed.
      check(limits.size() >= 2 && std::isfinite(limits[0]) && std::isfinite(limits[1]) &&
            limits[0] <= limits[1]);
    }
    for (const auto& [name, limit] : c.velocity_limits) check(std::isfinite(limit) && limit >= 0);
  } catch (const std::invalid_argument&) {
  }
}

void device_table(const YAML::Node& devices) {
  try {
    for (const auto& d : velmora_devices::device_table_from_yaml(devices, "fuzz.yaml")) {
      // A reboot time of zero is accepted, while a maximum velocity must be above zero.
      check(!d.name.empty() && std::isfinite(d.position) && std::isfinite(d.max_velocity) &&
            d.max_velocity > 0.0 && std::isfinite(d.reboot_time) && d.reboot_time >= 0.0);
    }
  } catch (const std::invalid_argument&) {
  }
}

// Takes the raw text because the store does its own parsing. The lookups ask for different types
// by their defaults, and their results are dropped, since what matters is that each one returns or
// throws ConfigError.
void gl_config(const std::string& text) {
  try {
    velmora_core::GlConfig config;
    config.load_string(text);
    const auto p = config.parameters();
    (void)p.keys();
    (void)p.section("robot").keys();
    (void)p.get("robot.control_period", 0.0025);
    (void)p.get("robot.name", "QV1");
    (void)p.get("robot.state_estimator", false);
    (void)p.get("actuator.ip", std::vector<std::string>{});
    (void)p.contains("sensor_usb_imu.usb");
    (void)p.raw("device_link");
  } catch (const velmora_core::ConfigError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Runs before the parse below, so the store also sees text that is not valid YAML.
  gl_config(text);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return 0;
  }
  // The const reference selects the lookup of yaml-cpp that leaves the document unchanged. A
  // missing key then gives an undefined node, which the readers must also cope with.
  const YAML::Node& doc = root;
  // Each reader first gets the whole document, so that an input can reach it without the right
  // section name.
  device_link(doc);
  robot_config(doc);
  device_table(doc);
  // Looking up a key in a scalar would throw a yaml-cpp exception here, outside the readers.
  if (doc.IsMap()) {
    device_link(doc["device_link"]);
    robot_config(doc["robot_config"]);
    device_table(doc["devices"]);
  }
  return 0;
}
