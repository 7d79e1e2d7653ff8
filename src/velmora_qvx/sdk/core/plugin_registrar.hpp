#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace velmora_qvx::sdk {

// A registered plugin: a class, known by its declared name.
struct Plugin {
  std::string name;
  std::type_index type;

  template <class T>
  static Plugin of(std::string name) {
    return Plugin{std::move(name), std::type_index(typeid(T))};
  }
  friend bool operator==(const Plugin&, const Plugin&) = default;
};

// Plugins grouped by a plugin type (a category text), in registration order. A plugin is
// listed at most once per type and may be listed under several types. Guarded by a lock, so
// any thread may register and look up.
class PluginRegistrar {
 public:
  using Wrapper = std::function<Plugin(const Plugin&)>;

  // A registration function bound to `type_`: it appends the plugin unless the type already
  // lists it and hands the plugin back unchanged.
  static Wrapper register_(std::string type_);
  // The plugins of `type_` in registration order (a copy; empty for an unknown type).
  static std::vector<Plugin> get_plugins(const std::string& type_);
  // The first plugin of `type_` named exactly `name`; nullptr when none.
  static const Plugin* get_plugin(const std::string& type_, std::string_view name);

 private:
  static std::mutex& mutex();
  // Lists never shrink and entries are never removed, so plugin addresses stay valid.
  static std::unordered_map<std::string, std::vector<std::unique_ptr<Plugin>>>& plugins();
};

}  // namespace velmora_qvx::sdk
