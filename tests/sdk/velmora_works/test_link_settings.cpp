// Address map, the device_link configuration section, and the loopback guard of test builds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "velmora_qvx/sdk/velmora_works/errors.hpp"
#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"
#include "velmora_qvx/sdk/velmora_works/threads.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"

namespace vw = velmora_qvx::sdk::velmora_works;

TEST(AddressMap, MapsHostsBothWaysAndLeavesOthersAlone) {
  vw::AddressMap map;
  map.add("192.168.137.0/24", "127.0.0.0/24");
  map.add("10.20.0.0/16", "127.20.0.0/16");
  const std::vector<std::pair<std::string, std::string>> to_wire = {
      {"192.168.137.11", "127.0.0.11"}, {"192.168.137.255", "127.0.0.255"},
      {"10.20.3.4", "127.20.3.4"},      {"192.168.138.11", "192.168.138.11"},  // outside every rule
      {"not-an-ip", "not-an-ip"},
  };
  for (const auto& [robot, wire] : to_wire) {
    EXPECT_EQ(map.to_wire(robot), wire) << robot;
    EXPECT_EQ(map.to_robot(wire), robot) << wire;
  }
  EXPECT_EQ(vw::AddressMap().to_wire("192.168.137.11"), "192.168.137.11");

  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"192.168.137.0/24", "127.0.0.0/16"},
                                                        {"192.168.137.0/33", "127.0.0.0/33"},
                                                        {"192.168.137/24", "127.0.0.0/24"},
                                                        {"192.168.137.256/24", "127.0.0.0/24"}}) {
    EXPECT_THROW(vw::AddressMap().add(from, to), std::invalid_argument) << from << " " << to;
  }
}

TEST(DeviceLinkSettings, DefaultsAreTheRobotsAndTheSectionOverridesThem) {
  const vw::DeviceLinkSettings robot = vw::device_link_settings_from_yaml(YAML::Node());
  EXPECT_EQ(robot.broadcast_endpoint(), (vw::IpPortAddrType{"192.168.137.255", 2334}));
  EXPECT_EQ(robot.bind_ip, "0.0.0.0");
  EXPECT_DOUBLE_EQ(robot.discovery_timeout_s, 1.0);
  EXPECT_DOUBLE_EQ(robot.socket_timeout_s, 0.002);
  EXPECT_DOUBLE_EQ(robot.request_timeout_s, 0.1);
  EXPECT_TRUE(robot.address_map.empty());

  const auto sim = vw::device_link_settings_from_yaml(YAML::Load(R"(
    broadcast_ip: 192.168.137.255
    discovery_timeout: 0.2
    request_timeout: 0.05
    address_map:
      - {robot: 192.168.137.0/24, wire: 127.0.0.0/24}
  )"));
  EXPECT_DOUBLE_EQ(sim.discovery_timeout_s, 0.2);
  EXPECT_DOUBLE_EQ(sim.request_timeout_s, 0.05);
  EXPECT_EQ(sim.address_map.to_wire(sim.broadcast_ip), "127.0.0.255");
}

// A link whose address map sends every device, and the discovery broadcast, to loopback binds to
// loopback: nothing on the robot's network can then reach its socket. Otherwise, and whenever
// the section names an address, the robot's choice stands.
TEST(DeviceLinkSettings, BindsToLoopbackWhenEveryDeviceIsOnLoopback) {
  struct Case {
    const char* yaml;
    const char* bind_ip;
  };
  const Case cases[] = {
      {"{}", "0.0.0.0"},  // the robot: no address map
      {"address_map: [{robot: 192.168.137.0/24, wire: 127.0.0.0/24}]", "127.0.0.1"},
      {"{bind_ip: 127.0.0.2, address_map: [{robot: 192.168.137.0/24, wire: 127.0.0.0/24}]}",
       "127.0.0.2"},
      {"{bind_ip: 0.0.0.0, address_map: [{robot: 192.168.137.0/24, wire: 127.0.0.0/24}]}",
       "0.0.0.0"},
      // Some devices stay on a real network.
      {"address_map: [{robot: 192.168.137.0/24, wire: 127.0.0.0/24},\n"
       "              {robot: 192.168.138.0/24, wire: 10.0.0.0/24}]",
       "0.0.0.0"},
      // The discovery broadcast leaves the loopback network.
      {"address_map: [{robot: 192.168.137.0/25, wire: 127.0.0.0/25}]", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vw::device_link_settings_from_yaml(YAML::Load(c.yaml)).bind_ip, c.bind_ip) << c.yaml;
  }
}

// Every key is checked: the text of the error names the key and what is wrong with its value.
TEST(DeviceLinkSettings, RefusesUnknownKeysWrongKindsAndNumbersOutOfRange) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"socket_timout: 0.01", "device_link: unknown key \"socket_timout\""},
      {"discovery_port: 0", "device_link.discovery_port: \"0\" is outside 1 to 65535"},
      {"discovery_port: 70000", "device_link.discovery_port: \"70000\" is outside 1 to 65535"},
      {"discovery_port: 2334.5", "device_link.discovery_port: \"2334.5\" is not a whole number"},
      {"request_timeout: 1e308",
       "device_link.request_timeout: \"1e308\" is not a finite number above 0 and at most 3600"},
      {"discovery_max_duration: 1e300",
       "device_link.discovery_max_duration: \"1e300\" is not a "
       "finite number above 0 and at most 3600"},
      {"socket_timeout: .inf",
       "device_link.socket_timeout: \".inf\" is not a finite number above 0 and at most 3600"},
      {"discovery_timeout: .nan",
       "device_link.discovery_timeout: \".nan\" is not a finite number above 0 and at most 3600"},
      {"socket_timeout: -1",
       "device_link.socket_timeout: \"-1\" is not a finite number above 0 and at most 3600"},
      {"discovery_timeout: 0",
       "device_link.discovery_timeout: \"0\" is not a finite number above 0 and at most 3600"},
      {"request_timeout: soon", "device_link.request_timeout: \"soon\" is not a number"},
      {"max_endpoints: 0", "device_link.max_endpoints: \"0\" is outside 1 to 16777216"},
      {"max_send_queue: -5", "device_link.max_send_queue: \"-5\" is outside 1 to 16777216"},
      {"broadcast_ip: 192.168.137",
       "device_link.broadcast_ip: \"192.168.137\" is not an IPv4 address"},
      {"bind_ip: [0.0.0.0]", "device_link.bind_ip: must be a single value"},
      {"address_map: {robot: 1.2.3.0/24}",
       "device_link.address_map must be a list of {robot, wire}"},
      {"address_map: [{robot: x}]",
       "device_link.address_map entries need exactly \"robot\" and \"wire\""},
      {"[1, 2]", "device_link must be a mapping"},
  };
  for (const Case& c : cases) {
    try {
      vw::device_link_settings_from_yaml(YAML::Load(c.yaml), "robot.yaml");
      ADD_FAILURE() << c.yaml << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("robot.yaml: ") + c.error) << c.yaml;
    }
  }
  // The bounds themselves are settings one may give.
  const auto edge = vw::device_link_settings_from_yaml(YAML::Load(
      "{discovery_port: 65535, request_timeout: 3600, max_endpoints: 1, bind_ip: 127.0.0.1}"));
  EXPECT_EQ(edge.discovery_port, 65535);
  EXPECT_EQ(edge.request_timeout_s, 3600.0);
  EXPECT_EQ(edge.max_endpoints, 1u);
}

