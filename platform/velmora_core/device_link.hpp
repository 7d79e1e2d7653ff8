// How the framework's device objects reach the smart actuators and absolute encoders. The
// process's link runs over the device-link client (zd_device_link.hpp); unit tests give a fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_qvx/sdk/velmora_works/common.hpp"

namespace velmora_core {

enum class DeviceKind { ACTUATOR, ENCODER };

// The fast packets' identifiers are the device link's own.
using velmora_qvx::sdk::velmora_works::ZDFastIdentifier;

// A GET_PVC reply: position (deg), velocity (deg/s), torque.
struct PvcReading {
  double position = 0.0;
  double velocity = 0.0;
  double torque = 0.0;
  // How many replies came, when this is the freshest of several taken at once (what a device
  // sent since its last request); a reply says nothing of the request it answers, so whoever
  // matches replies to requests counts them.
  std::uint32_t replies = 1;
};

// A device as a link resolved it, once: its address mapped to the wire, parsed and checked, where
// its replies are filed known. The calls a tick makes take it instead of the address, so a tick
// looks nothing up. Made by DeviceLink::device(); lives as long as that link, and is passed only
// to the link that made it.
class LinkDevice {
 public:
  explicit LinkDevice(std::string ip_) : ip(std::move(ip_)) {}
  virtual ~LinkDevice() = default;
  LinkDevice(const LinkDevice&) = delete;
  LinkDevice& operator=(const LinkDevice&) = delete;

  const std::string ip;
};

class DeviceLink {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~DeviceLink() = default;

  // The device at `ip`, resolved at its first use; every later call returns the same object.
  // Any thread.
  virtual const LinkDevice& device(const std::string& ip);

  // Queues one payload-less fast packet (ENABLE, MODE_POSITION, ...) for the device's fast port;
  // returns at once. False when the link cannot send to that address.
  virtual bool send_fast(const std::string& ip, ZDFastIdentifier command) = 0;
  // Queues one set-point packet (SET_POSITION, SET_TORQUE, ...) carrying `value`, laid out as
  // the device expects (see encode_set_point). False when the link cannot send to that address
  // or `set` is no set packet.
  virtual bool send_set_point(const std::string& ip, ZDFastIdentifier set, float value) = 0;
  // Puts what was queued on the wire; returns how many datagrams could not be sent. Links that
  // send at once have nothing to do. receive_pvc and request_json flush first.
  virtual std::size_t flush() { return 0; }
  // Takes what the device sent since the last request (a reply that came after its round's
  // deadline), then asks it for a new PVC reading. Returns the freshest late reply, if any.
  virtual std::optional<PvcReading> request_pvc(const std::string& ip) = 0;
  // What the device sent since its last request, without asking it anew: the freshest reading
  // with the count of replies, if any came.
  virtual std::optional<PvcReading> drain_pvc(const LinkDevice& device) {
    (void)device;
    return std::nullopt;
  }
  // drain_pvc for every device of `devices` (a round's silent devices, not asked this round),
  // into `late` (same length). Links that can drain every device with one read do so.
  virtual void drain_pvc_all(std::span<const LinkDevice* const> devices,
                             std::span<std::optional<PvcReading>> late) {
    for (std::size_t i = 0; i < devices.size() && i < late.size(); ++i) {
      late[i] = drain_pvc(*devices[i]);
    }
  }
  // request_pvc for every device of `devices` (a tick's round), the late replies into `late`
  // (same length). Links that can drain every device with one read do so.
  virtual void request_pvc_all(std::span<const LinkDevice* const> devices,
                               std::span<std::optional<PvcReading>> late) {
    for (std::size_t i = 0; i < devices.size() && i < late.size(); ++i) {
      late[i] = request_pvc(devices[i]->ip);
    }
  }
  // The reply to the last request_pvc, waiting at most until `deadline` (a deadline in the past
  // only takes what has already arrived).
  virtual std::optional<PvcReading> receive_pvc(const std::string& ip,
                                                Clock::time_point deadline) = 0;
  // send_fast, send_set_point and receive_pvc for a device this link resolved. Links that
  // resolve nothing use the address.
  virtual bool send_fast_to(const LinkDevice& device, ZDFastIdentifier command) {
    return send_fast(device.ip, command);
  }
  virtual bool send_set_point_to(const LinkDevice& device, ZDFastIdentifier set, float value) {
    return send_set_point(device.ip, set, value);
  }
  virtual std::optional<PvcReading> receive_pvc_from(const LinkDevice& device,
                                                     Clock::time_point deadline) {
    return receive_pvc(device.ip, deadline);
  }
  // One JSON request ("GET" or "SET", a path, further entries) to the device's control port and
  // its JSON reply; nullopt when none came within `timeout_s`.
  virtual std::optional<nlohmann::json> request_json(const std::string& ip, DeviceKind kind,
                                                     std::string_view method, std::string_view path,
                                                     const nlohmann::json& data,
                                                     double timeout_s) = 0;
  // request_json to every device of `ips` at once: all requests leave before any reply is
  // awaited, so a round costs one timeout however many devices stay silent. One reply (or
  // nullopt) per address, in order. Links that cannot overlap requests ask one after another.
  virtual std::vector<std::optional<nlohmann::json>> request_json_all(
      std::span<const std::string> ips, DeviceKind kind, std::string_view method,
      std::string_view path, double timeout_s) {
    std::vector<std::optional<nlohmann::json>> replies;
    replies.reserve(ips.size());
    for (const auto& ip : ips) {
      replies.push_back(request_json(ip, kind, method, path, nlohmann::json::object(), timeout_s));
    }
    return replies;
  }

 private:
  std::mutex devices_mutex_;
  std::unordered_map<std::string, std::unique_ptr<LinkDevice>> devices_;
};

}  // namespace velmora_core
