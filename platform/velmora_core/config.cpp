/*
 * Turns YAML text into a checked, process-wide configuration that callers read by dotted key.
 * Loading parses, runs the shared configuration check, wraps the root in a node, and only then
 * takes the store's mutex to replace the old state. Readers get a copied node handle and walk down
 * from it without the mutex, so lookups must never add keys to the shared document. Each node
 * carries its path and file name so that errors can say where a value stands.
 */
#include "velmora_core/config.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/sdk/velmora_works/configuration_file.hpp"
#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"

namespace velmora_core {

ConfigNode::ConfigNode(YAML::Node node, std::string path, std::string file)
    : node_(node), path_(std::move(path)), file_(std::move(file)) {
  if (!node_ || node_.IsNull()) {
    node_ = YAML::Node(YAML::NodeType::Map);
  } else if (!node_.IsMap()) {
    throw ConfigError(fmt::format("{}Configuration section '{}' is not a mapping", where(),
                                  path_.empty() ? "<root>" : path_));
  }
}

std::string ConfigNode::where() const { return file_.empty() ? "" : file_ + ": "; }

std::string ConfigNode::key_path(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

void ConfigNode::wrong_kind(std::string_view key, const YAML::Node& value,
                            std::string_view expected) const {
  // Only a scalar has text to quote, and it is cut to 64 bytes: a 70-byte value shows its first 64
  // and "...". A list or mapping is reported without its content.
  std::string text = value.IsScalar() ? value.Scalar() : std::string();
  if (text.size() > 64) text = text.substr(0, 64) + "...";
  throw ConfigError(
      value.IsScalar()
          ? fmt::format("{}Configuration key '{}': \"{}\" is not {}", where(), key_path(key),
                        velmora_qvx::base::log_text(text), expected)
          : fmt::format("{}Configuration key '{}' must be {}", where(), key_path(key), expected));
}

// Splits at the last dot: "robot.arm.kp" gives section "robot.arm" and "kp". A key without a dot
// is looked up in this node itself.
std::pair<ConfigNode, std::string> ConfigNode::parent_of(std::string_view key) const {
  const auto dot = key.rfind('.');
  if (dot == std::string_view::npos) return {*this, std::string(key)};
  return {section(key.substr(0, dot)), std::string(key.substr(dot + 1))};
}

ConfigNode ConfigNode::section(std::string_view key) const {
  // An empty key returns this node. For "a.b" the first pass takes "a" and leaves "b", and the
  // second takes "b" and ends the loop.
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
    // The path grows even through absent sections, so a later error still names the full key.
    next.path_ = current.key_path(part);
    next.file_ = current.file_;
    // A child that is present but not a mapping throws here, so contains() and raw() can also
    // throw when a middle part of their key is a plain value.
    if (child && !child.IsNull()) next = ConfigNode(child, current.key_path(part), current.file_);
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
  // The copy shares its nodes with the store. A later load re-points the store's handle, so a copy
  // taken earlier keeps reading the old document.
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

// The checks every configuration goes through before anything reads it.
void check(const YAML::Node& root, const std::string& source) {
  try {
    velmora_qvx::sdk::velmora_works::check_configuration(root, source);
  } catch (const std::invalid_argument& e) {
    throw ConfigError(e.what());
  }
}

}  // namespace

ConfigNode read_configuration_file(const std::filesystem::path& file) {
  YAML::Node root;
  try {
    root = velmora_qvx::sdk::velmora_works::load_yaml_file(file);
  } catch (const std::exception& e) {
    // The reader's text begins with the path: missing, unreadable, a directory, bad YAML.
    throw ConfigError(fmt::format("Cannot load configuration file {}", e.what()));
  }
  check(root, file.string());
  return ConfigNode(root, "", file.string());
}

void GlConfig::load_file(const std::filesystem::path& file) {
  ConfigNode parsed = read_configuration_file(file);
  // Everything that can reject the file comes before the lock. With working directory /opt/app,
  // "conf/a.yaml" gives directory /opt/app/conf, while the file name is kept as passed.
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
  check(root, "");
  ConfigNode parsed(root);
  std::lock_guard lock(mutex_);
  parameters_ = std::move(parsed);
  config_dir_ = std::move(config_dir);
  // Text has no file, so a name left from an earlier load must not stay paired with it.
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
    // "--configure" fails the '=' test; "--config=a.yaml" yields "a.yaml". The first match wins
    // and later ones are not looked at.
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
  // Loading leaves this flag alone; only this call and clear() change it.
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
