#include "velmora_core/zd_device_link.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/sdk/velmora_works/common.hpp"
#include "velmora_qvx/sdk/velmora_works/exchange.hpp"
#include "velmora_qvx/sdk/velmora_works/json_depth.hpp"
#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"
#include "velmora_qvx/sdk/velmora_works/socket_inbox.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"

namespace velmora_core {

namespace vw = velmora_qvx::sdk::velmora_works;

struct ZDDeviceLink::Impl {
  explicit Impl(const vw::DeviceLinkSettings& settings)
      : socket(settings.address_map),
        inbox(socket, std::min<std::size_t>(settings.max_queued_per_endpoint, kPerDevice),
              settings.max_endpoints) {
    socket.set_reuse_address(true);
    socket.bind(settings.bind_ip, 0);
  }

  // A device's fast endpoint, resolved at its first use and kept: its wire address and the key
  // its replies are filed under.
  struct Device : LinkDevice {
    explicit Device(const std::string& ip_)
        : LinkDevice(ip_), fast{ip_, vw::VelmoraActuatorUDPPort::FAST} {}
    vw::IpPortAddrType fast;
    vw::WireEndpoint wire;
    std::uint64_t key = 0;
    bool sendable = false;
  };

  // Replies kept per device: the fast path needs the latest few, never a backlog.
  static constexpr std::size_t kPerDevice = 16;

  const Device& device(const std::string& ip) {
    std::lock_guard lock(devices_mutex);
    auto& slot = devices[ip];
    if (slot) return *slot;
    auto d = std::make_unique<Device>(ip);
    try {
      d->wire = socket.resolve(d->fast);
      d->key = vw::wire_key(d->wire);
      d->sendable = true;
    } catch (const std::exception& e) {
      Logger::instance().print_warning(velmora_qvx::base::log_text(ip),
                                       "cannot be sent to:", velmora_qvx::base::log_text(e.what()));
    }
    slot = std::move(d);
    return *slot;
  }

  // Queues one datagram; a full batch is flushed first. False when it could not be queued.
  bool queue(const Device& d, std::span<const std::uint8_t> packet) {
    if (!d.sendable) return false;
    std::lock_guard lock(batch_mutex);
    if (batch.full()) unsent += socket.send_batch(batch);
    const bool queued = batch.add(packet, d.wire);
    waiting.store(!batch.empty(), std::memory_order_relaxed);
    return queued;
  }

  // queue() of one packet for `count` devices, device_at(i) the i-th, under one hold of the
  // batch lock: a round's requests cost one lock, not one per device.
  template <class DeviceAt>
  void queue_each(std::size_t count, DeviceAt&& device_at, std::span<const std::uint8_t> packet) {
    std::lock_guard lock(batch_mutex);
    for (std::size_t i = 0; i < count; ++i) {
      const Device& d = device_at(i);
      if (!d.sendable) continue;
      if (batch.full()) unsent += socket.send_batch(batch);
      batch.add(packet, d.wire);
    }
    waiting.store(!batch.empty(), std::memory_order_relaxed);
  }

  std::size_t flush() {
    std::lock_guard lock(batch_mutex);
    std::size_t failed = unsent;
    unsent = 0;
    if (!batch.empty()) failed += socket.send_batch(batch);
    waiting.store(false, std::memory_order_relaxed);
    return failed;
  }

  // flush() when this thread may have queued something since the last one: a reply awaited
  // right after a round's flush costs no lock.
  void flush_waiting() {
    if (waiting.load(std::memory_order_relaxed)) flush();
  }

