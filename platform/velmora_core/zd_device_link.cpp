#include "velmora_core/zd_device_link.hpp"

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/sdk/velmora_works/common.hpp"
#include "velmora_qvx/sdk/velmora_works/exchange.hpp"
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

  // Datagram sends are atomic, so the loop and service threads share the socket unlocked.
  vw::UdpSocket socket;
  vw::ReceiveThread receiver;
};

namespace {

vw::IpPortAddrType fast_endpoint(const std::string& ip) {
  return {ip, vw::VelmoraActuatorUDPPort::FAST};
}

vw::IpPortAddrType ctrl_endpoint(const std::string& ip, DeviceKind kind) {
  return {ip, kind == DeviceKind::ACTUATOR ? vw::VelmoraActuatorUDPPort::CTRL
                                           : vw::VelmoraEncoderUDPPort::CTRL};
}

PvcReading reading_of(const vw::PvcValues& v) { return {v.position, v.velocity, v.torque}; }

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

bool ZDDeviceLink::send_packet(const std::string& ip, std::span<const std::uint8_t> packet) {
  try {
    impl_->socket.send_to(packet, fast_endpoint(ip));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ZDDeviceLink::send_fast(const std::string& ip, ZDFastIdentifier command) {
  vw::FastPacketBuffer packet;
  const std::size_t length = vw::encode_command(command, packet);
  return send_packet(ip, std::span<const std::uint8_t>(packet.data(), length));
}

bool ZDDeviceLink::send_set_point(const std::string& ip, ZDFastIdentifier set, float value) {
  vw::FastPacketBuffer packet;
  std::size_t length = 0;
  try {
    length = vw::encode_set_point(set, value, packet);
  } catch (const std::invalid_argument&) {
    return false;
  }
  return send_packet(ip, std::span<const std::uint8_t>(packet.data(), length));
}

std::optional<PvcReading> ZDDeviceLink::request_pvc(const std::string& ip) {
  const auto endpoint = fast_endpoint(ip);
  std::optional<PvcReading> late;
  vw::drain_replies(impl_->receiver, endpoint, [&](const vw::ReceivedDatagram& d) {
    if (const auto values = vw::decode_pvc(d.data)) late = reading_of(*values);
    return false;
  });
  send_fast(ip, ZDFastIdentifier::GET_PVC);
  return late;
}

std::optional<PvcReading> ZDDeviceLink::receive_pvc(const std::string& ip,
                                                    Clock::time_point deadline) {
  std::optional<PvcReading> reading;
  // A truncated or malformed reply is no reading: the wait goes on.
  vw::await_reply(impl_->receiver, fast_endpoint(ip), deadline, [&](const vw::ReceivedDatagram& d) {
    const auto values = vw::decode_pvc(d.data);
    if (values) reading = reading_of(*values);
    return values.has_value();
  });
  return reading;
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
  std::optional<nlohmann::json> reply;
  try {
    const vw::Bytes bytes = request.encode();
    vw::exchange(
        impl_->receiver, endpoint, [&] { impl_->socket.send_to(bytes, endpoint); },
        vw::deadline_in(timeout_s),
        [&](const vw::ReceivedDatagram& d) {
          auto parsed = nlohmann::json::parse(d.data.begin(), d.data.end(), nullptr, false);
          if (parsed.is_discarded()) return false;
          reply = std::move(parsed);
          return true;
        });
  } catch (const std::exception& e) {
    Logger::instance().print_warning(ip, "request failed:", e.what());
    return std::nullopt;
  }
  return reply;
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
