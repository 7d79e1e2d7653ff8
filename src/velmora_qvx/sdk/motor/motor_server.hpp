// The motor service: every smart device on the robot's segment, reachable as a motor over
// zenoh. Seven queryables per device under <prefix>/motor/<command>/<id> ("info", "enable",
// "disable", "reboot", "position", "velocity", "torque"); one polling thread that asks every
// discovered device for its position, velocity and torque and keeps the last reading.
//
// Device addresses are robot addresses (motor_id_prefix + id); the device link's address map
// sends them to simulated devices on 127.0.0.x when configured so.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/sdk/velmora_works/common.hpp"
#include "velmora_qvx/sdk/velmora_works/settings.hpp"
#include "velmora_qvx/sdk/velmora_works/threads.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"
#include "velmora_qvx_client/zenoh_session.hpp"

namespace velmora_qvx::sdk::motor {

// What the service last commanded a device to be; never leaves the process.
enum class MotorStatus { UNKNOWN, DISABLED, ENABLED };
// "unknown", "disabled", "enabled".
std::string_view value(MotorStatus status);

// Position, velocity and torque as the device reports them.
using MotorReading = std::array<double, 3>;

struct MotorServerSettings {
  // Leading part of every key.
  std::string prefix = "qv";
  // zenoh configuration entries; empty opens the session with the library's defaults.
  std::vector<velmora_ffi::zenoh::ConfigEntry> zenoh_config;
  // A device's address is this prefix followed by its id in decimal.
  std::string motor_id_prefix = "192.168.137.";
  // Address map, local bind address, discovery endpoint and discovery time-out.
  velmora_works::DeviceLinkSettings device_link = velmora_works::default_device_link_settings();
  // Longest wait for one device's answer.
  double socket_timeout_s = 1.0 / 30.0;
  // Fixed pause after each polling pass.
  double poll_pause_s = 1.0 / 120.0;
  // Called first on the polling thread, before its first pass (a program puts the thread under
  // real-time scheduling there); none by default.
  std::function<void()> on_polling_thread;
};

class MotorServer : public velmora_qvx_client::ZenohSession {
 public:
  // The seven commands, in the order their queryables are declared.
  static constexpr std::array<std::string_view, 7> kCommands = {
      "info", "enable", "disable", "reboot", "position", "velocity", "torque"};
  // Error reply text of a refused query.
  static constexpr std::string_view kInvalid = "INVALID";

  MotorServer();
  explicit MotorServer(MotorServerSettings settings);
  ~MotorServer();
  MotorServer(const MotorServer&) = delete;
  MotorServer& operator=(const MotorServer&) = delete;

  // Starts the polling thread; std::logic_error when it was started before.
  void start();
  // Ends polling and waits for the thread; queries are still answered afterwards.
  // std::logic_error when polling was never started.
  void stop();
  bool polling() const { return thread_.joinable() && running_.load(); }

  // Finds the devices by broadcast discovery, makes them the device map and marks each one
  // DISABLED. When no device answers: logs "Discover failed." and keeps the previous map.
  void discover();

  // The devices found by the last successful discovery, in ascending id order.
  std::vector<std::pair<std::string, velmora_works::VelmoraServer>> discovered_servers() const;
  // Last reading of an address ([0, 0, 0] when never read).
  MotorReading reading(const std::string& ip) const;
  // Enable state of an address as far as the service knows (UNKNOWN when never set).
  MotorStatus status(const std::string& ip) const;
  // Completed polling passes since start().
  std::uint64_t passes() const { return passes_.load(); }

  const MotorServerSettings& settings() const { return settings_; }
  // The local wire endpoint of the service's device socket.
  velmora_works::IpPortAddrType local_endpoint() const { return sock_.local_endpoint(); }

 private:
  using Query = velmora_ffi::zenoh::Query;
  using DeviceMap = std::vector<std::pair<std::string, velmora_works::VelmoraServer>>;

  // Body of the polling thread and one pass of it.
  void update_readings();
  void poll_once(const std::string& ip);

  // A query's key "<prefix>/motor/<command>/<id>" taken apart, with the keys its replies go on.
  struct MotorRequest {
    std::string command;
    std::int64_t motor_id = 0;
    std::string motor_ip;
    std::string reply_key;   // the device's key, or the query's own when it wrote the id otherwise
    std::string status_key;  // where the {"status": "OK"} reply goes
  };
  // One command; true when the command's status reply should follow.
  using Command = bool (MotorServer::*)(const Query&, const MotorRequest&);

  // Handler of all seven queryables; never throws.
  void service_callback(const Query& query);
  void handle(const Query& query);
  // None (after logging why) for a key without an id, or an id that names no single device.
  std::optional<MotorRequest> parse_request(const Query& query) const;
  // The seven commands by name.
  static const std::vector<std::pair<std::string_view, Command>>& commands();
  bool info(const Query& query, const MotorRequest& request);
  bool enable(const Query& query, const MotorRequest& request);
  bool disable(const Query& query, const MotorRequest& request);
  bool reboot(const Query& query, const MotorRequest& request);
  // Read-back or set-point of the kind the command names.
  bool pvc(const Query& query, const MotorRequest& request);

  // Sends one request and returns the first datagram that comes back from `to` within the
  // socket time-out; none on time-out. What `to` sent before the request is discarded.
  std::optional<velmora_works::Bytes> exchange(const velmora_works::Bytes& request,
                                               const velmora_works::IpPortAddrType& to);
  void send(const velmora_works::Bytes& data, const velmora_works::IpPortAddrType& to);
  // JSON port of a device: an absolute encoder's control port is 2333, every other device's
  // 2334.
  velmora_works::VelmoraUDPPort json_port(const std::string& ip) const;

  void set_status(const std::string& ip, MotorStatus s);
  void set_reading(const std::string& ip, const MotorReading& r);

  MotorServerSettings settings_;
  velmora_works::UdpSocket sock_;
  // Files the devices' replies per sender; declared after the socket, so it ends before the
  // socket closes.
  velmora_works::ReceiveThread replies_;
  // One lock per device endpoint (bounded: addresses are motor_id_prefix + 1..254).
  std::mutex& device_lock(const velmora_works::IpPortAddrType& to);
  std::mutex device_locks_mutex_;
  std::map<velmora_works::IpPortAddrType, std::unique_ptr<std::mutex>> device_locks_;

  mutable std::mutex tables_mutex_;
  std::shared_ptr<const DeviceMap> discovered_;
  std::map<std::string, MotorReading> readings_;
  std::map<std::string, MotorStatus> status_;

  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> passes_{0};
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
  std::thread thread_;
  bool started_ = false;

  // Declared last: destroyed first, and destroying a queryable waits for its running handler,
  // so no handler runs once the members above are gone.
  std::map<std::string, velmora_ffi::zenoh::Queryable> services_;
};

}  // namespace velmora_qvx::sdk::motor