  vw::UdpSocket socket;
  vw::SocketInbox inbox;
  std::mutex devices_mutex;
  std::unordered_map<std::string, std::unique_ptr<Device>> devices;  // never removed
  std::mutex batch_mutex;
  vw::SendBatch batch;
  std::size_t unsent = 0;  // datagrams of batches flushed early because they were full
  // Whether the batch holds datagrams: written under batch_mutex, read without it by a caller
  // that only needs to see its own queued packets.
  std::atomic<bool> waiting{false};
};

namespace {

vw::IpPortAddrType ctrl_endpoint(const std::string& ip, DeviceKind kind) {
  return {ip, kind == DeviceKind::ACTUATOR ? vw::VelmoraActuatorUDPPort::CTRL
                                           : vw::VelmoraEncoderUDPPort::CTRL};
}

PvcReading reading_of(const vw::PvcValues& v) { return {v.position, v.velocity, v.torque}; }

// Keeps the freshest of the PVC replies handed to it, counting them.
struct FreshestPvc {
  std::optional<PvcReading>& freshest;
  std::uint32_t count = 0;
  bool operator()(const vw::ReceivedDatagram& r) {
    if (const auto values = vw::decode_pvc(r.data)) {
      freshest = reading_of(*values);
      freshest->replies = ++count;
    }
    return false;
  }
};

}  // namespace

ZDDeviceLink::ZDDeviceLink(const vw::DeviceLinkSettings& settings)
    : impl_(std::make_unique<Impl>(settings)) {}

ZDDeviceLink::~ZDDeviceLink() { close(); }

void ZDDeviceLink::close() {
  if (!impl_) return;
  impl_->inbox.shutdown();
  std::lock_guard lock(impl_->batch_mutex);
  impl_->socket.close();
}

namespace {

vw::FastPacketBuffer command_packet(ZDFastIdentifier command, std::size_t& length) {
  vw::FastPacketBuffer packet;
  length = vw::encode_command(command, packet);
  return packet;
}

}  // namespace

const LinkDevice& ZDDeviceLink::device(const std::string& ip) { return impl_->device(ip); }

bool ZDDeviceLink::send_fast(const std::string& ip, ZDFastIdentifier command) {
  return send_fast_to(impl_->device(ip), command);
}

bool ZDDeviceLink::send_fast_to(const LinkDevice& device, ZDFastIdentifier command) {
  std::size_t length = 0;
  const auto packet = command_packet(command, length);
  return impl_->queue(static_cast<const Impl::Device&>(device),
                      std::span<const std::uint8_t>(packet.data(), length));
}

bool ZDDeviceLink::send_set_point(const std::string& ip, ZDFastIdentifier set, float value) {
  return send_set_point_to(impl_->device(ip), set, value);
}

bool ZDDeviceLink::send_set_point_to(const LinkDevice& device, ZDFastIdentifier set, float value) {
  vw::FastPacketBuffer packet;
  std::size_t length = 0;
  try {
    length = vw::encode_set_point(set, value, packet);
  } catch (const std::invalid_argument&) {
    return false;
  }
  return impl_->queue(static_cast<const Impl::Device&>(device),
                      std::span<const std::uint8_t>(packet.data(), length));
}

std::size_t ZDDeviceLink::flush() { return impl_->flush(); }

std::optional<PvcReading> ZDDeviceLink::request_pvc(const std::string& ip) {
  const auto& d = impl_->device(ip);
  std::optional<PvcReading> late;
  try {
    FreshestPvc keep{late};
    vw::drain_replies(impl_->inbox, d.fast, keep);
  } catch (const std::exception&) {
    // A socket that fails to read leaves no late reading; the request still goes out.
  }
  std::size_t length = 0;
  const auto packet = command_packet(ZDFastIdentifier::GET_PVC, length);
  impl_->queue(d, std::span<const std::uint8_t>(packet.data(), length));
  return late;
}

std::optional<PvcReading> ZDDeviceLink::drain_pvc(const LinkDevice& device) {
  std::optional<PvcReading> late;
  const LinkDevice* one = &device;
  drain_pvc_all(std::span(&one, 1), std::span(&late, 1));
  return late;
}

void ZDDeviceLink::drain_pvc_all(std::span<const LinkDevice* const> devices,
                                 std::span<std::optional<PvcReading>> late) {
  const std::size_t count = std::min(devices.size(), late.size());
  if (count == 0) return;  // a round without silent devices reads the socket once, not twice
  try {
    impl_->inbox.read_waiting();  // one read for all of them
  } catch (const std::exception&) {
    // A socket that fails to read leaves only what was filed before.
  }
  impl_->inbox.take_filed_together([&](auto take) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto& d = static_cast<const Impl::Device&>(*devices[i]);
      late[i].reset();
      if (!d.sendable) continue;
      FreshestPvc keep{late[i]};
      take(d.key, keep);
    }
  });
}

