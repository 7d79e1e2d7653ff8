/*
 * Sends reboot and zeroing requests to actuators over a device link and turns their JSON replies
 * into SUCCESS or FAIL. The group reboot uses the link its own object holds, while the free
 * functions take theirs from the process-wide holder on each call, so hardware must be set there
 * first; without it they fail or return no reading. A mutex guards the holder's pointer and is
 * released before a request goes out.
 */
#include "velmora_core/hardware_interface.hpp"

#include "velmora_core/logger.hpp"

namespace velmora_core {

namespace {
constexpr double kRequestTimeoutS = 0.2;

// No reply counts as a failure, and so does a status other than the string "OK", such as
// {"status": 1}; a reply without a status, such as {}, counts as acknowledged.
bool acknowledged(const std::optional<nlohmann::json>& reply) {
  if (!reply) return false;
  if (reply->is_object() && reply->contains("status")) {
    const auto& status = (*reply)["status"];
    return status.is_string() && status.get<std::string>() == "OK";
  }
  return true;
}
}  // namespace

Hardware::Hardware(std::shared_ptr<DeviceLink> link) : link_(std::move(link)) {}

FunctionResult Hardware::zd_vdr_set_servo_reboot_group(const std::vector<std::string>& ips) {
  FunctionResult result = FunctionResult::SUCCESS;
  for (const auto& ip : ips) {
    // Devices are asked one after another, so five silent ones hold the caller for about 5 × 0.2 s
    // = 1 s.
    const auto reply = link_ ? link_->request_json(ip, DeviceKind::ACTUATOR, "SET", "/reboot",
                                                   nlohmann::json::object(), kRequestTimeoutS)
                             : std::nullopt;
    if (!acknowledged(reply)) {
      Logger::instance().print_warning(ip, "did not acknowledge the reboot request");
      // One failure fails the whole group, but the remaining devices are still asked.
      result = FunctionResult::FAIL;
    }
  }
  return result;
}

HardwareInterface& HardwareInterface::get() {
  static HardwareInterface hardware_interface;
  return hardware_interface;
}

std::shared_ptr<Hardware> HardwareInterface::instance() const {
  std::lock_guard lock(mutex_);
  return instance_;
}

void HardwareInterface::set_instance(std::shared_ptr<Hardware> hardware) {
  std::lock_guard lock(mutex_);
  instance_ = std::move(hardware);
}

std::shared_ptr<DeviceLink> HardwareInterface::device_link() const {
  std::lock_guard lock(mutex_);
  // The caller gets shared ownership, so the link stays alive even if set_instance() swaps the
  // hardware meanwhile.
  return instance_ ? instance_->device_link() : nullptr;
}

namespace zd_vdr_v2 {

FunctionResult set_vdr_abs_zero(const std::string& address) {
  const auto link = HardwareInterface::get().device_link();
  const auto reply = link ? link->request_json(address, DeviceKind::ACTUATOR, "SET", "/abs_zero",
                                               nlohmann::json::object(), kRequestTimeoutS)
                          : std::nullopt;
  return acknowledged(reply) ? FunctionResult::SUCCESS : FunctionResult::FAIL;
}

FunctionResult reboot_comm(const std::string& address) {
  const auto link = HardwareInterface::get().device_link();
  const auto reply = link ? link->request_json(address, DeviceKind::ACTUATOR, "SET", "/reboot",
                                               nlohmann::json::object(), kRequestTimeoutS)
                          : std::nullopt;
  return acknowledged(reply) ? FunctionResult::SUCCESS : FunctionResult::FAIL;
}

std::optional<PvcReading> fast_get_pvc(const std::string& address) {
  const auto link = HardwareInterface::get().device_link();
  if (!link) return std::nullopt;
  link->request_pvc(address);  // a reply left from an earlier request is too old here
  // No flush() is needed before this, since receive_pvc flushes the queued request first.
  return link->receive_pvc(address, DeviceLink::Clock::now() + std::chrono::milliseconds(200));
}

}  // namespace zd_vdr_v2
}  // namespace velmora_core
