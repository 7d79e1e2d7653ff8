#include "devices/device_simulator.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "velmora_qvx/sdk/velmora_works/discovery.hpp"

namespace velmora_devices {

namespace vw = velmora_qvx::sdk::velmora_works;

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

namespace {

// The step the devices take together under a load (an interval is cut into equal steps of at
// least this), and the most steps one interval is cut into.
constexpr double kLoadStep = 0.001;
constexpr int kMaxLoadSteps = 4000;
// The most one catch-up computes on the steady clock, in seconds. The devices answer nothing
// meanwhile, where a robot's devices answer at once: a catch-up after a long silence may keep them quiet
// for a few of a server's rounds, never for the 40 after which it takes a device for silent.
constexpr double kCatchUpBudget = 0.01;

}  // namespace

DeviceSimulator::DeviceSimulator(std::vector<DeviceProfile> devices, SimulatorOptions options)
    : DeviceSimulator(DeviceSet{std::move(devices), nullptr}, std::move(options)) {}

DeviceSimulator::DeviceSimulator(DeviceSet devices, SimulatorOptions options)
    : options_(std::move(options)), load_(std::move(devices.load)) {
  const double start = now();
  for (auto& profile : devices.profiles) {
    auto d = std::make_unique<Device>(std::move(profile), start);
    d->wire_ip = options_.address_map.to_wire(d->sim.profile().ip);
    devices_.push_back(std::move(d));
  }
  load_time_ = start;
  load_positions_.assign(devices_.size(), 0.0);
  load_torques_.assign(devices_.size(), 0.0);
}

void DeviceSimulator::advance_under_load(double t) {
  if (!load_) return;
  // A longer silence is covered in longer steps.
  const double shortest = std::max(kLoadStep, (t - load_time_) / kMaxLoadSteps);
  const auto started = std::chrono::steady_clock::now();
  // On the steady clock the devices' time runs on while they compute. Steps that cost more than
  // the time they cover would leave the devices further behind at every request, each catch-up
  // longer than the last, until none answers (a sanitized build, a loaded machine). There a
  // catch-up computes for at most half the time it covers and at most kCatchUpBudget, in longer
  // steps when it must. A clock a test steps waits for the devices: its steps stay.
  const auto step = [&] {
    const double left = t - load_time_;
    if (options_.clock || load_step_cost_s_ == 0.0) return shortest;
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double budget = std::max(std::min(left / 2.0, kCatchUpBudget - spent), load_step_cost_s_);
    return std::max(shortest, left * load_step_cost_s_ / budget);
  };
  // The devices finish a short interval on the last load.
  if (!(t - load_time_ >= step())) return;
  for (;;) {
    // What is left, cut into equal steps of at least `step()`; the last ends on `t`.
    const int steps_left = std::max(1, static_cast<int>((t - load_time_) / step()));
    const double h = (t - load_time_) / steps_left;
    const auto step_started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      load_positions_[i] = devices_[i]->sim.absolute_position();
    }
    load_->torques(load_positions_, load_torques_);
    load_time_ = steps_left == 1 ? t : load_time_ + h;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      devices_[i]->sim.set_load(load_torques_[i]);
      devices_[i]->sim.advance_to(load_time_);
    }
    const double cost =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - step_started).count();
    load_step_cost_s_ = load_step_cost_s_ == 0.0 ? cost : 0.8 * load_step_cost_s_ + 0.2 * cost;
    if (steps_left == 1) return;
  }
}

DeviceSimulator::~DeviceSimulator() { stop(); }

void DeviceSimulator::start() {
  if (server_.running()) return;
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

  std::vector<vw::UdpSocket*> sockets;
  for (auto& l : listeners) sockets.push_back(&l->sock);
  listeners_ = std::move(listeners);
  try {
    server_.start(std::move(sockets), [this](std::size_t i, std::span<const std::uint8_t> data,
                                             const vw::WireEndpoint& from) {
      on_datagram(*listeners_[i], data, from);
    });
  } catch (...) {
    for (auto& d : devices_) d->sockets.clear();
    listeners_.clear();
    throw;
  }
}

void DeviceSimulator::stop() {
  if (!server_.running()) return;
  server_.stop();
  std::lock_guard lock(server_.mutex());
  for (auto& d : devices_) d->sockets.clear();
  listeners_.clear();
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
  std::lock_guard lock(server_.mutex());
  const double t = now();
  advance_under_load(t);
  return device(name).sim.state(t);
}

void DeviceSimulator::set_position(const std::string& name, double position) {
  std::lock_guard lock(server_.mutex());
  const double t = now();
  advance_under_load(t);
  device(name).sim.set_position(position, t);
}

void DeviceSimulator::set_faults(const std::string& name, Faults faults) {
  std::lock_guard lock(server_.mutex());
  device(name).faults = std::move(faults);
}

std::vector<ReceivedDatagram> DeviceSimulator::received(const std::string& name) {
  std::lock_guard lock(server_.mutex());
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
  server_.schedule(f, sock, std::move(reply), to);
}

void DeviceSimulator::on_datagram(Listener& listener, std::span<const std::uint8_t> data,
                                  const vw::WireEndpoint& from) {
  const double t = now();
  advance_under_load(t);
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
  keep_received(d.received, listener.port, data);
  if (d.faults.silent) return;
  if (auto reply = d.sim.handle(listener.port, data, t)) {
    schedule(d, listener.port, std::move(*reply), from);
  }
}

}  // namespace velmora_devices
