#include "velmora_core/config.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"

namespace velmora_core {

std::optional<bool> literal_bool(const YAML::Node& node) {
  if (!node || !node.IsScalar()) return std::nullopt;
  // A quoted "true" is a text, not a boolean.
  if (node.Tag() == "!") return std::nullopt;
  const std::string& s = node.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

ConfigNode::ConfigNode(YAML::Node node, std::string path) : node_(node), path_(std::move(path)) {
  if (!node_ || node_.IsNull()) {
    node_ = YAML::Node(YAML::NodeType::Map);
  } else if (!node_.IsMap()) {
    throw ConfigError(fmt::format("Configuration section '{}' is not a mapping",
                                  path_.empty() ? "<root>" : path_));
  }
}

std::string ConfigNode::key_path(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

void ConfigNode::wrong_kind(std::string_view key, std::string_view expected) const {
  throw ConfigError(fmt::format("Configuration key '{}' is not a {}", key_path(key), expected));
}

std::pair<ConfigNode, std::string> ConfigNode::parent_of(std::string_view key) const {
  const auto dot = key.rfind('.');
  if (dot == std::string_view::npos) return {*this, std::string(key)};
  return {section(key.substr(0, dot)), std::string(key.substr(dot + 1))};
}

ConfigNode ConfigNode::section(std::string_view key) const {
  ConfigNode current = *this;
  std::string_view rest = key;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const std::string part(rest.substr(0, dot));
    // Looked up through a const node: YAML::Node's non-const [] adds the key to the shared
    // document, which other threads may be reading.
    const YAML::Node& node = current.node_;
    const YAML::Node child = node[part];
    ConfigNode next;  // absent or null: empty
    next.path_ = current.key_path(part);
    if (child && !child.IsNull()) next = ConfigNode(child, current.key_path(part));
    current = next;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return current;
}

YAML::Node ConfigNode::raw(std::string_view key) const {
  const auto [parent, last] = parent_of(key);
  const YAML::Node& map = parent.node_;
  return map[last];
}

bool ConfigNode::contains(std::string_view key) const {
  const YAML::Node value = raw(key);
  return value && !value.IsNull();
}

std::vector<std::string> ConfigNode::keys() const {
  std::vector<std::string> out;
  for (const auto& entry : node_) {
    if (!entry.first.IsScalar()) {
      throw ConfigError(fmt::format("Configuration section '{}' has a key that is not a text",
                                    path_.empty() ? "<root>" : path_));
    }
    out.push_back(entry.first.Scalar());
  }
  return out;
}

ConfigNode GlConfig::parameters() const {
  std::lock_guard lock(mutex_);
  return parameters_;
}

std::string GlConfig::config_dir() const {
  std::lock_guard lock(mutex_);
  return config_dir_;
}

std::string GlConfig::config_file() const {
  std::lock_guard lock(mutex_);
  return config_file_;
}

namespace {

// The sections whose keys are all known: a misspelt key would otherwise pass silently and its
// setting keep its default. Every key some part of the system reads is listed.
struct StrictSection {
  std::string_view name;
  std::vector<std::string_view> keys;
};
const StrictSection kStrictSections[] = {
    {"robot",
     {"name", "mechanism", "control_period", "communication_period", "algorithm_period",
      "state_estimator", "realtime", "realtime_priority", "realtime_lock_memory",
      "walking_configuration"}},
    {"robot_server", {"listen"}},
};

// Throws ConfigError naming the file (when there is one), the section and the unknown key.
void check_strict_sections(const YAML::Node& root, const std::string& file) {
  if (!root || !root.IsMap()) return;
  const std::string where = file.empty() ? "configuration" : file;
  for (const auto& section : kStrictSections) {
    const YAML::Node node = root[std::string(section.name)];
    if (!node || node.IsNull()) continue;
    if (!node.IsMap()) {
      throw ConfigError(fmt::format("{}: {} must be a mapping of settings", where, section.name));
    }
    for (const auto& entry : node) {
      const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
      if (std::find(section.keys.begin(), section.keys.end(), key) == section.keys.end()) {
        throw ConfigError(fmt::format("{}: {}: unknown key \"{}\" (known: {})", where, section.name,
                                      velmora_qvx::base::log_text(key, 80),
                                      fmt::join(section.keys, ", ")));
      }
    }
  }
}

}  // namespace

void GlConfig::load_file(const std::filesystem::path& file) {
  YAML::Node root;
  try {
    root = velmora_qvx::sdk::velmora_works::load_yaml_file(file);
  } catch (const std::exception& e) {
    // The reader's text begins with the path: missing, unreadable, a directory, bad YAML.
    throw ConfigError(fmt::format("Cannot load configuration file {}", e.what()));
  }
  if (root && !root.IsNull() && !root.IsMap()) {
    throw ConfigError(
        fmt::format("Configuration file '{}' is not a mapping of sections", file.string()));
  }
  check_strict_sections(root, file.string());
  ConfigNode parsed(root);
  auto dir = std::filesystem::absolute(file).parent_path();
  std::lock_guard lock(mutex_);
  parameters_ = std::move(parsed);
  config_dir_ = dir.string();
  config_file_ = file.string();
}

void GlConfig::load_string(std::string_view yaml, std::string config_dir) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    throw ConfigError(fmt::format("Cannot parse configuration: {}", e.what()));
  }
  check_strict_sections(root, "");
  ConfigNode parsed(root);
  std::lock_guard lock(mutex_);
  parameters_ = std::move(parsed);
  config_dir_ = std::move(config_dir);
  config_file_.clear();
}

bool GlConfig::load_from_args(int argc, const char* const* argv) {
  constexpr std::string_view kOption = "--config";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == kOption) {
      if (i + 1 >= argc) throw ConfigError("Option --config needs a file name");
      load_file(argv[i + 1]);
      return true;
    }
    if (arg.starts_with(kOption) && arg.size() > kOption.size() && arg[kOption.size()] == '=') {
      load_file(std::string(arg.substr(kOption.size() + 1)));
      return true;
    }
  }
  return false;
}

void GlConfig::clear() {
  std::lock_guard lock(mutex_);
  parameters_ = ConfigNode();
  config_dir_ = ".";
  config_file_.clear();
  set_home_announced_ = false;
}

void GlConfig::announce_set_home(bool announced) {
  std::lock_guard lock(mutex_);
  set_home_announced_ = announced;
}

bool GlConfig::set_home_announced() const {
  std::lock_guard lock(mutex_);
  return set_home_announced_;
}

GlConfig& gl_config() {
  static GlConfig config;
  return config;
}

}  // namespace velmora_core
