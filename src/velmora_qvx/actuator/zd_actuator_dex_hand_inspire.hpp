// An Inspire hand as the framework's dexterous-hand actuator: six position targets written,
// six actual positions read, over the hand's register frames with a socket of its own.
// Positions run from 0 (closed) to 1000 (open); -1 as a target leaves that finger where it is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora_core/actuator_dexhand.hpp"
#include "velmora_qvx/actuator/hand_network.hpp"
#include "velmora_qvx/sdk/velmora_works/socket_inbox.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"

namespace velmora_qvx::actuator {

class ActuatorDexHandInspire : public velmora_core::ActuatorDexHand {
 public:
  // The framework knows the hand by its address. Sends nothing; throws std::system_error when
  // the socket cannot be opened.
  explicit ActuatorDexHandInspire(std::string ip, VelmoraUDPPort port = KVRPort::PORT_CTRL,
                                  double timeout = 0.1, HandNetwork network = {});

  // Writes the six position targets (each truncated toward zero, sent as its low 16 bits).
  // With `wait_reply`, returns the hand's reply datagram unchanged; otherwise, or when no reply
  // came from the hand within the time-out (one line on standard output), none. Throws
  // std::out_of_range for an `id` outside 0..255, std::invalid_argument for a count other than
  // six or a value that is no number (nothing sent), and what the socket throws on a send.
  std::optional<Bytes> set_positions(std::span<const double> positions, int id = 1,
                                     bool wait_reply = true);
  // The six actual positions, 0 to 65535 as the registers hold them (FF FF reads 65535), from
  // a reply whose checksum holds; none (one line on standard output) when the reply is missing,
  // short or damaged. Throws as set_positions for `id` and a failed send.
  std::optional<std::vector<int>> get_positions(int id = 1);

  sdk::velmora_works::UdpSocket sock;
  const std::string ip;
  const VelmoraUDPPort port;

 private:
  // Drains the hand's stale replies, sends, and waits for the next datagram from the hand.
  std::optional<Bytes> request(const Bytes& frame, bool wait_reply);

  const double timeout_;
  sdk::velmora_works::SocketInbox inbox_;
};

}  // namespace velmora_qvx::actuator
