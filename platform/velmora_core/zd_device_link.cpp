#include "velmora_core/zd_device_link.hpp"

#include <mutex>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/sdk/velmora_works/common.hpp"
#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"
#include "velmora_qvx/sdk/velmora_works/threads.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"

namespace velmora_core {

namespace vw = velmora_qvx::sdk::velmora_works;

struct ZDDeviceLink::Impl {
  explicit Impl(const vw::DeviceLinkSettings& settings)
      : socket(settings.address_map),
        receiver(socket, settings.socket_timeout_s, settings.max_queued_per_endpoint,
                 settings.max_endpoints) {
    socket.set_reuse_address(true);
    socket.bind(settings.bind_ip, 0);
    receiver.start();
  }

  vw::UdpSocket socket;
  vw::ReceiveThread receiver;
  std::mutex send_mutex;  // one datagram at a time from the loop and service threads
};

namespace {

vw::IpPortAddrType fast_endpoint(const std::string& ip) {
  return {ip, vw::VelmoraActuatorUDPPort::FAST};
}

vw::IpPortAddrType ctrl_endpoint(const std::string& ip, DeviceKind kind) {
  return {ip, kind == DeviceKind::ACTUATOR ? vw::VelmoraActuatorUDPPort::CTRL
                                           : vw::VelmoraEncoderUDPPort::CTRL};
}

double seconds_until(DeviceLink::Clock::time_point deadline) {
  const auto now = DeviceLink::Clock::now();
  if (deadline <= now) return 0.0;
  return std::chrono::duration<double>(deadline - now).count();
}

std::optional<PvcReading> decode_pvc(const vw::Bytes& data) {
  if (data.empty() || data[0] != vw::ZDFastIdentifier::GET_PVC) return std::nullopt;
  try {
    const auto reply = vw::ZDFastProtocol::from_bytes(data);
    return PvcReading{reply.payload.at(0).as_double(), reply.payload.at(1).as_double(),
                      reply.payload.at(2).as_double()};
  } catch (const std::exception&) {
    return std::nullopt;  // a truncated or malformed reply is no reading
  }
}

}  // namespace

ZDDeviceLink::ZDDeviceLink(const vw::DeviceLinkSettings& settings)
    : impl_(std::make_unique<Impl>(settings)) {}

ZDDeviceLink::~ZDDeviceLink() { close(); }

void ZDDeviceLink::close() {
  if (!impl_) return;
  impl_->receiver.stop();
  impl_->receiver.join();
  impl_->socket.close();
}

bool ZDDeviceLink::send_fast(const std::string& ip, FastCommand command,
                             std::span<const float> payload) {
  std::vector<vw::FastValue> values(payload.begin(), payload.end());
  const vw::ZDFastProtocol packet(vw::ZDFastIdentifier::from_value(static_cast<int>(command)),
                                  std::move(values));
  try {
    const vw::Bytes bytes = packet.encode();
    std::lock_guard lock(impl_->send_mutex);
    impl_->socket.send_to(bytes, fast_endpoint(ip));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<PvcReading> ZDDeviceLink::request_pvc(const std::string& ip) {
  const auto endpoint = fast_endpoint(ip);
  std::optional<PvcReading> late;
  while (auto msg = impl_->receiver.get_nowait(endpoint)) {
    if (auto reading = decode_pvc(msg->data)) late = reading;
  }
  send_fast(ip, FastCommand::GET_PVC, {});
  return late;
}

std::optional<PvcReading> ZDDeviceLink::receive_pvc(const std::string& ip,
                                                    Clock::time_point deadline) {
  const auto endpoint = fast_endpoint(ip);
  while (true) {
    const double wait_s = seconds_until(deadline);
    auto msg =
        wait_s > 0.0 ? impl_->receiver.get(endpoint, wait_s) : impl_->receiver.get_nowait(endpoint);
    if (!msg) return std::nullopt;
    if (auto reading = decode_pvc(msg->data)) return reading;
  }
}

std::optional<nlohmann::json> ZDDeviceLink::request_json(const std::string& ip, DeviceKind kind,
                                                         std::string_view method,
                                                         std::string_view path,
                                                         const nlohmann::json& data,
                                                         double timeout_s) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  if (data.is_object()) {
    for (const auto& [key, value] : data.items()) entries[key] = value;
  }
  const vw::ZDProtocol request(
      method == "SET" ? vw::RequestMethodType::SET : vw::RequestMethodType::GET, std::string(path),
      "", std::move(entries));
  const auto endpoint = ctrl_endpoint(ip, kind);
  while (impl_->receiver.get_nowait(endpoint)) {
  }
  try {
    const vw::Bytes bytes = request.encode();
    std::lock_guard lock(impl_->send_mutex);
    impl_->socket.send_to(bytes, endpoint);
  } catch (const std::exception& e) {
    Logger::instance().print_warning(ip, "request failed:", e.what());
    return std::nullopt;
  }
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s));
  while (true) {
    const double wait_s = seconds_until(deadline);
    if (wait_s <= 0.0) return std::nullopt;
    auto msg = impl_->receiver.get(endpoint, wait_s);
    if (!msg) return std::nullopt;
    auto parsed = nlohmann::json::parse(msg->data.begin(), msg->data.end(), nullptr, false);
    if (!parsed.is_discarded()) return parsed;
  }
}

FunctionResult open_hardware_from_config() {
  try {
    const auto section = gl_config().parameters().raw("device_link");
    const auto settings = vw::device_link_settings_from_yaml(section);
    auto link = std::make_shared<ZDDeviceLink>(settings);
    HardwareInterface::get().set_instance(std::make_shared<Hardware>(std::move(link)));
    return FunctionResult::SUCCESS;
  } catch (const std::exception& e) {
    Logger::instance().print_error("device link not opened:", e.what());
    return FunctionResult::FAIL;
  }
}

}  // namespace velmora_core
