// Client of the Inspire dexterous hand: register reads and writes on the control port (one
// request, one reply, frames in zd_kvr_inspire_frames.hpp), and network configuration on the
// communication port. One object serves one thread at a time.
//
// A reply counts when it comes from the hand's own address and port and echoes the request's
// command and register address low byte; whatever the hand sent before a request (a reply that
// came after its own exchange gave up) is dropped first.
//
// Finger values: six, in the hand's register order, which begins with the little finger and
// then the ring finger.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_qvx/actuator/zd_kvr_base.hpp"
#include "velmora_qvx/actuator/zd_kvr_inspire_frames.hpp"

namespace velmora_qvx::actuator {

class InspireHand : public Hand {
 public:
  // Ports from `network` (2333 and 2334 on the robot). Sends nothing.
  explicit InspireHand(std::string ip, double timeout = 0.1, HandNetwork network = {});

  // Protocol fields, read anew for every frame; a value outside 0..255 fails the packing.
  long long kSend_Frame_Head1 = inspire::kSendHead1;
  long long kSend_Frame_Head2 = inspire::kSendHead2;
  long long ID = 1;
  long long kRcv_Frame_Head1 = inspire::kReceiveHead1;
  long long kRcv_Frame_Head2 = inspire::kReceiveHead2;
  long long kCmd_Handg3_Read = inspire::kCmdRead;
  long long kCmd_Handg3_Write = inspire::kCmdWrite;

  // "send message using udp socket for inspire hand": one exchange; SUCCESS when the reply
  // answers the request, else FAIL after one "send_message failed: {}" line.
  FunctionResult send_messages(std::span<const std::uint8_t> tx_messages);
  // "get message using udp socket from inspire hand": one exchange; the reply's values decoded
  // as "6short" or "6byte", or none after one "get_message failed: {}" line.
  std::optional<std::vector<int>> get_messages(std::span<const std::uint8_t> tx_messages,
                                               std::string_view type = "6short");

  // ---- network configuration (communication port, a socket of the call's own) ----
  // Asks the hand to take a new static address; SUCCESS when it answers with "status" "OK".
  // The client keeps talking to its old address. A text that is no IPv4 address throws
  // std::invalid_argument and nothing is sent.
  FunctionResult set_ip(const std::string& ip);
  // Sends "get ip" to the hand from the local communication port and returns who answered (an
  // answer from the hand's address; from any device when `ip` is the segment's broadcast
  // address), printing one line about it. Throws KVRTimeoutError without an answer within
  // 0.1 s, std::system_error when the local port cannot be bound.
  IpPortAddrType get_ip();

  // ---- commands: write 1 to a one-byte register ----
  FunctionResult clean_error();        // "clean errors of current or  Electric Cylinder."
  FunctionResult save_config_flash();  // "save parameters to flash."
  FunctionResult reset();              // "reset to factory defaults."
  FunctionResult calibration();        // "Force sensor calibration, continue for about 10 seconds."

  // ---- six-value settings: the first six values, truncated toward zero; fewer than six or a
  // ---- value outside -32768..32767 throws std::out_of_range and nothing is sent ----
  FunctionResult set_current_limit(std::span<const double> current_limit);
  FunctionResult set_default_speed(std::span<const double> default_speed);
  FunctionResult set_default_force(std::span<const double> default_force);
  FunctionResult set_pos(std::span<const double> pos);      // -1: that finger does not move
  FunctionResult set_angle(std::span<const double> angle);  // -1: that finger does not move
  FunctionResult set_force_limit(std::span<const double> force);
  FunctionResult set_speed(std::span<const double> speed);

  // ---- state reads: six values, or none when the exchange failed ----
  std::optional<std::vector<int>> get_pos();          // "Get the position status information."
  std::optional<std::vector<int>> get_angle();        // "Get the angle status information."
  std::optional<std::vector<int>> get_force();        // "Get the force status information."
  std::optional<std::vector<int>> get_current();      // "Get the current status information."
  std::optional<std::vector<int>> get_error_code();   // "get error code of 6 fingers"
  std::optional<std::vector<int>> get_status();       // "get status 0-7 of 6 fingers"
  std::optional<std::vector<int>> get_temperature();  // "get temperature of 6 fingers"

  // The text of a finger state code ("Releasing", "Grasping", ...); none beyond 6.
  static std::optional<std::string_view> status_text(int code);

 private:
  inspire::FrameHead head(long long command) const {
    return {kSend_Frame_Head1, kSend_Frame_Head2, ID, command};
  }
  // One exchange on the control port; the accepted reply, or throws with the failure's text.
  Bytes exchange(std::span<const std::uint8_t> tx_messages);
  FunctionResult write(std::uint16_t address, std::span<const double> values);
  FunctionResult command(std::uint16_t address);
  std::optional<std::vector<int>> read(std::uint16_t address, std::uint8_t count,
                                       std::string_view type);
};

}  // namespace velmora_qvx::actuator
