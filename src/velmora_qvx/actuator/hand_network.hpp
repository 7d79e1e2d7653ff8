// Where the hands and grippers are on the robot network, and how long the clients wait. Every
// default is the robot's value; the address map (the device link's, unless given) sends the
// robot's addresses to simulated devices on loopback.
#pragma once

#include <cstdint>
#include <string>

#include "velmora_qvx/actuator/zd_kvr_socket.hpp"
#include "velmora_qvx/sdk/velmora_works/address_map.hpp"
#include "velmora_qvx/sdk/velmora_works/settings.hpp"
#include "velmora_qvx/sdk/velmora_works/types.hpp"

namespace velmora_qvx::actuator {

struct HandNetwork {
  // Robot addresses -> wire addresses (identity on the robot).
  AddressMap address_map = sdk::velmora_works::default_device_link_settings().address_map;
  VelmoraUDPPort ctrl_port = KVRPort::PORT_CTRL;
  VelmoraUDPPort comm_port = KVRPort::PORT_COMM;
  // Broadcast address of the hands' segment (robot address; mapped like any other).
  std::string broadcast_ip = sdk::velmora_works::default_device_link_settings().broadcast_ip;
  // Local wire address that the Inspire hand's address query binds (with the communication
  // port) so that the answer reaches it. Empty: every interface on the robot, 127.0.0.1 when
  // the address map sends the query to loopback.
  std::string query_bind_ip;
  // Receive time-out of discovery and of the network-configuration exchanges.
  double config_timeout_s = 0.1;
};

// The robot's hands: the Inspire hands usually sit at these addresses.
inline constexpr const char* kInspireLeftHandIp = "192.168.137.19";
inline constexpr const char* kInspireRightHandIp = "192.168.137.39";

}  // namespace velmora_qvx::actuator
