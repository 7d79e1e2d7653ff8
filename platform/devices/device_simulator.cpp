/*
 * Serves each simulated device from its own loopback sockets and feeds incoming datagrams to its
 * model. start() builds a listener list in the same order as the socket list given to server_, so
 * the index the server passes back picks out the device and port. on_datagram() then brings device
 * time forward, asks the model for a reply and sends it through schedule(), where faults are
 * applied. The mechanism's load is computed from all positions together, on a separate thread or,
 * with an external clock, on the request path. Changing device state is guarded by
 * server_.mutex().
 */
#include "devices/device_simulator.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "velmora_qvx/sdk/velmora_works/discovery.hpp"

namespace velmora_devices {

namespace vw = velmora_qvx::sdk::velmora_works;

// One device's model together with what the serving side keeps for it. The pointers in `sockets`
// are borrowed from the Listener objects, so they have to be cleared whenever the listeners are
// destroyed.
struct DeviceSimulator::Device {
  Device(DeviceProfile profile, double now) : sim(std::move(profile), now) {}
  SimulatedDevice sim;
  std::string wire_ip;
  Faults faults;
  std::optional<Bytes> late_reading;  // the reading a device a round late answers with next
  std::deque<ReceivedDatagram> received;
  std::map<VelmoraUDPPort, vw::UdpSocket*> sockets;
};

// One bound socket and where its datagrams go. Listeners are held by unique_ptr because the server
// and Device::sockets keep the address of `sock`, which must not move as the list grows.
struct DeviceSimulator::Listener {
  vw::UdpSocket sock;
  Device* device = nullptr;  // none: the segment's discovery listener
  VelmoraUDPPort port = 0;
};

namespace {

// The step the devices take together under a load: the load is taken afresh every this much of
// device time. On a test's clock an interval is cut into equal steps of at least this, and into
// at most kMaxLoadSteps.
constexpr double kLoadStep = 0.001;
// With one-millisecond steps this covers 4 s; a jump of 10 s is taken in steps of 2.5 ms instead
// of more of them.
constexpr int kMaxLoadSteps = 4000;

}  // namespace

DeviceSimulator::DeviceSimulator(std::vector<DeviceProfile> devices, SimulatorOptions options)
    : DeviceSimulator(DeviceSet{std::move(devices), nullptr}, std::move(options)) {}

// All devices and load_time_ start from one reading of the clock, so the first load step covers
// the same interval for each of them.
DeviceSimulator::DeviceSimulator(DeviceSet devices, SimulatorOptions options)
    : options_(std::move(options)), load_(std::move(devices.load)) {
  const double start = now();
  for (auto& profile : devices.profiles) {
    auto d = std::make_unique<Device>(std::move(profile), start);
    d->wire_ip = options_.address_map.to_wire(d->sim.profile().ip);
    devices_.push_back(std::move(d));
  }
  load_time_ = start;
  // Index i means the same device here as in devices_. The sizes are fixed from now on, and the
  // torques stay zero until the first take_load().
  load_positions_.assign(devices_.size(), 0.0);
  load_torques_.assign(devices_.size(), 0.0);
  load_lower_.assign(devices_.size(), 0.0);
  load_upper_.assign(devices_.size(), 0.0);
}

// Needs a non-null load_. Torques and stops come from the same positions, so they describe one
// posture. It takes no lock itself, which lets step_load_once() call it while replies go out.
void DeviceSimulator::take_load() {
  load_->torques(load_positions_, load_torques_);
  load_->stops(load_positions_, load_lower_, load_upper_);
}

// Only sets what later motion is computed with. Whether the device is advanced before or after
// this call therefore decides which interval the new load acts on.
void DeviceSimulator::hand_load(Device& d, std::size_t i) {
  d.sim.set_load(load_torques_[i]);
  d.sim.set_mechanism_stops(load_lower_[i], load_upper_[i]);
}

// Cuts the time since load_time_ into equal steps and couples the devices at each one. An interval
// of 3.5 ms gives 3 steps of about 1.17 ms. One of 0.4 ms returns early and leaves load_time_
// alone, so the remainder counts towards the next call.
void DeviceSimulator::advance_under_load(double t) {
  if (!load_ || !options_.clock) return;
  // A longer silence is covered in longer steps.
  const double step = std::max(kLoadStep, (t - load_time_) / kMaxLoadSteps);
  // The devices finish a short interval on the last load.
  if (!(t - load_time_ >= step)) return;
  // Equal steps of at least `step`; the last ends on `t`.
  const int steps = std::max(1, static_cast<int>((t - load_time_) / step));
  const double h = (t - load_time_) / steps;
  for (int k = 1; k <= steps; ++k) {
    // Every position is collected before any device moves; otherwise the load would see a posture
    // mixed from two instants.
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      load_positions_[i] = devices_[i]->sim.absolute_position();
    }
    take_load();
    // The last step takes `t` itself rather than a sum of `h`, so rounding errors do not build up
    // in load_time_.
    load_time_ = k == steps ? t : load_time_ + h;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      hand_load(*devices_[i], i);
      devices_[i]->sim.advance_to(load_time_);
    }
  }
}

