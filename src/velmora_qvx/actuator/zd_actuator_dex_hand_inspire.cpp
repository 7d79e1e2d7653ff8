/*
 * Writes six finger targets to an Inspire hand, or reads six positions back, as register frames
 * over UDP. Both public calls check their arguments, build a frame and pass it to request(), which
 * does the sending and waiting. The first datagram that arrives from the hand after the send is
 * taken as the answer, so calls on one object must not overlap.
 */
#include "velmora_qvx/actuator/zd_actuator_dex_hand_inspire.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "velmora_qvx/actuator/zd_kvr_inspire_frames.hpp"
#include "velmora_qvx/sdk/velmora_works/exchange.hpp"

namespace velmora_qvx::actuator {

namespace vw = sdk::velmora_works;

namespace {

void print_line(const std::string& line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

// The range is checked before the cast because 256 would wrap to 0 and address a different ID.
std::uint8_t hand_id(int id) {
  if (id < 0 || id > 255) {
    throw std::out_of_range("hand ID " + std::to_string(id) + " does not fit one byte (0..255)");
  }
  return static_cast<std::uint8_t>(id);
}

// The low 16 bits of the value truncated toward zero (two's complement for negatives).
std::uint16_t low_16_bits(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("position is not a number");
  // Converting a negative or too large double straight to uint16_t is undefined, so the value is
  // first brought into 0..65535: -1 becomes 65535 (FF FF), 1000.7 becomes 1000, 65536 becomes 0.
  double m = std::fmod(std::trunc(value), 65536.0);
  if (m < 0.0) m += 65536.0;
  return static_cast<std::uint16_t>(m);
}

}  // namespace

// The base copies the address before `ip` moves it away. `inbox_` works on `sock`, so `sock` must
// stay declared ahead of it.
ActuatorDexHandInspire::ActuatorDexHandInspire(std::string ip_, VelmoraUDPPort port_,
                                               double timeout, HandNetwork network)
    : velmora_core::ActuatorDexHand(ip_),
      sock(network.address_map),
      ip(std::move(ip_)),
      port(port_),
      timeout_(timeout),
      inbox_(sock, 8, 16) {}

std::optional<Bytes> ActuatorDexHandInspire::request(const Bytes& frame, bool wait_reply) {
  const IpPortAddrType hand{ip, port};
  // A late answer to an earlier request, or to a write that did not wait, would otherwise pass for
  // the answer to this one.
  if (wait_reply) vw::drain_replies(inbox_, hand);
  sock.send_to(frame, hand);  // a failed send is the caller's to handle
  if (!wait_reply) return std::nullopt;
  // The send stays outside this block: its errors reach the caller, while errors during the wait
  // are printed and end as no reply.
  try {
    std::optional<Bytes> reply;
    const bool answered = vw::await_reply(inbox_, hand, vw::deadline_in(timeout_),
                                          [&](const vw::ReceivedDatagram& d) {
                                            // Takes the datagram whatever it holds; checking the
                                            // content is left to the caller, as get_positions
                                            // does.
                                            reply.emplace(d.data.begin(), d.data.end());
                                            return true;
                                          });
    if (!answered) {
      print_line("timed out");
      return std::nullopt;
    }
    return reply;
  } catch (const std::exception& e) {
    print_line(e.what());
    return std::nullopt;
  }
}

std::optional<Bytes> ActuatorDexHandInspire::set_positions(std::span<const double> positions,
                                                           int id, bool wait_reply) {
  const std::uint8_t hand = hand_id(id);
  // A frame carries six values; another count would go out with a length byte that
  // contradicts it.
  if (positions.size() != 6) {
    throw std::invalid_argument("six positions are needed, " + std::to_string(positions.size()) +
                                " given");
  }
  std::uint8_t data[12];
  for (std::size_t k = 0; k < 6; ++k) {
    // Low byte first: 1000 is 0x03E8 and goes out as E8 03.
    const std::uint16_t v = low_16_bits(positions[k]);
    data[2 * k] = static_cast<std::uint8_t>(v & 0xFF);
    data[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  const Bytes frame =
      inspire::request({inspire::kSendHead1, inspire::kSendHead2, hand, inspire::kCmdWrite},
                       inspire::reg::ANGLE_SET, data);
  return request(frame, wait_reply);
}

std::optional<std::vector<int>> ActuatorDexHandInspire::get_positions(int id) {
  const std::uint8_t hand = hand_id(id);
  // 12 is a count of bytes: six positions of two bytes each.
  const Bytes frame =
      inspire::read_request({inspire::kSendHead1, inspire::kSendHead2, hand, inspire::kCmdRead},
                            inspire::reg::ANGLE_ACT, 12);
  const auto reply = request(frame, true);
  if (!reply) return std::nullopt;
  // The decoder throws on a bad reply; caught here, a damaged reply looks to the caller like a
  // missing one.
  try {
    return inspire::decode_six_words_checked(*reply);
  } catch (const std::exception& e) {
    print_line(e.what());
    return std::nullopt;
  }
}

}  // namespace velmora_qvx::actuator
