// What the tests of the zenoh programs share: the QV1 T1 server configuration as they run it
// (its devices on a loopback subnet of the test's own, so tests running side by side do not
// share devices; the stored encoder offsets in the test's directory; the robot server on a port
// of the test's own), and the processes a program has started.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child_process.hpp"

namespace velmora_test {

// The configuration's text; `subnet_octet` picks the devices' subnet 127.0.<octet>.0/24.
inline std::string loopback_config_text(const std::filesystem::path& config_dir,
                                        const std::filesystem::path& dir, std::uint16_t server_port,
                                        int subnet_octet) {
  std::ifstream in(config_dir / "qv1_t1_server.yaml");
  std::string text, line;
  const std::string subnet = "127.0." + std::to_string(subnet_octet) + ".0/24";
  while (std::getline(in, line)) {
    if (line.find("wire: 127.0.0.0/24") != std::string::npos) {
      line.replace(line.find("127.0.0.0/24"), 12, subnet);
    }
    if (line.find("data_path:") != std::string::npos) {
      line = "  data_path: " + (dir / "sensor_offset.json").string();
    }
    if (line.find("tcp/127.0.0.1:7447") != std::string::npos) {
      line = "  listen: [tcp/127.0.0.1:" + std::to_string(server_port) + "]";
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace velmora_test
