// The link to an external walking controller: a separate program, by default on this machine,
// that takes the commands stand, zero, walk (with a velocity command) and stop. Each command is
// one JSON text in one UDP datagram to the controller's command port; nothing is awaited. The
// controller may send state datagrams to the link's state socket, which _recv reads.
//
// Command texts, byte for byte (numbers as Python writes floats):
//   {"function": "VardenCommand", "data": {"stand": {}}}
//   {"function": "VardenCommand", "data": {"zero": {}}}
//   {"function": "VardenCommand", "data": {"stop": {}}}
//   {"function": "VardenCommand", "data": {"walk": {"vel_cmd": {"vx": 0.5, "vy": 0.0, "vc": 0.0}}}}
// A velocity that is not finite has no JSON number: the command is refused before it is sent
// (std::invalid_argument) instead of going out as a bare NaN or Infinity the controller's JSON
// reader may not take.
//
// Both sockets are connected to the controller's address, so the system takes state datagrams
// from the controller's state port only; a datagram from anyone else never reaches _recv.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace velmora_qvx::algorithm::qv1::varden {

enum class VardenControlPort : std::uint16_t {
  PORT_COMMAND = 4197,  // commands, link to controller
  PORT_STATE = 4198,    // state, controller to link
};

//---- command records: immutable values, equal when of one type with equal fields ----

struct StandCmd {
  nlohmann::ordered_json to_dict() const;
  std::string to_json() const;
  bool operator==(const StandCmd&) const = default;
};

struct ZeroCmd {
  nlohmann::ordered_json to_dict() const;
  std::string to_json() const;
  bool operator==(const ZeroCmd&) const = default;
};

struct StopCmd {
  nlohmann::ordered_json to_dict() const;
  std::string to_json() const;
  bool operator==(const StopCmd&) const = default;
};

// Forward m/s, lateral m/s and yaw rate rad/s as the controller takes them: passed through.
class WalkCmd {
 public:
  WalkCmd(double vx, double vy, double vc) : vx_(vx), vy_(vy), vc_(vc) {}
  double vx() const { return vx_; }
  double vy() const { return vy_; }
  double vc() const { return vc_; }
  nlohmann::ordered_json to_dict() const;
  // std::invalid_argument when a velocity is not finite.
  std::string to_json() const;
  bool operator==(const WalkCmd&) const = default;

 private:
  double vx_, vy_, vc_;
};

using VardenCommand = std::variant<StandCmd, ZeroCmd, WalkCmd, StopCmd>;

// Where the controller is: its address (a dotted IPv4 address or a host name, resolved once, to
// its first IPv4 address) and its two ports.
struct VardenLinkSettings {
  std::string server_ip = "localhost";
  std::uint16_t command_port = static_cast<std::uint16_t>(VardenControlPort::PORT_COMMAND);
  std::uint16_t state_port = static_cast<std::uint16_t>(VardenControlPort::PORT_STATE);
};

// No answer within the time _recv was given.
class VardenTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AlgorithmQV1VardenControlModel {
 public:
  // Creates and connects both sockets; sends nothing. std::system_error when a socket cannot be
  // made or connected, std::runtime_error when the address cannot be resolved to IPv4.
  explicit AlgorithmQV1VardenControlModel(const std::string& server_ip = "localhost");
  explicit AlgorithmQV1VardenControlModel(const VardenLinkSettings& settings);
  ~AlgorithmQV1VardenControlModel();
  AlgorithmQV1VardenControlModel(const AlgorithmQV1VardenControlModel&) = delete;
  AlgorithmQV1VardenControlModel& operator=(const AlgorithmQV1VardenControlModel&) = delete;

  // The owning task's command (0: send the zero command every tick) and last velocities; the
  // link's own operations neither read nor change them.
  long long command = 0;
  std::optional<double> velocity_x;
  std::optional<double> velocity_y;

  // Sends one command as one datagram. std::system_error when the system refuses the send (a
  // connection-refused error reported by an earlier ICMP answer among them): nothing is sent
  // then, and the next call sends again. std::invalid_argument, nothing sent, for a walk
  // command with a velocity that is not finite.
  void _send(const VardenCommand& cmd);
  // One state datagram's JSON value, read whole up to 1024 bytes (a longer one is cut). Waits
  // without limit, or `timeout` (VardenTimeoutError). A payload that is not JSON text is logged
  // (escaped, bounded) and refused with nlohmann::json::parse_error.
  nlohmann::json _recv(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  void zero();
  void stand();
  void walk(double vx, double vy, double vc);
  void stop();

  // The local address and port of the state socket, where the controller sends its state.
  std::string state_local_ip() const;
  std::uint16_t state_local_port() const;

  static constexpr std::size_t kStateDatagramLimit = 1024;

 private:
  int sock_command_ = -1;
  int sock_state_ = -1;
};

}  // namespace velmora_qvx::algorithm::qv1::varden

template <>
struct std::hash<velmora_qvx::algorithm::qv1::varden::StandCmd> {
  std::size_t operator()(const velmora_qvx::algorithm::qv1::varden::StandCmd&) const noexcept {
    return 0;
  }
};
template <>
struct std::hash<velmora_qvx::algorithm::qv1::varden::ZeroCmd> {
  std::size_t operator()(const velmora_qvx::algorithm::qv1::varden::ZeroCmd&) const noexcept {
    return 0;
  }
};
template <>
struct std::hash<velmora_qvx::algorithm::qv1::varden::StopCmd> {
  std::size_t operator()(const velmora_qvx::algorithm::qv1::varden::StopCmd&) const noexcept {
    return 0;
  }
};
// From the three fields alone; 0.0 and -0.0 compare equal and hash alike.
template <>
struct std::hash<velmora_qvx::algorithm::qv1::varden::WalkCmd> {
  std::size_t operator()(const velmora_qvx::algorithm::qv1::varden::WalkCmd& c) const noexcept {
    const auto h = [](double v) { return std::hash<double>{}(v == 0.0 ? 0.0 : v); };
    std::size_t seed = h(c.vx());
    seed ^= h(c.vy()) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(c.vc()) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};