// Works in three phases: copy positions under the lock, compute without it, then hand the results
// over under the lock again. Requests may move the devices in between, which is why the time is
// read a second time.
void DeviceSimulator::step_load_once() {
  {
    std::lock_guard lock(server_.mutex());
    const double t = now();
    // One `t` serves all devices, so the copied positions form the posture of a single instant.
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      devices_[i]->sim.advance_to(t);
      load_positions_[i] = devices_[i]->sim.absolute_position();
    }
  }
  // The weight of the posture at that time and the mechanism's stops there, computed while the
  // devices answer.
  take_load();
  std::lock_guard lock(server_.mutex());
  // Each device moved on under the torques and stops it had until now; the new ones act from now
  // on.
  const double t = now();
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    devices_[i]->sim.advance_to(t);
    hand_load(*devices_[i], i);
  }
}

// Runs until a stop is requested, which is checked once per step. Waiting for an absolute time
// keeps the computing time out of the period: a step that takes 0.3 ms is followed by about 0.7 ms
// of sleep, one that takes 2.5 ms by none.
void DeviceSimulator::step_load(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kLoadStep));
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    step_load_once();
    // A load slower than its step is taken again at once, never in a burst to catch up.
    next = std::max(next + period, Clock::now());
    std::this_thread::sleep_until(next);
  }
}

// The load thread locks the mutex of server_, which is declared last and so destroyed first. The
// thread has to be joined while server_ still exists.
DeviceSimulator::~DeviceSimulator() { stop(); }

// Does nothing when already serving. Address checks and binds come first, then the load's first
// step, then the server, and the load thread last.
void DeviceSimulator::start() {
  if (server_.running()) return;
  const std::string broadcast = wire_broadcast_ip();
  if (!vw::is_loopback_ipv4(broadcast)) {
    throw std::invalid_argument("broadcast address " + options_.broadcast_ip + " maps to " +
                                broadcast + ", not to loopback: add an address map");
  }
  // Kept local until every bind has succeeded, so an exception before that destroys the sockets
  // opened so far.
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
  // The discovery listener comes last and keeps a null device, by which on_datagram() recognises
  // it.
  auto hub = std::make_unique<Listener>();
  hub->sock.bind(broadcast, options_.discovery_port);
  hub->port = options_.discovery_port;
  listeners.push_back(std::move(hub));

  std::vector<vw::UdpSocket*> sockets;
  // The fast ports are read every tick of a control loop, the others now and then.
  std::vector<bool> urgent;
  for (auto& l : listeners) {
    sockets.push_back(&l->sock);
    urgent.push_back(l->device && l->port == vw::VelmoraActuatorUDPPort::FAST);
  }
  // Must happen before the server starts, since its callback indexes listeners_. Moving the vector
  // does not move the listeners, so the pointers in `sockets` stay valid.
  listeners_ = std::move(listeners);
  // The first request finds the devices under their weight already.
  const bool own_load_thread = load_ && !options_.clock;
  if (own_load_thread) step_load_once();
  try {
    server_.start(
        std::move(sockets),
        [this](std::size_t i, std::span<const std::uint8_t> data, const vw::WireEndpoint& from) {
          on_datagram(*listeners_[i], data, from);
        },
        std::move(urgent));
  } catch (...) {
    for (auto& d : devices_) d->sockets.clear();
    listeners_.clear();
    throw;
  }
  // Started only once the server is up, so a failed start leaves no thread behind to join.
  if (own_load_thread)
    load_thread_ = std::jthread([this](std::stop_token stop) { step_load(stop); });
}

