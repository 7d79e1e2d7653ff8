#include "velmora_qvx/sdk/velmora_works/configuration_file.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"
#include "velmora_qvx/sdk/velmora_works/yaml_fields.hpp"

namespace velmora_qvx::sdk::velmora_works {
namespace {

// Each checker reads every key of its section through `f`; the caller then refuses the keys it
// did not ask for.
void check_robot(YamlFields& f) {
  std::string text;
  double number = 0.0;
  bool flag = false;
  int priority = 0;
  for (const char* key : {"name", "mechanism", "walking_configuration"}) f.text(key, text);
  YamlFields::Range positive;
  positive.above = 0.0;
  for (const char* key : {"control_period", "communication_period", "algorithm_period"}) {
    f.number(key, number, positive);
  }
  for (const char* key : {"state_estimator", "realtime", "realtime_lock_memory"}) {
    f.boolean(key, flag);
  }
  f.integer("realtime_priority", priority, std::numeric_limits<int>::min(),
            std::numeric_limits<int>::max());
}

void check_sensor_usb_imu(YamlFields& f) {
  std::vector<std::string> usb;
  bool simulated = false;
  f.texts("usb", usb);
  f.boolean("simulated", simulated);
}

void check_sensor_abs_encoder(YamlFields& f) {
  std::string path;
  std::vector<std::optional<std::string>> ips;
  f.text("data_path", path);
  f.optional_texts("ip", ips);
}

void check_actuator(YamlFields& f) {
  std::vector<std::string> ips;
  std::vector<std::optional<std::string>> types;
  std::vector<std::optional<std::string>> enable;
  f.texts("ip", ips);
  f.optional_texts("type", types);
  // Each reader decides what an entry other than true or false means (the QV1 encoders: only a
  // literal false leaves one out; the QV2 set-home: only a literal true selects an actuator).
  f.values("comm_enable", enable);
}

void check_robot_server(YamlFields& f) {
  std::vector<std::string> listen;
  f.texts("listen", listen);
}

void check_upper_impedance_controller(YamlFields& f) {
  std::vector<double> values;
  for (const char* key : {"k", "b", "m", "max_effort", "head_kp", "head_kd", "left_wrist_kp",
                          "left_wrist_kd", "right_wrist_kp", "right_wrist_kd"}) {
    f.numbers(key, values);
  }
}

void check_zenoh_client(YamlFields& f) {
  std::string ip;
  int port = 0;
  f.text("server_ip", ip);
  f.integer("server_port", port, 1, 65535);
  if (auto session = f.section("session")) {
    bool library_defaults = false;
    std::vector<std::string> endpoints;
    session->boolean("library_defaults", library_defaults);
    session->texts("listen", endpoints);
    session->texts("connect", endpoints);
    session->refuse_unknown_keys();
  }
}

void check_varden_control(YamlFields& f) {
  std::string ip;
  int port = 0;
  f.text("server_ip", ip);
  f.integer("command_port", port, 1, 65535);
  f.integer("state_port", port, 1, 65535);
}

void check_peripheral_joystick(YamlFields& f) {
  std::string device;
  f.text("device", device);
}

// How a section is checked here.
enum class Shape {
  FIELDS,       // a mapping of settings: `check` reads every key
  DEVICE_LINK,  // the device link's own reader (settings_yaml.hpp)
  MAPPING,      // a mapping checked by its own reader where a program reads it
  LIST,         // a list checked by its own reader where a program reads it
};

struct Section {
  std::string_view name;
  Shape shape;
  void (*check)(YamlFields&) = nullptr;
};

// In the order the error message lists them.
constexpr Section kSections[] = {
    {"robot", Shape::FIELDS, check_robot},
    {"device_link", Shape::DEVICE_LINK},
    {"sensor_usb_imu", Shape::FIELDS, check_sensor_usb_imu},
    {"sensor_abs_encoder", Shape::FIELDS, check_sensor_abs_encoder},
    {"actuator", Shape::FIELDS, check_actuator},
    {"robot_server", Shape::FIELDS, check_robot_server},
    {"robot_config", Shape::MAPPING},
    {"upper_impedance_controller", Shape::FIELDS, check_upper_impedance_controller},
    {"zenoh_client", Shape::FIELDS, check_zenoh_client},
    {"varden_control", Shape::FIELDS, check_varden_control},
    {"peripheral_joystick", Shape::FIELDS, check_peripheral_joystick},
    {"devices", Shape::LIST},
};

}  // namespace

void check_configuration(const YAML::Node& root, const std::string& source) {
  const std::string prefix = source.empty() ? "" : source + ": ";
  if (!root || root.IsNull()) return;
  if (!root.IsMap()) {
    throw std::invalid_argument(prefix + "the top level must be a mapping of sections");
  }
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) {
      throw std::invalid_argument(prefix + "a section name is not a text");
    }
    const std::string name = entry.first.Scalar();
    const Section* section = nullptr;
    for (const auto& s : kSections) {
      if (s.name == name) section = &s;
    }
    if (section == nullptr) {
      std::string known;
      for (const auto& s : kSections) known += (known.empty() ? "" : ", ") + std::string(s.name);
      throw std::invalid_argument(prefix + "unknown section \"" + base::log_text(name, 80) +
                                  "\" (known: " + known + ")");
    }
    const YAML::Node& node = entry.second;
    if (node.IsNull()) continue;
    switch (section->shape) {
      case Shape::FIELDS: {
        YamlFields fields(node, prefix + name);
        section->check(fields);
        fields.refuse_unknown_keys();
        break;
      }
      case Shape::DEVICE_LINK:
        (void)device_link_settings_from_yaml(node, source);
        break;
      case Shape::MAPPING:
        if (!node.IsMap()) throw std::invalid_argument(prefix + name + " must be a mapping");
        break;
      case Shape::LIST:
        if (!node.IsSequence()) throw std::invalid_argument(prefix + name + " must be a list");
        break;
    }
  }
}

}  // namespace velmora_qvx::sdk::velmora_works
