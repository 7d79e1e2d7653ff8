/*
 * Turns a parsed YAML mapping into a RobotConfig, checking keys and values strictly. The merge
 * walks the entries of the section and hands each value to a converter together with its key path,
 * so that an error can say where it arose. Keys that are absent keep the defaults of the structs.
 * Converters report trouble as SchemaError, which the public entry point wraps in
 * std::invalid_argument; loading from a file reads the YAML first and then takes the same route.
 * No state is kept between calls.
 */
#include "velmora_qvx/sdk/kinematics/robot_config.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>

#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"

namespace velmora_qvx::sdk {
namespace {

// What went wrong in the section, with the path of the offending key.
class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An empty path stands for the top level, so "name" stays "name" there, while "self_collision" and
// "enable" give "self_collision.enable".
std::string join_path(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

void require_map(const YAML::Node& node, const std::string& path, const char* record) {
  if (!node.IsMap()) {
    throw SchemaError((path.empty() ? std::string("the section") : "'" + path + "'") +
                      " must be a mapping of " + record + " fields");
  }
}

// A key with nothing after it is a null node, not a scalar, and is refused by the first check. The
// yaml-cpp conversion error is replaced because it does not name the key.
template <class T>
T scalar(const YAML::Node& node, const std::string& path, const char* type) {
  if (!node.IsScalar()) {
    throw SchemaError("'" + path + "' must be " + type);
  }
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    throw SchemaError("Value '" + node.Scalar() + "' of '" + path + "' is not " + type);
  }
}

// Any scalar passes, since the conversion takes its text as written: an unquoted 12 becomes "12".
std::string text(const YAML::Node& node, const std::string& path) {
  return scalar<std::string>(node, path, "a text");
}
double number(const YAML::Node& node, const std::string& path) {
  return scalar<double>(node, path, "a number");
}
bool boolean(const YAML::Node& node, const std::string& path) {
  return scalar<bool>(node, path, "a boolean");
}

// A limit is a finite number: NaN or infinity would pass every comparison of a clamp or of the
// IK's bounds the wrong way.
double finite(const YAML::Node& node, const std::string& path) {
  const double value = number(node, path);
  // YAML's .inf and .nan convert to double without an error, so the conversion alone would let
  // them through.
  if (!std::isfinite(value)) {
    throw SchemaError("Value '" + node.Scalar() + "' of '" + path + "' is not a finite number");
  }
  return value;
}

// The element type follows from what `item` returns: `number` gives a vector of doubles,
// `merge_frame` one of FrameConfig. Each element gets its index in the path, as in
// "joint_names[2]".
template <class F>
auto list(const YAML::Node& node, const std::string& path, F&& item) {
  if (!node.IsSequence()) {
    throw SchemaError("'" + path + "' must be a list");
  }
  std::vector<decltype(item(node, path))> out;
  for (std::size_t i = 0; i < node.size(); ++i) {
    out.push_back(item(node[i], path + "[" + std::to_string(i) + "]"));
  }
  return out;
}

// A mandatory text that the section may leave out, or mark as missing with "???".
void mandatory_text(Mandatory<std::string>& field, const YAML::Node& node,
                    const std::string& path) {
  const std::string value = text(node, path);
  if (value != "???") {
    field = value;
  }
}

[[noreturn]] void unknown_key(const std::string& key, const std::string& path, const char* record) {
  throw SchemaError("Key '" + key + "' is not a field of " + record + " (at '" +
                    join_path(path, key) + "')");
}

// A frame without a name or parent is accepted here; the gap shows when the field's value() is
// read.
FrameConfig merge_frame(const YAML::Node& node, const std::string& path) {
  require_map(node, path, "FrameConfig");
  FrameConfig frame;
  for (const auto& entry : node) {
    const std::string key = entry.first.as<std::string>();
    const std::string at = join_path(path, key);
    if (key == "name") {
      mandatory_text(frame.name, entry.second, at);
    } else if (key == "parent") {
      mandatory_text(frame.parent, entry.second, at);
    } else if (key == "rotation") {
      // The list replaces the default as a whole and its length is not checked here, so a reader
      // must check the size before indexing.
      frame.rotation = list(entry.second, at, number);
    } else if (key == "translation") {
      frame.translation = list(entry.second, at, number);
    } else {
      unknown_key(key, path, "FrameConfig");
    }
  }
  return frame;
}

SelfCollisionConfig merge_self_collision(const YAML::Node& node, const std::string& path) {
  require_map(node, path, "SelfCollisionConfig");
  SelfCollisionConfig config;
  for (const auto& entry : node) {
    const std::string key = entry.first.as<std::string>();
    const std::string at = join_path(path, key);
    if (key == "enable") {
      config.enable = boolean(entry.second, at);
    } else if (key == "min_distance") {
      config.min_distance = number(entry.second, at);
    } else if (key == "enabled_links") {
      config.enabled_links = list(entry.second, at, text);
    } else {
      unknown_key(key, path, "SelfCollisionConfig");
    }
  }
  return config;
}

// Lower and upper position limit (values after the second are not used), lower <= upper.
std::vector<double> position_limits(const YAML::Node& node, const std::string& path) {
  const std::vector<double> limits = list(node, path, finite);
  if (limits.size() < 2) {
    throw SchemaError("'" + path + "' needs a lower and an upper limit");
  }
  // Equal limits pass, so [0.5, 0.5] holds a joint at 0.5, while [1.0, 0.5] is refused.
  if (limits[0] > limits[1]) {
    throw SchemaError("'" + path + "' has its lower limit above its upper limit");
  }
  return limits;
}

double velocity_limit(const YAML::Node& node, const std::string& path) {
  const double value = finite(node, path);
  // Zero is a valid limit; the comparison refuses values below it.
  if (value < 0.0) {
    throw SchemaError("Value '" + node.Scalar() + "' of '" + path + "' is negative");
  }
  return value;
}

// Keeps the pairs in a vector, in the order in which the node yields them, where a std::map would
// sort them by key.
template <class F>
auto ordered_map(const YAML::Node& node, const std::string& path, F&& value) {
  if (!node.IsMap()) {
    throw SchemaError("'" + path + "' must be a mapping");
  }
  std::vector<std::pair<std::string, decltype(value(node, path))>> out;
  for (const auto& entry : node) {
    const std::string key = entry.first.as<std::string>();
    out.emplace_back(key, value(entry.second, join_path(path, key)));
  }
  return out;
}

RobotConfig merge(const YAML::Node& node) {
  require_map(node, "", "RobotConfig");
  RobotConfig config;
  for (const auto& entry : node) {
    const std::string key = entry.first.as<std::string>();
    const YAML::Node& value = entry.second;
    if (key == "robot_name") {
      mandatory_text(config.robot_name, value, key);
    } else if (key == "root_joint_type") {
      mandatory_text(config.root_joint_type, value, key);
    } else if (key == "urdf_commit_hash") {
      // Null must be tested before text(), which refuses it as a non-scalar; an explicit null thus
      // means that no hash is given.
      config.urdf_commit_hash =
          value.IsNull() ? std::nullopt : std::optional<std::string>(text(value, key));
    } else if (key == "joint_names") {
      config.joint_names = list(value, key, text);
    } else if (key == "joints_to_lock") {
      config.joints_to_lock = list(value, key, text);
    } else if (key == "joint_limits") {
      config.joint_limits = ordered_map(value, key, position_limits);
    } else if (key == "velocity_limits") {
      config.velocity_limits = ordered_map(value, key, velocity_limit);
    } else if (key == "additional_frames") {
      config.additional_frames = list(value, key, merge_frame);
    } else if (key == "self_collision") {
      config.self_collision = merge_self_collision(value, key);
    } else if (key == "visualize") {
      config.visualize = boolean(value, key);
    } else if (key == "display_collisions") {
      config.display_collisions = boolean(value, key);
    } else if (key == "displayed_frames") {
      config.displayed_frames = list(value, key, text);
    } else {
      unknown_key(key, "", "RobotConfig");
    }
  }
  return config;
}

}  // namespace

RobotConfig merge_robot_config(const YAML::Node& section) {
  try {
    return merge(section);
  } catch (const std::exception& e) {
    // Must be called from within the handler, as it nests the exception being handled. The catch
    // takes std::exception so that yaml-cpp errors, such as a key that is no text, get the same
    // prefix.
    std::throw_with_nested(std::invalid_argument(std::string("Invalid robot config: ") + e.what()));
  }
}

RobotConfig load_robot_config(const std::string& path) {
  YAML::Node section;
  try {
    // Only the loading is inside this try block. The merge below adds the "Invalid robot config: "
    // prefix itself and would otherwise get it twice.
    section = velmora_works::load_yaml_file(path);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("Invalid robot config: ") + e.what());
  }
  return merge_robot_config(section);
}

}  // namespace velmora_qvx::sdk