// The load thread is joined without holding the mutex, because its current step may still need it.
// The server stops next, and only then are the sockets it reads destroyed.
void DeviceSimulator::stop() {
  if (!server_.running()) return;
  if (load_thread_.joinable()) {
    load_thread_.request_stop();
    load_thread_.join();
  }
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

// Returns the first match and throws std::out_of_range for an unknown name. It takes no lock;
// callers that touch changing state hold the mutex.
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
  // The elapsed time is simulated from the old position before the new one is set.
  advance_under_load(t);
  device(name).sim.set_position(position, t);
}

// Replaces the whole fault set. The held reading is dropped so that one kept under the old faults
// cannot surface later.
void DeviceSimulator::set_faults(const std::string& name, Faults faults) {
  std::lock_guard lock(server_.mutex());
  Device& d = device(name);
  d.faults = std::move(faults);
  d.late_reading.reset();
}

std::vector<ReceivedDatagram> DeviceSimulator::received(const std::string& name) {
  std::lock_guard lock(server_.mutex());
  const auto& r = device(name).received;
  return {r.begin(), r.end()};
}

// Polls every 50 µs. The condition is tested before the deadline, so a zero limit still succeeds
// when nothing is waiting.
bool DeviceSimulator::wait_until_handled(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!server_.drained()) {
    if (!server_.running() || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

bool DeviceSimulator::wait_until_replied(std::chrono::milliseconds limit) {
  // Both waits share this deadline: with a limit of 100 ms, 70 ms spent on handling leaves 30 ms
  // for the replies. Handling comes first because it can schedule further replies.
  const auto until = std::chrono::steady_clock::now() + limit;
  if (!wait_until_handled(limit)) return false;
  while (!server_.replies_sent()) {
    if (!server_.running() || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

void DeviceSimulator::schedule(Device& d, VelmoraUDPPort port, Bytes reply,
                               const vw::WireEndpoint& to, double work_s) {
  // A countdown: set to 2, it swallows the next two replies and lets the third through.
  if (d.faults.lost_replies > 0) {
    --d.faults.lost_replies;
    return;
  }
  const Faults& f = d.faults;
  vw::UdpSocket* sock = d.sockets.at(port);
  if (f.reply_from_port) {
    // A port the device does not have leaves the reply on the socket it would normally use.
    const auto other = d.sockets.find(*f.reply_from_port);
    if (other != d.sockets.end()) sock = other->second;
  }
  server_.schedule(f, sock, std::move(reply), to, work_s);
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
  // Recorded before the silence check, so a silent device still shows what reached it, although
  // its model never handles the datagram.
  keep_received(d.received, listener.port, data);
  if (d.faults.silent) return;
  if (auto reply = d.sim.handle(listener.port, data, t)) {
    // Applies to replies that begin with GET_PVC. For readings R1, R2, R3 the client gets R1, R1,
    // R2: the first is sent and also kept, and after that each new reading is swapped with the
    // kept one.
    if (d.faults.readings_a_round_late && !reply->empty() &&
        (*reply)[0] == vw::ZDFastIdentifier::GET_PVC) {
      if (d.late_reading) {
        std::swap(*reply, *d.late_reading);
      } else {
        d.late_reading = *reply;
      }
    }
    if (d.faults.control_request_s > 0.0 && listener.port == d.sim.ctrl_port()) {
      // Worked out before it is sent, on the control ports' thread.
      server_.busy_for(d.faults.control_request_s);
      schedule(d, listener.port, std::move(*reply), from, d.faults.control_request_s);
      return;
    }
    schedule(d, listener.port, std::move(*reply), from);
  }
}

}  // namespace velmora_devices
