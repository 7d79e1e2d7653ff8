// Simulated dexterous hands on loopback, each on its own address, listening on the hands'
// control and communication ports and speaking their protocols (simulated_hands.hpp). The
// hands keep their robot addresses; an address map sends them to loopback.
//
// Discovery: the robot's broadcast address goes through the same map, so a "broadcast" query
// lands on the simulated segment's own broadcast address, where the simulator listens on the
// communication port and lets every VXP hand answer from its own address, as on the robot.
//
// One thread serves every socket (DatagramServer: the hands have no fast port); replies can
// be withheld, delayed, duplicated, replaced or corrupted per hand (Faults).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/datagram_server.hpp"
#include "devices/device_simulator.hpp"
#include "devices/simulated_hands.hpp"
#include "velmora_qvx/sdk/velmora_works/address_map.hpp"

namespace velmora_devices {

enum class HandModel { VXP, INSPIRE };

struct HandProfile {
  std::string name;
  std::string ip;  // robot address
  HandModel model = HandModel::VXP;
  // What a VXP hand announces at discovery: "VXP-6R" or "VXP-6L".
  std::string vxp_type = "VXP-6R";
};

struct HandSimulatorOptions {
  // Robot addresses -> loopback; every hand and the broadcast address must map into 127/8.
  velmora_qvx::sdk::velmora_works::AddressMap address_map;
  std::string broadcast_ip = "192.168.137.255";
  VelmoraUDPPort ctrl_port = 2333;
  VelmoraUDPPort comm_port = 2334;
};

class HandSimulator {
 public:
  HandSimulator(std::vector<HandProfile> hands, HandSimulatorOptions options = {});
  ~HandSimulator();  // stop()
  HandSimulator(const HandSimulator&) = delete;
  HandSimulator& operator=(const HandSimulator&) = delete;

  // Binds every socket and starts serving. Throws std::invalid_argument when an address does
  // not map to loopback, std::system_error when a socket cannot be bound; nothing stays bound.
  void start();
  void stop();

  std::string wire_ip(const std::string& name) const;
  void set_faults(const std::string& name, Faults faults);
  // Every datagram the hand received (the last few thousand), oldest first.
  std::vector<ReceivedDatagram> received(const std::string& name);
  void clear_received(const std::string& name);

  // The simulated hands, for a test to look at or set up; `f` runs under the simulator's lock.
  template <class F>
  auto with_vxp(const std::string& name, F&& f) {
    std::lock_guard lock(server_.mutex());
    return f(hand(name).vxp);
  }
  template <class F>
  auto with_inspire(const std::string& name, F&& f) {
    std::lock_guard lock(server_.mutex());
    return f(hand(name).inspire);
  }

 private:
  struct Hand {
    HandProfile profile;
    std::string wire_ip;
    SimulatedVxpHand vxp;
    SimulatedInspireHand inspire;
    Faults faults;
    std::deque<ReceivedDatagram> received;
    std::unique_ptr<velmora_qvx::sdk::velmora_works::UdpSocket> ctrl;
    std::unique_ptr<velmora_qvx::sdk::velmora_works::UdpSocket> comm;
  };
  // A socket the server reads: its hand (none: the segment's discovery address) and port.
  struct Source {
    Hand* hand;
    VelmoraUDPPort port;
  };

  Hand& hand(const std::string& name);
  const Hand& hand(const std::string& name) const;
  // Called by the server with its lock held.
  void on_datagram(Hand* hand, VelmoraUDPPort port, std::span<const std::uint8_t> data,
                   const velmora_qvx::sdk::velmora_works::WireEndpoint& from);
  void schedule(Hand& hand, velmora_qvx::sdk::velmora_works::UdpSocket* sock, Bytes reply,
                const velmora_qvx::sdk::velmora_works::WireEndpoint& to);
  // Handles the datagrams waiting at the hand's command port (server thread, lock held).
  void take_waiting_commands(Hand& hand);
  void release_sockets();

  HandSimulatorOptions options_;
  std::vector<std::unique_ptr<Hand>> hands_;
  std::unique_ptr<velmora_qvx::sdk::velmora_works::UdpSocket> discovery_;
  std::vector<Source> sources_;
  velmora_qvx::sdk::velmora_works::ReceiveBatch waiting_;
  DatagramServer server_{"hand simulator"};
};

// Hands on a loopback /24 that no other process is using, for tests that run side by side:
// the returned map sends the robot network (and its broadcast address) to that subnet.
struct HandSegment {
  std::unique_ptr<HandSimulator> sim;
  velmora_qvx::sdk::velmora_works::AddressMap address_map;
  std::string wire_network;  // e.g. "127.23.4.0/24"
  // A loopback address of the segment that no hand uses (for a local socket of the client).
  std::string spare_wire_ip;
};
HandSegment start_hand_segment(std::vector<HandProfile> hands,
                               const std::string& robot_network = "192.168.137.0/24",
                               const std::string& broadcast_ip = "192.168.137.255",
                               VelmoraUDPPort ctrl_port = 2333, VelmoraUDPPort comm_port = 2334);

}  // namespace velmora_devices
