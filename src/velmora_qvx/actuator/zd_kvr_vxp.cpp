/*
 * Turns calls on a hand object into single datagrams and, for queries, turns the text that comes
 * back into numbers. Commands are encoded by the vxp frame builders, then pass through send_ctrl
 * or send_comm to send_messages, which reports a socket failure as FAIL. Encoding runs before
 * send_messages, so a bad argument to a motion or tuning command leaves as an exception, not as
 * FAIL. Queries go through get_messages, and their text then goes to string2int or string2float,
 * except for the firmware version, which is returned raw. Commands and queries share the inherited
 * socket `s`, while discovery opens one of its own.
 */
#include "velmora_qvx/actuator/zd_kvr_vxp.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "velmora_qvx/actuator/zd_kvr_logger.hpp"
#include "velmora_qvx/base/log_text.hpp"

namespace velmora_qvx::actuator {

namespace vw = sdk::velmora_works;
using vxp::Command;
using vxp::Config;
using vxp::Query;

namespace {

void print_line(const std::string& line) {
  fmt::print("{}\n", line);
  // Flushed at once, so the line also shows up promptly when standard output is a pipe or a file.
  std::fflush(stdout);
}

// Extra values are ignored rather than refused: seven values with n = 6 give the first six. The
// result points into the caller's sequence and owns nothing.
std::span<const double> first(std::span<const double> values, std::size_t n) {
  // Index error, as reading element n-1 of a shorter sequence would raise.
  if (values.size() < n) {
    throw std::out_of_range("sequence of " + std::to_string(values.size()) +
                            " values where at least " + std::to_string(n) + " are needed");
  }
  return values.first(n);
}

// Keeps "no reply" apart from "empty reply" and copies nothing. The span is valid only as long as
// `reply` lives; the getters below pass a temporary, which lasts until the parser around the call
// has returned.
std::optional<std::span<const std::uint8_t>> view(const std::optional<Bytes>& reply) {
  if (!reply) return std::nullopt;
  return std::span<const std::uint8_t>(*reply);
}

}  // namespace

DexHand::DexHand(std::string ip_, double timeout, HandNetwork network)
    : Hand(std::move(ip_), network.ctrl_port, network.comm_port, timeout, network) {}

FunctionResult DexHand::send_messages(std::span<const std::uint8_t> tx_messages,
                                      VelmoraUDPPort port) {
  try {
    const std::size_t sent = s.send_to(tx_messages, {ip, port});
    // A datagram cut short is of no use to the hand, so a short count takes the same path as a
    // socket error: one log line and FAIL.
    if (sent != tx_messages.size()) throw std::runtime_error("SendData failed");
    return FunctionResult::SUCCESS;
  } catch (const std::exception& e) {
    Logger::instance().print_error("send_message failed: " + std::string(e.what()));
    return FunctionResult::FAIL;
  }
}

std::optional<Bytes> DexHand::get_messages(std::span<const std::uint8_t> tx_messages) {
  const IpPortAddrType hand{ip, comm_port};
  try {
    std::optional<Bytes> reply;
    const auto& timeout = s.timeout_time;
    // A socket without a time-out still needs a finite deadline here, so it gets 86400 seconds,
    // one day.
    const auto deadline = vw::deadline_in(timeout ? *timeout : 86400.0);
    const bool answered = vw::exchange(
        s.inbox(), hand, [&] { s.send_to(tx_messages, hand); }, deadline,
        [&](const vw::ReceivedDatagram& d) {
          // The bytes are copied into `reply`, and returning true accepts the first datagram
          // offered. A datagram without content still sets `reply`, to an empty byte string, so
          // the caller can tell it from no answer.
          reply.emplace(d.data.begin(), d.data.end());
          return true;
        });
    // Thrown inside the try block on purpose: silence ends in the handler below like other
    // failures, logged as "get_message failed: timed out" and returned as none.
    if (!answered) throw KVRTimeoutError();
    return reply;
  } catch (const std::exception& e) {
    Logger::instance().print_error("get_message failed: " + std::string(e.what()));
    return std::nullopt;
  }
}

std::optional<Bytes> DexHand::query(Query code) {
  // A request is the bare code byte, without the header that command frames carry.
  const std::array<std::uint8_t, 1> request{static_cast<std::uint8_t>(code)};
  return get_messages(request);
}

// For the number getters an empty vector can mean no answer, or an answer without a single blank
// in it, because the parsers take only tokens that a blank ends. A malformed token throws out of
// the getter, since parsing happens after get_messages has left its own handler.
std::vector<long long> DexHand::get_cnt() { return string2int(view(query(Query::CNT))); }
std::vector<double> DexHand::get_angle() { return string2float(view(query(Query::ANGLE))); }
std::vector<double> DexHand::get_velocity() { return string2float(view(query(Query::VELOCITY))); }
std::vector<double> DexHand::get_current() { return string2float(view(query(Query::CURRENT))); }
std::vector<double> DexHand::get_status() { return string2float(view(query(Query::STATUS))); }
std::vector<long long> DexHand::get_error_code() {
  return string2int(view(query(Query::ERROR_CODE)));
}
std::vector<double> DexHand::get_pos_pid() { return string2float(view(query(Query::POS_PID))); }
std::vector<double> DexHand::get_velocity_pid() {
  return string2float(view(query(Query::VELOCITY_PID)));
}
std::vector<double> DexHand::get_current_pid() {
  return string2float(view(query(Query::CURRENT_PID)));
}
std::vector<double> DexHand::get_pos_limited() {
  return string2float(view(query(Query::POS_LIMITED)));
}
std::vector<double> DexHand::get_velocity_limited() {
  return string2float(view(query(Query::VELOCITY_LIMITED)));
}
std::vector<double> DexHand::get_current_limited() {
  return string2float(view(query(Query::CURRENT_LIMITED)));
}
std::optional<Bytes> DexHand::get_firmware_version() { return query(Query::FIRMWARE_VERSION); }

// ---- motion and tuning ----

FunctionResult DexHand::calibration() { return send_ctrl(vxp::short_frame(Command::CALIBRATION)); }

FunctionResult DexHand::reset_pid_default() {
  return send_ctrl(vxp::short_frame(Command::RESET_PID_DEFAULT));
}

FunctionResult DexHand::motion(Command one, Command, double id, double value) {
  // Compared before truncation, and -0.0 counts as 0 too. A single value for id 0 is refused
  // instead of being spread over six fingers.
  if (id == 0.0) {
    throw std::invalid_argument("finger id 0 addresses all six fingers: give six values");
  }
  const std::array<double, 1> v{value};
  // For example, finger 2 with value 30.0 gives an eight-byte frame: 01, the code, 00, 02, then 41
  // F0 00 00.
  return send_ctrl(vxp::command_frame(one, vxp::finger_id(id), v));
}

FunctionResult DexHand::motion(Command all, double id, std::span<const double> values) {
  // NaN is unequal to 0 as well, so it is refused here. Past this check the id byte is known to be
  // 0 and is written as a constant.
  if (id != 0.0) {
    throw std::invalid_argument("finger id " + std::to_string(id) +
                                " addresses one finger: give one value");
  }
  return send_ctrl(vxp::command_frame(all, 0, first(values, vxp::kFingers)));
}

FunctionResult DexHand::set_angle(double id, double angle) {
  return motion(Command::SET_ANGLE, Command::SET_ANGLE_ALL, id, angle);
}
FunctionResult DexHand::set_angle(double id, std::span<const double> angle) {
  return motion(Command::SET_ANGLE_ALL, id, angle);
}
FunctionResult DexHand::set_velocity(double id, double velocity) {
  return motion(Command::SET_VELOCITY, Command::SET_VELOCITY_ALL, id, velocity);
}
FunctionResult DexHand::set_velocity(double id, std::span<const double> velocity) {
  return motion(Command::SET_VELOCITY_ALL, id, velocity);
}
FunctionResult DexHand::set_current(double id, double current) {
  return motion(Command::SET_CURRENT, Command::SET_CURRENT_ALL, id, current);
}
FunctionResult DexHand::set_current(double id, std::span<const double> current) {
  return motion(Command::SET_CURRENT_ALL, id, current);
}

// Unlike the motion setters, the tuning setters take a whole-number id and have no all-fingers
// variant; the id is range-checked and goes into the frame unchanged. The order p, i, d is the
// order on the wire.
FunctionResult DexHand::set_pos_pid(long long id, std::span<const double> pid) {
  return send_ctrl(vxp::command_frame(Command::SET_POS_PID, vxp::finger_id(id), first(pid, 3)));
}
FunctionResult DexHand::set_velocity_pid(long long id, std::span<const double> pid) {
  return send_ctrl(
      vxp::command_frame(Command::SET_VELOCITY_PID, vxp::finger_id(id), first(pid, 3)));
}
FunctionResult DexHand::set_current_pid(long long id, std::span<const double> pid) {
  return send_ctrl(vxp::command_frame(Command::SET_CURRENT_PID, vxp::finger_id(id), first(pid, 3)));
}

FunctionResult DexHand::set_pos_limit(long long id, std::span<const double> limit) {
  return send_ctrl(vxp::command_frame(Command::SET_POS_LIMIT, vxp::finger_id(id), first(limit, 2)));
}
FunctionResult DexHand::set_velocity_limit(long long id, double limit) {
  // command_frame takes a sequence, so the single limit is wrapped in a one-element array that
  // outlives the call.
  const std::array<double, 1> v{limit};
  return send_ctrl(vxp::command_frame(Command::SET_VELOCITY_LIMIT, vxp::finger_id(id), v));
}
FunctionResult DexHand::set_current_limit(long long id, double limit) {
  const std::array<double, 1> v{limit};
  return send_ctrl(vxp::command_frame(Command::SET_CURRENT_LIMIT, vxp::finger_id(id), v));
}

// Takes no finger id: the id byte is 0 and six values are required, in finger order.
FunctionResult DexHand::set_pwm(std::span<const double> target) {
  return send_ctrl(vxp::command_frame(Command::SET_PWM, 0, first(target, vxp::kFingers)));
}
FunctionResult DexHand::set_force(std::span<const double> force) {
  return send_ctrl(vxp::command_frame(Command::SET_FORCE, 0, first(force, vxp::kFingers)));
}

FunctionResult DexHand::set_pd_control(double id, double target, double w) {
  const std::uint8_t finger = vxp::finger_id(id);
  // to_float32 lets NaN and infinity pass, so `w` has to be checked here, before the truncation.
  if (std::isnan(w)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(w)) throw std::overflow_error("cannot convert float infinity to integer");
  // Truncation goes toward zero: 2.7 is sent as 2.0 and -2.7 as -2.0. The target keeps its
  // fraction.
  const std::array<double, 2> v{target, std::trunc(w)};
  return send_ctrl(vxp::command_frame(Command::SET_PD_CONTROL, finger, v));
}

FunctionResult DexHand::clean_error() {
  // An empty value list leaves only the four header bytes.
  return send_ctrl(vxp::command_frame(Command::CLEAN_ERROR, 0, {}));
}

// ---- network configuration ----

FunctionResult DexHand::set_hand(const std::string& name) {
  return send_comm(vxp::set_hand_frame(name));
}

FunctionResult DexHand::set_type(const std::string& type) {
  // Has no initial value: the two accepted spellings set it, and the remaining branch returns
  // before it is read. The comparison is exact, so "Right" is refused.
  std::uint8_t side;
  if (type == "right") {
    side = 1;
  } else if (type == "left") {
    side = 0;
  } else {
    // Nothing is sent for a side the hand does not know.
    Logger::instance().print_error("set_type failed: unknown side " + base::log_text(type));
    return FunctionResult::FAIL;
  }
  return send_comm(Bytes{static_cast<std::uint8_t>(Config::SET_TYPE), side});
}

FunctionResult DexHand::dotted(Config first_byte, const std::string& text) {
  Bytes frame;
  try {
    // Only the encoding is inside the try block. A failure of the send itself is reported by
    // send_messages through the logger, not by the line printed here.
    frame = vxp::dotted_frame(first_byte, text);
  } catch (const std::exception& e) {
    print_line("An error occurred: " + std::string(e.what()));
    return FunctionResult::FAIL;
  }
  return send_comm(frame);
}

// Changes the address on the hand only. This object goes on sending to its stored `ip`, so
// reaching the hand at a new address takes a new client.
FunctionResult DexHand::set_ip(const std::string& ip_) { return dotted(Config::SET_IP, ip_); }
FunctionResult DexHand::set_mac(const std::string& mac) { return dotted(Config::SET_MAC, mac); }
FunctionResult DexHand::set_SN(const std::string& sn) { return dotted(Config::SET_SN, sn); }

FunctionResult DexHand::reset() {
  return send_comm(Bytes{static_cast<std::uint8_t>(Config::RESET)});
}

std::optional<std::string> DexHand::get_ip() {
  // A separate socket keeps the broadcast answers away from the query traffic on `s`, and gives
  // the search its own time-out. It closes when the function returns.
  KVRSocket sock(network_.broadcast_ip, network_.config_timeout_s, network_.broadcast_ip, false,
                 network_.address_map);
  const auto request = vw::to_bytes(vxp::kDiscoveryRequest);
  // Stands before the try block, so a failed send reaches the caller as an exception, while a
  // failed receive gives none.
  sock.send_to(request, {network_.broadcast_ip, comm_port});
  // Every answer within the time-out of the previous one keeps the search going; a bound on
  // the answers looked at keeps a flood from holding the caller.
  constexpr int kMaxAnswers = 256;
  try {
    // The time-out restarts with each receive, so the search may last up to 256 times as long:
    // about 25.6 s with a time-out of 0.1 s. Datagrams from other ports use up the count too.
    for (int i = 0; i < kMaxAnswers; ++i) {
      auto [data, sender] = sock.recv_from(1024);
      // A hand answers from its communication port; datagrams from elsewhere are no answer.
      if (sender.port != comm_port) continue;
      // An answer that cannot be read makes this throw, which ends the search in the last handler.
      // A readable answer of another model only moves on to the next datagram.
      const std::string type = vxp::discovery_type(data);
      if (vxp::is_vxp_model(type)) {
        print_line("Found : " + base::log_text(type) + " " + sender.ip);
        return sender.ip;
      }
    }
    print_line("zd_dh.get_root() except");
    return std::nullopt;
  } catch (const KVRTimeoutError&) {
    // This handler must stay ahead of the general one, which would otherwise catch the time-out as
    // well, as KVRTimeoutError derives from std::exception.
    print_line("Didn't receive anymore data! [Timeout]");
    return std::nullopt;
  } catch (const std::exception&) {
    print_line("zd_dh.get_root() except");
    return std::nullopt;
  }
}

}  // namespace velmora_qvx::actuator
