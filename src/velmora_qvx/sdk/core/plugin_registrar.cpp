/*
 * Keeps one process-wide table of plugins by type text, with a single mutex around each access.
 * register_() only builds a function; the table changes when that function is called.
 */
#include "velmora_qvx/sdk/core/plugin_registrar.hpp"

#include <algorithm>

namespace velmora_qvx::sdk {

std::mutex& PluginRegistrar::mutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<std::string, std::vector<std::unique_ptr<Plugin>>>& PluginRegistrar::plugins() {
  // Never deleted, so plugin pointers stay valid even while static objects are destroyed at exit.
  static auto* table = new std::unordered_map<std::string, std::vector<std::unique_ptr<Plugin>>>;
  return *table;
}

PluginRegistrar::Wrapper PluginRegistrar::register_(std::string type_) {
  return [type_ = std::move(type_)](const Plugin& plugin) {
    std::lock_guard lock(mutex());
    auto& list = plugins()[type_];
    const bool listed =
        std::any_of(list.begin(), list.end(), [&](const auto& p) { return *p == plugin; });
    if (!listed) list.push_back(std::make_unique<Plugin>(plugin));
    return plugin;
  };
}

std::vector<Plugin> PluginRegistrar::get_plugins(const std::string& type_) {
  std::lock_guard lock(mutex());
  std::vector<Plugin> out;
  // Indexing adds an empty list for an unknown type, so even lookups write and need the lock.
  for (const auto& p : plugins()[type_]) out.push_back(*p);
  return out;
}

const Plugin* PluginRegistrar::get_plugin(const std::string& type_, std::string_view name) {
  std::lock_guard lock(mutex());
  for (const auto& p : plugins()[type_]) {
    if (p->name == name) return p.get();
  }
  return nullptr;
}

}  // namespace velmora_qvx::sdk
