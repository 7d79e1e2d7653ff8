// The robot server's configuration file, read and checked whole before the server opens its
// session or reaches a device: the file's sections as every program checks them
// (velmora_works/configuration_file.hpp), then what the server itself needs: `robot.name` and
// `robot.mechanism`, the kinematic model's section `robot_config` (checked by the model's own
// reader) with its `joint_names`, and the endpoints of `robot_server.listen`. Programs that start
// a server process check the file the same way before they start it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace YAML {
class Node;
}

namespace velmora_qvx::sdk {

struct ServerConfiguration {
  std::shared_ptr<const YAML::Node> file;  // the whole file
  std::string robot_name;                  // robot.name followed by robot.mechanism
  std::vector<std::string> joint_names;    // robot_config.joint_names
  std::vector<std::string> listen;         // robot_server.listen; empty when the file sets none
};

// Throws VelmoraBaseException "Failed to load robot config." whose cause names the file, the key
// and what was expected (or why the file cannot be read).
ServerConfiguration load_server_configuration(const std::string& path);

// The endpoints a server listens on: `given` (a program's --listen) when not empty, else the
// file's, else "tcp/0.0.0.0:7447"; each checked (velmora_ffi::zenoh::check_listen_endpoint:
// ZenohError "cannot listen on <endpoint>: <reason>" for a port in use or a missing protocol).
std::vector<std::string> listen_endpoints(const ServerConfiguration& configuration,
                                          const std::vector<std::string>& given);

}  // namespace velmora_qvx::sdk
