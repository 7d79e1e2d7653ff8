// Simulated dexterous hands: the protocols they speak and the fingers behind them. Pure logic,
// driven by the datagrams handed to them, so they can be tested without sockets. The fingers
// reach a target at once.
//
// VXP hand (the maker's own):
//   control port: [0x01][code][0][id][big-endian singles]: calibration, position, velocity,
//     current targets per finger or for all six, PID gains, limits, PWM, force, PD target,
//     default gains, clear errors. Never answered.
//   communication port: one-byte queries 1..14 answered by ASCII numbers each followed by a
//     blank (the firmware version as text); configuration frames 0x21..0x26 (name, side,
//     address, MAC, serial number, factory reset), not answered; "broadcast" answered by
//     {"type": "VXP-6R" or "VXP-6L", "ip": ...}.
// Inspire hand:
//   control port: register frames (EB 90, id, length, 0x11 read / 0x12 write, address, data,
//     checksum), answered 90 EB ...: a read with the register bytes, a write with one byte 1.
//     Writing the target angles or positions moves the actual ones (-1: that finger stays).
//   communication port: {"method": "SET", "reqTarget": "/config", ..., "static_IP": x}
//     answered {"status": "OK"} (x is remembered, the address is not changed); "get ip"
//     answered {"ip": <address>}.
// Frames a hand cannot read (wrong head, length or checksum, unknown code) are dropped and
// counted, as a hand would drop them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora_qvx/sdk/velmora_works/types.hpp"

namespace velmora_devices {

using velmora_qvx::sdk::velmora_works::Bytes;

class SimulatedVxpHand {
 public:
  struct State {
    std::array<double, 6> angle{-0.5, -0.5, -0.5, -0.5, -0.5, -0.5};
    std::array<double, 6> velocity{};
    std::array<double, 6> current{};
    std::array<double, 6> status{};
    std::array<long long, 6> cnt{};
    std::array<long long, 6> error_code{};
    std::array<double, 18> pos_pid{};
    std::array<double, 18> velocity_pid{};
    std::array<double, 18> current_pid{};
    std::array<double, 12> pos_limit{0, 12, 0, 12, 0, 12, 0, 12, 0, 12, 0, 12};
    std::array<double, 6> velocity_limit{200, 200, 200, 200, 200, 200};
    std::array<double, 6> current_limit{200, 200, 200, 200, 200, 200};
    std::array<double, 6> pwm{};
    std::array<double, 6> force{};
    std::array<double, 2> pd_target{};  // last PD target and omega
    std::string name;
    std::string model = "VXP-6R";
    std::array<std::uint8_t, 4> ip{};
    std::array<std::uint8_t, 4> mac{};
    std::array<std::uint8_t, 4> sn{};
    int calibrations = 0;
    int pid_resets = 0;
    int factory_resets = 0;
    int errors_cleared = 0;
    std::size_t malformed = 0;
  };

  explicit SimulatedVxpHand(std::string model = "VXP-6R", std::string ip = "");

  void handle_ctrl(std::span<const std::uint8_t> data);
  std::optional<Bytes> handle_comm(std::span<const std::uint8_t> data);

  State& state() { return state_; }
  const State& state() const { return state_; }
  std::string firmware = "VXP-6 firmware 1.2.0";

 private:
  State state_;
  std::string ip_;
};

class SimulatedInspireHand {
 public:
  explicit SimulatedInspireHand(std::string ip, int id = 1);

  std::optional<Bytes> handle_ctrl(std::span<const std::uint8_t> data);
  std::optional<Bytes> handle_comm(std::span<const std::uint8_t> data);

  // Six 16-bit registers from `address` on (signed values, little-endian in memory).
  std::array<int, 6> shorts(std::uint16_t address) const;
  void set_shorts(std::uint16_t address, const std::array<int, 6>& values);
  std::array<int, 6> bytes(std::uint16_t address) const;
  void set_bytes(std::uint16_t address, const std::array<int, 6>& values);
  std::uint8_t byte(std::uint16_t address) const { return registers_.at(address); }

  // The address the last set-address request asked for.
  std::string requested_ip;
  std::size_t malformed = 0;
  int id;

 private:
  std::array<std::uint8_t, 2048> registers_{};
  std::string ip_;
};

}  // namespace velmora_devices
