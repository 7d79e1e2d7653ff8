// The process's configuration store: one YAML file, read as nested mappings with defaults.
//
//   const auto robot = gl_config().parameters().section("robot");
//   double period = robot.get("control_period", ControlSystemPeriod::DEFAULT_CTRL_PERIOD);
//   bool estimator = gl_config().parameters().get("robot.state_estimator", false);
//
// An absent (or empty) section reads as an empty mapping; a section that is present but not a
// mapping is a ConfigError. A key that is absent or null gives the default; a value of the wrong
// kind is a ConfigError naming the file, the key and the kind expected. A file is checked whole
// when it is loaded (velmora_works/configuration_file.hpp): an unknown section or key, or a value
// of the wrong kind, is refused then, before any program acts on it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "velmora_qvx/sdk/velmora_works/yaml_fields.hpp"

namespace velmora_core {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict YAML booleans (true/false in the letter cases YAML allows; not yes, on or 1).
using velmora_qvx::sdk::velmora_works::literal_bool;

// What a value of type T is called in a configuration error ("a number", "a list of texts").
template <class T>
constexpr std::string_view config_kind_name() {
  if constexpr (std::is_same_v<T, bool>) {
    return "true or false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "a number";
  } else if constexpr (std::is_integral_v<T>) {
    return "a whole number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a text";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return "a list of texts";
  } else if constexpr (std::is_same_v<T, std::vector<double>>) {
    return "a list of numbers";
  } else {
    return "a value of the expected kind";
  }
}

class ConfigNode {
 public:
  ConfigNode() : node_(YAML::NodeType::Map) {}
  // `node` must be a mapping (ConfigError otherwise); `path` names it, and `file` the file it
  // came from, in error messages.
  explicit ConfigNode(YAML::Node node, std::string path = "", std::string file = "");
  ConfigNode(const ConfigNode&) = default;
  // YAML::Node's own assignment writes through to the node it refers to (and so into the shared
  // document); a ConfigNode re-points its handle instead.
  ConfigNode& operator=(const ConfigNode& other) {
    node_.reset(other.node_);
    path_ = other.path_;
    file_ = other.file_;
    return *this;
  }

  // `key` may be dotted ("robot.control_period"): each part before the last is a section.
  bool contains(std::string_view key) const;  // present and not null
  ConfigNode section(std::string_view key) const;
  // The stored node, undefined (`!node`) when absent; for callers that tell null from absent.
  YAML::Node raw(std::string_view key) const;

  template <class T>
  T get(std::string_view key, const T& fallback) const {
    const std::optional<T> value = find<T>(key);
    return value ? *value : fallback;
  }
  std::string get(std::string_view key, const char* fallback) const {
    return get<std::string>(key, fallback);
  }

  template <class T>
  std::optional<T> find(std::string_view key) const;

  const YAML::Node& node() const { return node_; }
  const std::string& path() const { return path_; }
  std::vector<std::string> keys() const;

 private:
  // Section holding the last part of a dotted key, and that last part.
  std::pair<ConfigNode, std::string> parent_of(std::string_view key) const;
  std::string key_path(std::string_view key) const;
  // "<file>: " or nothing.
  std::string where() const;
  [[noreturn]] void wrong_kind(std::string_view key, const YAML::Node& value,
                               std::string_view expected) const;

  YAML::Node node_;
  std::string path_;
  std::string file_;
};

template <class T>
std::optional<T> ConfigNode::find(std::string_view key) const {
  const auto [parent, last] = parent_of(key);
  const YAML::Node value = parent.node_[last];
  if (!value || value.IsNull()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    const auto b = literal_bool(value);
    if (!b) parent.wrong_kind(last, value, config_kind_name<T>());
    return b;
  } else if constexpr (std::is_same_v<T, YAML::Node>) {
    return value;
  } else {
    try {
      return value.as<T>();
    } catch (const YAML::Exception&) {
      parent.wrong_kind(last, value, config_kind_name<T>());
    }
  }
}

class GlConfig {
 public:
  // The loaded configuration (empty mapping before any load).
  ConfigNode parameters() const;
  // Directory of the loaded file ("." before any load); stored files such as encoder offsets
  // are looked up there.
  std::string config_dir() const;
  std::string config_file() const;

  // ConfigError when the file cannot be read or parsed, or its top level is not a mapping, or
  // the check of its sections refuses it (the message names the file and the key). A failed load
  // keeps what was loaded before.
  void load_file(const std::filesystem::path& file);
  void load_string(std::string_view yaml, std::string config_dir = ".");
  // Loads the file named by "--config <file>" or "--config=<file>"; false when none is given.
  bool load_from_args(int argc, const char* const* argv);
  // Clears the configuration and the announcement below.
  void clear();

  // Set by a program that stores the encoders' present angles as home as soon as its robot is
  // up (its --set-home), until it has: offsets not stored yet are then expected, not an error.
  void announce_set_home(bool announced);
  bool set_home_announced() const;

 private:
  mutable std::mutex mutex_;
  ConfigNode parameters_;
  std::string config_dir_ = ".";
  std::string config_file_;
  bool set_home_announced_ = false;
};

// The process's configuration store.
GlConfig& gl_config();

// A configuration file read and checked as GlConfig::load_file reads it, without storing it
// (a program that checks a file before it starts what reads it). ConfigError as load_file.
ConfigNode read_configuration_file(const std::filesystem::path& file);

}  // namespace velmora_core
