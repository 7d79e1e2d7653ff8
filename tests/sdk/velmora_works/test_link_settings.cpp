// Address map, the device_link configuration section, and the loopback guard of test builds.
#include <gtest/gtest.h>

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

  for (const char* bad :
       {"discovery_timeout: 0", "socket_timeout: -1", "discovery_port: 70000",
        "address_map: {robot: 1.2.3.0/24}", "address_map: [{robot: x}]", "[1, 2]"}) {
    EXPECT_THROW(vw::device_link_settings_from_yaml(YAML::Load(bad)), std::exception) << bad;
  }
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
