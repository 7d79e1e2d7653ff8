// Common base of the dexterous-hand clients: the hand's address, its two ports and the one
// socket through which the client talks to it. The base's operations do nothing and return
// the absent result (std::nullopt); each client hides those it serves with its own, whose
// parameters may differ (a finger id first, no port).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "velmora_qvx/actuator/hand_network.hpp"
#include "velmora_qvx/actuator/zd_kvr_predefine.hpp"
#include "velmora_qvx/actuator/zd_kvr_socket.hpp"

namespace velmora_qvx::actuator {

class Hand {
 public:
  // Stores the ports and the address, then opens the socket (time-out `timeout` seconds, none
  // for no limit). Sends nothing. Throws what the socket throws.
  Hand(std::string ip, VelmoraUDPPort ctrl_port = KVRPort::PORT_CTRL,
       VelmoraUDPPort comm_port = KVRPort::PORT_COMM, std::optional<double> timeout = 0.1,
       HandNetwork network = {});
  virtual ~Hand() = default;
  Hand(const Hand&) = delete;
  Hand& operator=(const Hand&) = delete;

  const VelmoraUDPPort ctrl_port;
  const VelmoraUDPPort comm_port;
  const std::string ip;
  KVRSocket s;

  // ---- operations every client offers; the base's bodies do nothing ----
  std::nullopt_t send_messages(std::span<const std::uint8_t>, VelmoraUDPPort) {
    return std::nullopt;
  }
  std::nullopt_t get_messages(std::span<const std::uint8_t>) { return std::nullopt; }
  std::nullopt_t clean_error() { return std::nullopt; }
  std::nullopt_t save_config_flash() { return std::nullopt; }
  std::nullopt_t reset() { return std::nullopt; }
  std::nullopt_t calibration() { return std::nullopt; }
  std::nullopt_t set_ip(const std::string&) { return std::nullopt; }
  std::nullopt_t get_ip() { return std::nullopt; }
  std::nullopt_t set_current_limit(std::span<const double>) { return std::nullopt; }
  std::nullopt_t set_force_limit(std::span<const double>) { return std::nullopt; }
  std::nullopt_t set_speed(std::span<const double>) { return std::nullopt; }
  std::nullopt_t set_pos(std::span<const double>) { return std::nullopt; }
  std::nullopt_t set_angle(std::span<const double>) { return std::nullopt; }
  std::nullopt_t get_pos() { return std::nullopt; }
  std::nullopt_t get_angle() { return std::nullopt; }
  std::nullopt_t get_force() { return std::nullopt; }
  std::nullopt_t get_current() { return std::nullopt; }
  std::nullopt_t get_error_code() { return std::nullopt; }
  std::nullopt_t get_status() { return std::nullopt; }
  std::nullopt_t get_temperature() { return std::nullopt; }

 protected:
  const HandNetwork network_;
};

}  // namespace velmora_qvx::actuator
