/*
 * Turns the configuration file into a checked ServerConfiguration and settles where the server
 * listens. Loading goes through one internal reader that stops at the first problem, and the
 * public loader wraps that error as the cause of a general one. The endpoint functions then work
 * from the loaded result, so loading comes first.
 */
#include "velmora_qvx/sdk/server/server_configuration.hpp"

#include <exception>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "velmora_core/config.hpp"
#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/sdk/core/exceptions.hpp"
#include "velmora_qvx/sdk/kinematics/robot_config.hpp"
#include "velmora_qvx/sdk/velmora_works/settings.hpp"
#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"

namespace velmora_qvx::sdk {

namespace {

ServerConfiguration read(const std::string& path) {
  using velmora_core::ConfigError;
  const velmora_core::ConfigNode file = velmora_core::read_configuration_file(path);
  const auto missing = [&](const char* key, const char* expected) {
    return ConfigError(path + ": " + key + ": missing (" + expected + ")");
  };
  ServerConfiguration c;
  // The two texts are joined in this order with no separator: "ab" and "cd" give "abcd".
  for (const char* key : {"robot.name", "robot.mechanism"}) {
    const auto value = file.find<std::string>(key);
    if (!value) throw missing(key, "a text");
    c.robot_name += *value;
  }
  const YAML::Node model = file.raw("robot_config");
  if (!model || model.IsNull()) {
    throw missing("robot_config", "the kinematic model's section, with joint_names");
  }
  try {
    c.joint_names = merge_robot_config(model).joint_names;
  } catch (const std::invalid_argument& e) {
    throw ConfigError(path + ": robot_config: " + e.what());
  }
  // Looks at the file's own section, not the merged result, so names the file did not give are
  // refused. The node is const, so the lookup adds no key.
  if (!model["joint_names"]) throw missing("robot_config.joint_names", "a list of joint names");
  c.listen = file.get("robot_server.listen", std::vector<std::string>{});
  try {
    namespace vw = velmora_works;
    c.devices_on_loopback = vw::sends_every_device_to_loopback(
        vw::device_link_settings_from_yaml(file.raw("device_link"), path));
  } catch (const std::invalid_argument& e) {
    // No path is prefixed here, unlike for robot_config above: the reader was already given it.
    throw ConfigError(e.what());
  }
  c.file = std::make_shared<const YAML::Node>(file.node());
  return c;
}

}  // namespace

ServerConfiguration load_server_configuration(const std::string& path) {
  try {
    return read(path);
  } catch (const std::exception&) {
    // Must run inside the handler, since it captures the exception being handled as the cause.
    std::throw_with_nested(VelmoraBaseException("Failed to load robot config."));
  }
}

std::string default_listen_endpoint(const ServerConfiguration& configuration,
                                    bool simulated_devices) {
  return simulated_devices || configuration.devices_on_loopback ? "tcp/127.0.0.1:7447"
                                                                : "tcp/0.0.0.0:7447";
}

std::vector<std::string> listen_endpoints(const ServerConfiguration& configuration,
                                          const std::vector<std::string>& given,
                                          bool simulated_devices) {
  // A non-empty `given` replaces the file's list; the two are never merged.
  std::vector<std::string> listen = given.empty() ? configuration.listen : given;
  if (listen.empty()) listen.push_back(default_listen_endpoint(configuration, simulated_devices));
  // The default endpoint is checked too, and the first one refused ends the call.
  for (const auto& endpoint : listen) velmora_ffi::zenoh::check_listen_endpoint(endpoint);
  return listen;
}

}  // namespace velmora_qvx::sdk
