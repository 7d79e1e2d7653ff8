// The framework's device link over UDP: one socket, bound per the configuration's
// `device_link` section. Fast packets are queued in a fixed batch and leave together on
// flush() (one system call for a tick's requests or set-points); no thread sits between the
// tick and the wire: the caller waiting for a reply reads the socket itself, in batches, and
// files what it reads per device (velmora_works::SocketInbox). Each device's address is
// resolved once, at its first use.
// Robot addresses are mapped to wire addresses by the configured address map, so a simulated
// robot on 127.0.0.x needs no change above this layer.
#pragma once

#include <memory>

#include "velmora_core/device_link.hpp"
#include "velmora_core/hardware_interface.hpp"

namespace velmora_qvx::sdk::velmora_works {
struct DeviceLinkSettings;
}

namespace velmora_core {

class ZDDeviceLink : public DeviceLink {
 public:
  explicit ZDDeviceLink(const velmora_qvx::sdk::velmora_works::DeviceLinkSettings& settings);
  ~ZDDeviceLink() override;

  // The address forms resolve the address (a lookup under a lock); a tick uses the resolved
  // devices, which take no lock but the send queue's and the reply inbox's.
  const LinkDevice& device(const std::string& ip) override;
  bool send_fast(const std::string& ip, ZDFastIdentifier command) override;
  bool send_fast_to(const LinkDevice& device, ZDFastIdentifier command) override;
  bool send_set_point(const std::string& ip, ZDFastIdentifier set, float value) override;
  bool send_set_point_to(const LinkDevice& device, ZDFastIdentifier set, float value) override;
  std::size_t flush() override;
  std::optional<PvcReading> request_pvc(const std::string& ip) override;
  std::optional<PvcReading> drain_pvc(const LinkDevice& device) override;
  void drain_pvc_all(std::span<const LinkDevice* const> devices,
                     std::span<std::optional<PvcReading>> late) override;
  void request_pvc_all(std::span<const LinkDevice* const> devices,
                       std::span<std::optional<PvcReading>> late) override;
  std::optional<PvcReading> receive_pvc(const std::string& ip, Clock::time_point deadline) override;
  std::optional<PvcReading> receive_pvc_from(const LinkDevice& device,
                                             Clock::time_point deadline) override;
  std::optional<nlohmann::json> request_json(const std::string& ip, DeviceKind kind,
                                             std::string_view method, std::string_view path,
                                             const nlohmann::json& data, double timeout_s) override;
  std::vector<std::optional<nlohmann::json>> request_json_all(std::span<const std::string> ips,
                                                              DeviceKind kind,
                                                              std::string_view method,
                                                              std::string_view path,
                                                              double timeout_s) override;

  // Stops the receive thread and closes the socket.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds the device link from the configuration (`device_link` section) and installs it as the
// process's hardware. Logs and leaves no hardware when the socket cannot be opened or the
// section is invalid.
FunctionResult open_hardware_from_config();

}  // namespace velmora_core