// A configuration file given to a program must hold the section: an empty file, a list or a
// misspelt section name would otherwise run on the robot's defaults without a word.
TEST(DeviceLinkSettings, AFileMustHoldTheSection) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velmora_link_settings_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, const char* text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  const auto good = write("good.yaml", "robot: {name: QV1}\ndevice_link: {request_timeout: 0.5}\n");
  EXPECT_EQ(vw::device_link_settings_from_file(good).request_timeout_s, 0.5);

  const std::pair<std::filesystem::path, std::string> cases[] = {
      {write("empty.yaml", ""), ": the top level must be a mapping of sections"},
      {write("list.yaml", "- device_link\n"), ": the top level must be a mapping of sections"},
      {write("typo.yaml", "devce_link: {request_timeout: 0.5}\n"), ": no device_link section"},
      {write("key.yaml", "device_link: {socket_timout: 0.5}\n"),
       ": device_link: unknown key \"socket_timout\""},
      {write("bad.yaml", "device_link: {request_timeout: [\n"),
       ": yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
      {dir / "absent.yaml", ": No such file or directory"},
      {dir, ": is a directory"},
  };
  for (const auto& [file, reason] : cases) {
    try {
      vw::device_link_settings_from_file(file);
      ADD_FAILURE() << file << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), file.string() + reason);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(LoopbackGuard, TestBuildsRefuseEveryDestinationOutsideLoopback) {
  ASSERT_TRUE(vw::loopback_only());
  EXPECT_NO_THROW(vw::check_destination("127.0.0.1"));
  EXPECT_NO_THROW(vw::check_destination("127.33.4.5"));
  for (const char* ip : {"192.168.137.11", "192.168.137.255", "10.0.0.1", "0.0.0.0",
                         "255.255.255.255", "128.0.0.1"}) {
    EXPECT_THROW(vw::check_destination(ip), vw::ZDException) << ip;
  }
  EXPECT_THROW(vw::check_destination("localhost"), std::invalid_argument);

  // A closed socket: should the guard ever let an address through, the send fails with the
  // system's EBADF instead of the guard's error, and still nothing leaves the machine.
  vw::UdpSocket closed;
  closed.close();
  EXPECT_THROW(closed.send_to(vw::to_bytes("x"), {"192.168.137.11", 2335}), vw::ZDException);

  // The send queue refuses at once, on the caller's thread, and queues nothing; a mapped
  // robot address is accepted.
  vw::AddressMap map;
  map.add("192.168.137.0/24", "127.0.0.0/24");
  vw::UdpSocket sock(map);
  vw::SendThread sender(sock);
  EXPECT_THROW(sender.send(vw::to_bytes("x"), vw::IpPortAddrType{"192.168.1.11", 2335}),
               vw::ZDException);
  EXPECT_NO_THROW(sender.send(vw::to_bytes("x"), vw::IpPortAddrType{"192.168.137.11", 2335}));
  EXPECT_EQ(sender.queued(), 1u);
}