void ZDDeviceLink::request_pvc_all(std::span<const LinkDevice* const> devices,
                                   std::span<std::optional<PvcReading>> late) {
  try {
    impl_->inbox.read_waiting();  // one read for the whole round's stale replies
  } catch (const std::exception&) {
  }
  const std::size_t count = std::min(devices.size(), late.size());
  const auto device_at = [&](std::size_t i) -> const Impl::Device& {
    return static_cast<const Impl::Device&>(*devices[i]);
  };
  // Every stale reply is taken before any new request leaves, under one hold of the inbox's
  // lock, and the requests are queued under one hold of the batch's.
  impl_->inbox.take_filed_together([&](auto take) {
    for (std::size_t i = 0; i < count; ++i) {
      late[i].reset();
      FreshestPvc keep{late[i]};
      take(device_at(i).key, keep);
    }
  });
  std::size_t length = 0;
  const auto packet = command_packet(ZDFastIdentifier::GET_PVC, length);
  impl_->queue_each(count, device_at, std::span<const std::uint8_t>(packet.data(), length));
}

std::optional<PvcReading> ZDDeviceLink::receive_pvc(const std::string& ip,
                                                    Clock::time_point deadline) {
  return receive_pvc_from(impl_->device(ip), deadline);
}

std::optional<PvcReading> ZDDeviceLink::receive_pvc_from(const LinkDevice& device,
                                                         Clock::time_point deadline) {
  impl_->flush_waiting();
  const auto& d = static_cast<const Impl::Device&>(device);
  if (!d.sendable) return std::nullopt;  // never asked: nothing to wait for
  std::optional<PvcReading> reading;
  try {
    // A truncated or malformed reply is no reading: the wait goes on.
    impl_->inbox.take_wire(d.key, deadline, [&](const vw::ReceivedDatagram& r) {
      const auto values = vw::decode_pvc(r.data);
      if (values) reading = reading_of(*values);
      return values.has_value();
    });
  } catch (const std::exception&) {
    return std::nullopt;  // nothing may throw into the control loop
  }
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
  impl_->flush();  // what was queued for this device goes before the request
  try {
    const vw::Bytes bytes = request.encode();
    vw::exchange(
        impl_->inbox, endpoint, [&] { impl_->socket.send_to(bytes, endpoint); },
        vw::deadline_in(timeout_s),
        [&](const vw::ReceivedDatagram& d) {
          if (!vw::json_depth_within(d.data)) return false;
          auto parsed = nlohmann::json::parse(d.data.begin(), d.data.end(), nullptr, false);
          if (parsed.is_discarded()) return false;
          reply = std::move(parsed);
          return true;
        });
  } catch (const std::exception& e) {
    Logger::instance().print_warning(velmora_qvx::base::log_text(ip),
                                     "request failed:", velmora_qvx::base::log_text(e.what()));
    return std::nullopt;
  }
  return reply;
}

std::vector<std::optional<nlohmann::json>> ZDDeviceLink::request_json_all(
    std::span<const std::string> ips, DeviceKind kind, std::string_view method,
    std::string_view path, double timeout_s) {
  std::vector<std::optional<nlohmann::json>> replies(ips.size());
  const vw::ZDProtocol request(
      method == "SET" ? vw::RequestMethodType::SET : vw::RequestMethodType::GET, std::string(path));
  const vw::Bytes bytes = request.encode();
  impl_->flush();
  std::vector<bool> asked(ips.size(), false);
  for (std::size_t i = 0; i < ips.size(); ++i) {
    const auto endpoint = ctrl_endpoint(ips[i], kind);
    try {
      vw::drain_replies(impl_->inbox, endpoint);
      impl_->socket.send_to(bytes, endpoint);
      asked[i] = true;
    } catch (const std::exception& e) {
      Logger::instance().print_warning(velmora_qvx::base::log_text(ips[i]),
                                       "request failed:", velmora_qvx::base::log_text(e.what()));
    }
  }
  const auto deadline = vw::deadline_in(timeout_s);
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (!asked[i]) continue;
    try {
      vw::await_reply(
          impl_->inbox, ctrl_endpoint(ips[i], kind), deadline, [&](const vw::ReceivedDatagram& d) {
            if (!vw::json_depth_within(d.data)) return false;
            auto parsed = nlohmann::json::parse(d.data.begin(), d.data.end(), nullptr, false);
            if (parsed.is_discarded()) return false;
            replies[i] = std::move(parsed);
            return true;
          });
    } catch (const std::exception&) {
      // No reply from this one; the others are still awaited.
    }
  }
  return replies;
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
