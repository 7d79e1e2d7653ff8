/*
 * Turns calls on the hand into register frames on the control port, each waiting for one reply,
 * and handles address setup on the communication port. Setters and getters pack the current head
 * fields into a request, then go through send_messages or get_messages, which share exchange and
 * turn its exceptions into a logged FAIL or nullopt. Packing happens before those two are entered,
 * so bad values or head fields throw to the caller. set_ip and get_ip open a socket of their own
 * per call and leave the control socket untouched.
 */
#include "velmora_qvx/actuator/zd_kvr_Inspire.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velmora_qvx/actuator/zd_kvr_logger.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/sdk/velmora_works/address_map.hpp"
#include "velmora_qvx/sdk/velmora_works/json_depth.hpp"

namespace velmora_qvx::actuator {

namespace vw = sdk::velmora_works;

// `network` is copied into the base, not moved: the same call also reads its ports, and the
// evaluation order of arguments is unspecified.
InspireHand::InspireHand(std::string ip_, double timeout, HandNetwork network)
    : Hand(std::move(ip_), network.ctrl_port, network.comm_port, timeout, network) {}

// Sends through the lambda and waits on the inbox of `s`. The echo check runs after the wait, so a
// reply that does not match the request ends the exchange with an exception instead of prolonging
// it.
Bytes InspireHand::exchange(std::span<const std::uint8_t> tx_messages) {
  const IpPortAddrType hand{ip, ctrl_port};
  std::optional<Bytes> reply;
  const auto& timeout = s.timeout_time;
  // Without a time-out the wait is still bounded, at 86400 s, which is one day.
  const bool answered = vw::exchange(
      s.inbox(), hand, [&] { s.send_to(tx_messages, hand); },
      vw::deadline_in(timeout ? *timeout : 86400.0),
      [&](const vw::ReceivedDatagram& d) {
        reply.emplace(d.data.begin(), d.data.end());
        return true;
      });
  if (!answered) throw KVRTimeoutError();
  if (!inspire::answers(tx_messages, *reply)) throw std::runtime_error("ReceiveData failed");
  // `*reply` is not a plain local name, so without std::move the buffer would be copied.
  return std::move(*reply);
}

FunctionResult InspireHand::send_messages(std::span<const std::uint8_t> tx_messages) {
  try {
    // The reply is dropped: SUCCESS says that the hand echoed the request, not that it has
    // finished acting on it.
    exchange(tx_messages);
    return FunctionResult::SUCCESS;
  } catch (const std::exception& e) {
    Logger::instance().print_error("send_message failed: " + std::string(e.what()));
    return FunctionResult::FAIL;
  }
}

std::optional<std::vector<int>> InspireHand::get_messages(std::span<const std::uint8_t> tx_messages,
                                                          std::string_view type) {
  try {
    const Bytes reply = exchange(tx_messages);
    // The type is looked up after the exchange, so a request with an unknown type has already gone
    // out when the call ends in nullopt.
    const auto kind = inspire::value_type(type);
    if (!kind) throw std::invalid_argument("Unsupported type: " + base::log_text(type));
    return inspire::decode_values(reply, *kind);
  } catch (const std::exception& e) {
    Logger::instance().print_error("get_message failed: " + std::string(e.what()));
    return std::nullopt;
  }
}

// ---- commands and settings ----

FunctionResult InspireHand::command(std::uint16_t address) {
  // With the default head fields, CLEAR_ERROR (1004 = 0x03EC) goes out as EB 90 01 04 12 EC 03 01
  // 07, the last byte being the checksum.
  return send_messages(inspire::command_request(head(kCmd_Handg3_Write), address, 1));
}

FunctionResult InspireHand::write(std::uint16_t address, std::span<const double> values) {
  return send_messages(inspire::write_request(head(kCmd_Handg3_Write), address, values));
}

FunctionResult InspireHand::clean_error() { return command(inspire::reg::CLEAR_ERROR); }
FunctionResult InspireHand::save_config_flash() { return command(inspire::reg::SAVE); }
FunctionResult InspireHand::reset() { return command(inspire::reg::RESET_PARA); }
FunctionResult InspireHand::calibration() { return command(inspire::reg::GESTURE_FORCE_CLB); }

// Six 16-bit values fill 12 register bytes, so this block at 1020 ends just before
// DEFAULT_SPEED_SET at 1032; a longer write would run into the next setting.
FunctionResult InspireHand::set_current_limit(std::span<const double> current_limit) {
  return write(inspire::reg::CURRENT_LIMIT, current_limit);
}
FunctionResult InspireHand::set_default_speed(std::span<const double> default_speed) {
  return write(inspire::reg::DEFAULT_SPEED_SET, default_speed);
}
FunctionResult InspireHand::set_default_force(std::span<const double> default_force) {
  return write(inspire::reg::DEFAULT_FORCE_SET, default_force);
}
// Values are truncated before packing, so -1 travels as FF FF, but -0.5 becomes 0, which is an
// ordinary target.
FunctionResult InspireHand::set_pos(std::span<const double> pos) {
  return write(inspire::reg::POS_SET, pos);
}
FunctionResult InspireHand::set_angle(std::span<const double> angle) {
  return write(inspire::reg::ANGLE_SET, angle);
}
FunctionResult InspireHand::set_force_limit(std::span<const double> force) {
  return write(inspire::reg::FORCE_SET, force);
}
FunctionResult InspireHand::set_speed(std::span<const double> speed) {
  return write(inspire::reg::SPEED_SET, speed);
}

// ---- reads ----

std::optional<std::vector<int>> InspireHand::read(std::uint16_t address, std::uint8_t count,
                                                  std::string_view type) {
  // `count` is in register bytes, not values: six shorts need 12. It must fit `type`, which
  // decides how the reply is split.
  return get_messages(inspire::read_request(head(kCmd_Handg3_Read), address, count), type);
}

std::optional<std::vector<int>> InspireHand::get_pos() {
  return read(inspire::reg::POS_ACT, 12, "6short");
}
std::optional<std::vector<int>> InspireHand::get_angle() {
  return read(inspire::reg::ANGLE_ACT, 12, "6short");
}
std::optional<std::vector<int>> InspireHand::get_force() {
  return read(inspire::reg::FORCE_ACT, 12, "6short");
}
std::optional<std::vector<int>> InspireHand::get_current() {
  return read(inspire::reg::CURRENT, 12, "6short");
}
// One unsigned byte per finger, so 6 register bytes are read and values lie in 0..255.
std::optional<std::vector<int>> InspireHand::get_error_code() {
  return read(inspire::reg::ERROR, 6, "6byte");
}
std::optional<std::vector<int>> InspireHand::get_status() {
  return read(inspire::reg::STATUS, 6, "6byte");
}
std::optional<std::vector<int>> InspireHand::get_temperature() {
  return read(inspire::reg::TEMP, 6, "6byte");
}

std::optional<std::string_view> InspireHand::status_text(int code) {
  static constexpr std::array<std::string_view, 7> kTexts{
      "Releasing",
      "Grasping",
      "Stop",
      "Force Stop",
      "Stop due to Current Protection",
      "Stop due to Electric Cylinder Stall",
      "Stop due to Electric Cylinder Malfunction"};
  // The negative test must come before the cast, which would turn -1 into a huge index. Code 7 is
  // the first one past the table.
  if (code < 0 || code >= static_cast<int>(kTexts.size())) return std::nullopt;
  return kTexts[static_cast<std::size_t>(code)];
}

// ---- network configuration ----

FunctionResult InspireHand::set_ip(const std::string& new_ip) {
  // The hand stores what it is given: only an IPv4 address goes out.
  if (!vw::parse_ipv4(new_ip)) {
    throw std::invalid_argument("not an IPv4 address: " + base::log_text(new_ip));
  }
  // ordered_json keeps insertion order, so the keys go out in the order they are set here.
  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["method"] = "SET";
  request["reqTarget"] = "/config";
  request["property"] = "";
  request["static_IP"] = new_ip;
  const Bytes payload = vw::to_bytes(base::json_dumps(request));

  // A separate socket keeps this reply out of the control inbox and lets the configuration
  // time-out differ from that of `s`.
  KVRSocket sock(ip, network_.config_timeout_s, network_.broadcast_ip, false, network_.address_map);
  const IpPortAddrType hand{ip, comm_port};
  // Errors of the socket and the send reach the caller; what follows the send ends in FAIL.
  sock.send_to(payload, hand);
  try {
    std::optional<Bytes> reply;
    const bool answered =
        vw::await_reply(sock.inbox(), hand, vw::deadline_in(network_.config_timeout_s),
                        [&](const vw::ReceivedDatagram& d) {
                          reply.emplace(d.data.begin(), d.data.end());
                          return true;
                        });
    if (!answered) return FunctionResult::FAIL;
    const auto doc = vw::parse_outside_json(*reply);
    // A reply that is valid JSON but no object, such as an array, has no "status" to look up.
    if (!doc.is_object()) return FunctionResult::FAIL;
    const auto status = doc.find("status");
    // Checking the type first makes a numeric status a plain FAIL rather than a conversion error.
    if (status == doc.end() || !status->is_string()) return FunctionResult::FAIL;
    // The match is exact: "ok" in lower case counts as FAIL.
    return status->get<std::string>() == "OK" ? FunctionResult::SUCCESS : FunctionResult::FAIL;
  } catch (const std::exception&) {
    return FunctionResult::FAIL;
  }
}

IpPortAddrType InspireHand::get_ip() {
  KVRSocket sock(network_.broadcast_ip, network_.config_timeout_s, network_.broadcast_ip, false,
                 network_.address_map);
  std::string bind_ip = network_.query_bind_ip;
  if (bind_ip.empty()) {
    bind_ip = vw::is_loopback_ipv4(network_.address_map.to_wire(ip)) ? "127.0.0.1" : "0.0.0.0";
  }
  // Binding comes before the send, so that the query leaves from comm_port and the answer returns
  // to it; a failed bind throws with nothing sent.
  sock.socket.bind(bind_ip, comm_port);
  const IpPortAddrType hand{ip, comm_port};
  sock.send_to(vw::to_bytes("get ip"), hand);
  // Only the addressed hand answers a unicast query; a query to the segment's broadcast
  // address is answered by every device on it, and the first answer decides.
  const bool anyone = ip == network_.broadcast_ip;
  // One deadline covers the whole loop, so datagrams from other senders cannot extend the wait.
  const auto deadline = vw::deadline_in(network_.config_timeout_s);
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - vw::ExchangeClock::now()).count();
    // The remaining time is tested first because a negative wait means no limit, as in
    // KVRSocket::recv_from, which passes -1.0 for that.
    if (left <= 0.0 || sock.socket.wait(left) == vw::UdpSocket::Wait::TIMEOUT) {
      throw KVRTimeoutError();
    }
    auto msg = sock.socket.try_receive(1024);
    // A wait can end with nothing left to read; the loop then tries again with the time that
    // remains.
    if (!msg) continue;
    // For a broadcast query the sender's port alone must match; otherwise both address and port
    // must be the hand's.
    if (anyone ? msg->addr.port != comm_port : msg->addr != hand) continue;
    fmt::print("Received message from ({}, {}): {}\n", base::str_repr(msg->addr.ip), msg->addr.port,
               base::log_bytes(msg->data));
    std::fflush(stdout);
    // The result is the sender's address as received; the content of the answer is printed but not
    // interpreted.
    return msg->addr;
  }
}

}  // namespace velmora_qvx::actuator
