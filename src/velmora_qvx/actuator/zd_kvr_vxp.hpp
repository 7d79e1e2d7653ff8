// Client of the maker's six-finger VXP hand. One object speaks to one hand, synchronously, on
// the caller's thread; it serves one thread at a time.
//
// Fingers: 1 index, 2 middle, 3 ring, 4 little, 5 thumb-1, 6 thumb-2; 0 addresses all six in
// the motion commands that have an all-fingers form. Commands go to the control port and are
// not answered (SUCCESS means the datagram left); queries go to the communication port and are
// answered by text. Frames: zd_kvr_vxp_frames.hpp.
//
// Replies carry no code, so a query accepts only a datagram from the hand's own address and
// port, and drops whatever the hand sent before the query (a reply that came after its own
// query gave up would otherwise answer this one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora_qvx/actuator/zd_kvr_base.hpp"
#include "velmora_qvx/actuator/zd_kvr_vxp_frames.hpp"

namespace velmora_qvx::actuator {

class DexHand : public Hand {
 public:
  // Ports from `network` (2333 and 2334 on the robot). Sends nothing.
  explicit DexHand(std::string ip, double timeout = 0.1, HandNetwork network = {});

  // One datagram to `port`; no reply read. FAIL (after one "send_message failed: {}" line) when
  // the send fails or is cut short.
  FunctionResult send_messages(std::span<const std::uint8_t> tx_messages, VelmoraUDPPort port);
  // One request/reply exchange on the communication port: the reply's bytes (at most 1024),
  // or none after one "get_message failed: {}" line.
  std::optional<Bytes> get_messages(std::span<const std::uint8_t> tx_messages);

  static std::vector<long long> string2int(std::optional<std::span<const std::uint8_t>> val) {
    return vxp::string2int(val);
  }
  static std::vector<double> string2float(std::optional<std::span<const std::uint8_t>> val) {
    return vxp::string2float(val);
  }

  // ---- queries: empty when the hand does not answer; std::invalid_argument for a reply
  // ---- holding a token that is no number ----
  std::vector<long long> get_cnt();
  std::vector<double> get_angle();
  std::vector<double> get_velocity();
  std::vector<double> get_current();
  std::vector<double> get_status();
  std::vector<long long> get_error_code();
  std::vector<double> get_pos_pid();
  std::vector<double> get_velocity_pid();
  std::vector<double> get_current_pid();
  std::vector<double> get_pos_limited();
  std::vector<double> get_velocity_limited();
  std::vector<double> get_current_limited();
  std::optional<Bytes> get_firmware_version();

  // ---- motion and tuning commands (control port). An argument that cannot be encoded throws
  // ---- and nothing is sent: a finger id outside 0..255 (std::out_of_range), a sequence too
  // ---- short (std::out_of_range), a number where six are needed or the reverse
  // ---- (std::invalid_argument), a finite value too large for a single (std::overflow_error).
  FunctionResult calibration();
  FunctionResult reset_pid_default();
  // id 1..255: one finger, one value (the id truncated toward zero); id 0: all six fingers.
  FunctionResult set_angle(double id, double angle);
  FunctionResult set_angle(double id, std::span<const double> angle);
  FunctionResult set_velocity(double id, double velocity);
  FunctionResult set_velocity(double id, std::span<const double> velocity);
  FunctionResult set_current(double id, double current);
  FunctionResult set_current(double id, std::span<const double> current);
  // Gains p, i, d (the first three values); id written as given, 0 included.
  FunctionResult set_pos_pid(long long id, std::span<const double> pid);
  FunctionResult set_velocity_pid(long long id, std::span<const double> pid);
  FunctionResult set_current_pid(long long id, std::span<const double> pid);
  // Low and high bound (the first two values).
  FunctionResult set_pos_limit(long long id, std::span<const double> limit);
  FunctionResult set_velocity_limit(long long id, double limit);
  FunctionResult set_current_limit(long long id, double limit);
  FunctionResult set_pwm(std::span<const double> target);
  FunctionResult set_force(std::span<const double> force);
  // PD-mode target; omega goes out truncated to a whole number (2.7 as 2.0), as the hand's
  // protocol has it.
  FunctionResult set_pd_control(double id, double target, double w);
  FunctionResult clean_error();

  // ---- network configuration (communication port, not answered) ----
  FunctionResult set_hand(const std::string& name);
  // "right" or "left" exactly; any other text sends nothing and gives FAIL.
  FunctionResult set_type(const std::string& type = "right");
  // Four dotted numbers 0..255; otherwise "An error occurred: ..." on standard output, nothing
  // sent, FAIL. MAC and serial number carry four numbers too.
  FunctionResult set_ip(const std::string& ip);
  FunctionResult set_mac(const std::string& mac);
  FunctionResult set_SN(const std::string& sn);
  // Restores the hand's factory defaults.
  FunctionResult reset();
  // Finds a hand by broadcast: the address of the first VXP hand that answers from the
  // communication port, or none (after 0.1 s without an answer, or a malformed answer). The
  // answer is a hint: anyone on the segment can send it. The client's `ip` is not changed.
  std::optional<std::string> get_ip();

 private:
  FunctionResult send_ctrl(const Bytes& frame) { return send_messages(frame, ctrl_port); }
  FunctionResult send_comm(const Bytes& frame) { return send_messages(frame, comm_port); }
  FunctionResult motion(vxp::Command one, vxp::Command all, double id, double value);
  FunctionResult motion(vxp::Command all, double id, std::span<const double> values);
  FunctionResult dotted(vxp::Config first, const std::string& text);
  std::optional<Bytes> query(vxp::Query code);
};

}  // namespace velmora_qvx::actuator
