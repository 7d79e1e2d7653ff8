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
  // The file's device link sends every device (and the discovery broadcast) to loopback: a robot
  // simulated on this machine, which no other machine has reason to reach.
  bool devices_on_loopback = false;
};

// Throws VelmoraBaseException "Failed to load robot config." whose cause names the file, the key
// and what was expected (or why the file cannot be read).
ServerConfiguration load_server_configuration(const std::string& path);

// Where a server listens when neither its command line nor its file says: every interface on a
// robot ("tcp/0.0.0.0:7447"), loopback ("tcp/127.0.0.1:7447") when its devices are simulated
// (`simulated_devices`, a program's --simulate) or its file's device link is on loopback.
std::string default_listen_endpoint(const ServerConfiguration& configuration,
                                    bool simulated_devices);

// The endpoints a server listens on: `given` (a program's --listen) when not empty, else the
// file's, else default_listen_endpoint(); each checked (velmora_ffi::zenoh::check_listen_endpoint:
// ZenohError "cannot listen on <endpoint>: <reason>" for a port in use or a missing protocol).
std::vector<std::string> listen_endpoints(const ServerConfiguration& configuration,
                                          const std::vector<std::string>& given,
                                          bool simulated_devices = false);

}  // namespace velmora_qvx::sdk
