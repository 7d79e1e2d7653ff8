// Settings of the device link. Every default is the robot's value; a configuration (the
// `device_link` section, see settings_yaml.hpp) can override each of them.
#pragma once

#include <cstddef>
#include <string>

#include "velmora_qvx/sdk/velmora_works/address_map.hpp"
#include "velmora_qvx/sdk/velmora_works/common.hpp"

namespace velmora_qvx::sdk::velmora_works {

struct DeviceLinkSettings {
  // Robot addresses -> wire addresses (identity on the robot).
  AddressMap address_map;
  // Local address every socket of the link binds to, the client's and discovery's (ports chosen
  // by the system): any interface on the robot; a configuration whose address map sends every
  // device to loopback binds to loopback instead, unless it names an address (settings_yaml.hpp).
  std::string bind_ip = "0.0.0.0";
  // Where the discovery query goes: the broadcast address of the robot's segment.
  std::string broadcast_ip = "192.168.137.255";
  VelmoraUDPPort discovery_port = VelmoraActuatorUDPPort::CTRL;
  // Discovery ends once no reply came for this long.
  double discovery_timeout_s = 1.0;
  // Discovery ends after this long in any case, so a flood of datagrams cannot hold it.
  double discovery_max_duration_s = 10.0;
  // How long the client's receive thread waits in one receive.
  double socket_timeout_s = 0.002;
  // How long enable, disable and get_root wait for a reply.
  double request_timeout_s = 0.1;
  // Bounds on what the receive thread keeps: datagrams per sender (the oldest are dropped)
  // and distinct senders (datagrams from further senders are dropped).
  std::size_t max_queued_per_endpoint = 1024;
  std::size_t max_endpoints = 4096;
  // Bound on datagrams waiting to be sent (the oldest are dropped).
  std::size_t max_send_queue = 65536;

  IpPortAddrType broadcast_endpoint() const { return {broadcast_ip, discovery_port}; }
};

// Whether every datagram of the link goes to loopback: the address map sends the robot's
// addresses to 127.0.0.0/8 only, and the discovery broadcast among them.
bool sends_every_device_to_loopback(const DeviceLinkSettings& settings);

// The settings that clients and discovery use when none are passed: the robot's values until
// a program installs its configured ones.
DeviceLinkSettings default_device_link_settings();
void set_default_device_link_settings(DeviceLinkSettings settings);

}  // namespace velmora_qvx::sdk::velmora_works
