#include "devices/device_simulator.hpp"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <system_error>

#include "velmora_qvx/sdk/velmora_works/discovery.hpp"
#include "velmora_qvx/sdk/velmora_works/log.hpp"

namespace velmora_devices {

namespace {
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
}  // namespace

namespace vw = velmora_qvx::sdk::velmora_works;

namespace {

constexpr std::size_t kReceivedKept = 4096;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

struct DeviceSimulator::Device {
  Device(DeviceProfile profile, double now) : sim(std::move(profile), now) {}
  SimulatedDevice sim;
  std::string wire_ip;
  Faults faults;
  std::deque<ReceivedDatagram> received;
  std::map<VelmoraUDPPort, vw::UdpSocket*> sockets;
};

struct DeviceSimulator::Listener {
  vw::UdpSocket sock;
  Device* device = nullptr;  // none: the segment's discovery listener
  VelmoraUDPPort port = 0;
};

struct DeviceSimulator::Pending {
  double due = 0.0;
  vw::UdpSocket* sock = nullptr;
  vw::WireEndpoint to;  // where the request came from, as received: no address text per reply
  Bytes data;
  bool operator>(const Pending& other) const { return due > other.due; }
};

Bytes faulty_reply(const Faults& faults, const Bytes& reply) {
  Bytes data = faults.raw_reply ? *faults.raw_reply : reply;
  if (faults.corrupt_byte && *faults.corrupt_byte < data.size()) data[*faults.corrupt_byte] ^= 0xFF;
  return data;
}

DeviceSimulator::DeviceSimulator(std::vector<DeviceProfile> devices, SimulatorOptions options)
    : options_(std::move(options)), epoch_(steady_seconds()) {
  for (auto& profile : devices) {
    auto d = std::make_unique<Device>(std::move(profile), 0.0);
    d->wire_ip = options_.address_map.to_wire(d->sim.profile().ip);
    devices_.push_back(std::move(d));
  }
}

DeviceSimulator::~DeviceSimulator() { stop(); }

double DeviceSimulator::now() const { return steady_seconds() - epoch_; }

void DeviceSimulator::start() {
  if (running_.load()) return;
  const std::string broadcast = wire_broadcast_ip();
  if (!vw::is_loopback_ipv4(broadcast)) {
    throw std::invalid_argument("broadcast address " + options_.broadcast_ip + " maps to " +
                                broadcast + ", not to loopback: add an address map");
  }
  std::vector<std::unique_ptr<Listener>> listeners;
  for (auto& d : devices_) {
    if (!vw::is_loopback_ipv4(d->wire_ip)) {
      throw std::invalid_argument("device " + d->sim.profile().name + " at " + d->sim.profile().ip +
                                  " maps to " + d->wire_ip +
                                  ", not to loopback: add an address map");
    }
    d->sockets.clear();
    for (VelmoraUDPPort port : d->sim.ports()) {
      auto l = std::make_unique<Listener>();
      l->sock.bind(d->wire_ip, port);
      l->device = d.get();
      l->port = port;
      d->sockets[port] = &l->sock;
      listeners.push_back(std::move(l));
    }
  }
  auto hub = std::make_unique<Listener>();
  hub->sock.bind(broadcast, options_.discovery_port);
  hub->port = options_.discovery_port;
  listeners.push_back(std::move(hub));

  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  // epoll reports only the sockets that have datagrams, so a wake-up costs the same with two
  // devices or sixty, and the figures measured against the simulator are the client's.
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  const auto watch = [&](int fd, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  bool watching = epoll_fd_ >= 0 && watch(wake_fd_, kWakeTag);
  for (std::size_t i = 0; watching && i < listeners.size(); ++i) {
    watching = watch(listeners[i]->sock.fd(), i);
  }
  if (!watching) {
    const int e = errno;
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    ::close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
    throw std::system_error(e, std::system_category(), "epoll");
  }
  listeners_ = std::move(listeners);
  stop_.store(false);
  running_.store(true);
  thread_ = std::thread([this] { serve(); });
}

void DeviceSimulator::stop() {
  if (!running_.exchange(false)) return;
  stop_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  for (auto& d : devices_) d->sockets.clear();
  listeners_.clear();
  pending_.clear();
  ::close(wake_fd_);
  ::close(epoll_fd_);
  wake_fd_ = epoll_fd_ = -1;
}

std::vector<std::string> DeviceSimulator::names() const {
  std::vector<std::string> out;
  for (const auto& d : devices_) out.push_back(d->sim.profile().name);
  return out;
}

DeviceSimulator::Device& DeviceSimulator::device(const std::string& name) {
  for (auto& d : devices_) {
    if (d->sim.profile().name == name) return *d;
  }
  throw std::out_of_range("no simulated device named " + name);
}

const DeviceSimulator::Device& DeviceSimulator::device(const std::string& name) const {
  return const_cast<DeviceSimulator*>(this)->device(name);
}

const DeviceProfile& DeviceSimulator::profile(const std::string& name) const {
  return device(name).sim.profile();
}

std::string DeviceSimulator::wire_ip(const std::string& name) const { return device(name).wire_ip; }

std::string DeviceSimulator::wire_broadcast_ip() const {
  return options_.address_map.to_wire(options_.broadcast_ip);
}

DeviceState DeviceSimulator::state(const std::string& name) {
  std::lock_guard lock(mutex_);
  return device(name).sim.state(now());
}

void DeviceSimulator::set_position(const std::string& name, double position) {
  std::lock_guard lock(mutex_);
  device(name).sim.set_position(position, now());
}

void DeviceSimulator::set_faults(const std::string& name, Faults faults) {
  std::lock_guard lock(mutex_);
  device(name).faults = std::move(faults);
}

std::vector<ReceivedDatagram> DeviceSimulator::received(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto& r = device(name).received;
  return {r.begin(), r.end()};
}

void DeviceSimulator::schedule(Device& d, VelmoraUDPPort port, Bytes reply,
                               const vw::WireEndpoint& to) {
  const Faults& f = d.faults;
  vw::UdpSocket* sock = d.sockets.at(port);
  if (f.reply_from_port) {
    const auto other = d.sockets.find(*f.reply_from_port);
    if (other != d.sockets.end()) sock = other->second;
  }
  if (f.raw_reply || f.corrupt_byte) reply = faulty_reply(f, reply);
  const double due = now() + std::max(0.0, f.reply_delay_s);
  const int copies = 1 + std::max(0, f.extra_copies);
  for (int copy = 0; copy < copies; ++copy) {
    pending_.push_back(Pending{due, sock, to, copy + 1 < copies ? reply : std::move(reply)});
    std::push_heap(pending_.begin(), pending_.end(), std::greater<>{});
  }
}

void DeviceSimulator::send_due() {
  const double t = now();
  while (!pending_.empty() && pending_.front().due <= t) {
    std::pop_heap(pending_.begin(), pending_.end(), std::greater<>{});
    Pending p = std::move(pending_.back());
    pending_.pop_back();
    try {
      p.sock->send_to(p.data, p.to);
    } catch (const std::exception& e) {
      vw::log::warn("device simulator: reply to {}:{} not sent: {}",
                    vw::format_ipv4(ntohl(p.to.address.sin_addr.s_addr)),
                    ntohs(p.to.address.sin_port), e.what());
    }
  }
}

double DeviceSimulator::next_due() const {
  if (pending_.empty()) return -1.0;
  return std::max(0.0, pending_.front().due - now());
}

void DeviceSimulator::on_datagram(Listener& listener, std::span<const std::uint8_t> data,
                                  const vw::WireEndpoint& from) {
  const double t = now();
  if (listener.device == nullptr) {
    // The segment's broadcast address: every device hears the query.
    if (std::string_view(reinterpret_cast<const char*>(data.data()), data.size()) !=
        vw::kDiscoveryQuery) {
      return;
    }
    discovery_queries_.fetch_add(1);
    for (auto& d : devices_) {
      if (d->faults.silent) continue;
      if (auto reply = d->sim.discovery_reply(t)) {
        schedule(*d, options_.discovery_port, std::move(*reply), from);
      }
    }
    return;
  }
  Device& d = *listener.device;
  d.received.push_back(ReceivedDatagram{listener.port, Bytes(data.begin(), data.end())});
  if (d.received.size() > kReceivedKept) d.received.pop_front();
  if (d.faults.silent) return;
  if (auto reply = d.sim.handle(listener.port, data, t)) {
    schedule(d, listener.port, std::move(*reply), from);
  }
}

void DeviceSimulator::receive_ready(const epoll_event* ready, int count, vw::ReceiveBatch& batch) {
  for (int e = 0; e < count; ++e) {
    if (ready[e].data.u64 == kWakeTag) continue;
    Listener& l = *listeners_[ready[e].data.u64];
    for (int round = 0; round < 4; ++round) {
      std::size_t n = 0;
      try {
        n = l.sock.receive_many(batch);
      } catch (const std::exception& ex) {
        vw::log::warn("device simulator: receive failed: {}", ex.what());
        break;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const auto d = batch.datagram(i);
        on_datagram(l, d.data, vw::wire_endpoint(d.key));
      }
      batch.clear();
      if (n < vw::ReceiveBatch::kCapacity) break;
    }
  }
}

void DeviceSimulator::serve() {
  std::array<epoll_event, 64> ready{};
  vw::ReceiveBatch batch;
  while (!stop_.load()) {
    double wait_s;
    {
      std::lock_guard lock(mutex_);
      send_due();
      wait_s = next_due();
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (wait_s >= 0.0) {
      ts.tv_sec = static_cast<time_t>(wait_s);
      ts.tv_nsec = static_cast<long>((wait_s - static_cast<double>(ts.tv_sec)) * 1e9);
      tsp = &ts;
    }
    const int r =
        ::epoll_pwait2(epoll_fd_, ready.data(), static_cast<int>(ready.size()), tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      vw::log::error("device simulator: epoll failed: {}", std::strerror(errno));
      break;
    }
    std::lock_guard lock(mutex_);
    receive_ready(ready.data(), r, batch);
  }
}

}  // namespace velmora_devices
