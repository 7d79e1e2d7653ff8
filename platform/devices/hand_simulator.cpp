#include "devices/hand_simulator.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "velmora_qvx/sdk/velmora_works/log.hpp"

namespace velmora_devices {

namespace vw = velmora_qvx::sdk::velmora_works;

namespace {
constexpr std::size_t kReceivedKept = 4096;
}  // namespace

HandSimulator::HandSimulator(std::vector<HandProfile> hands, HandSimulatorOptions options)
    : options_(std::move(options)) {
  for (auto& profile : hands) {
    auto h = std::unique_ptr<Hand>(new Hand{profile,
                                            options_.address_map.to_wire(profile.ip),
                                            SimulatedVxpHand(profile.vxp_type, profile.ip),
                                            SimulatedInspireHand(profile.ip),
                                            {},
                                            {},
                                            {},
                                            {}});
    hands_.push_back(std::move(h));
  }
}

HandSimulator::~HandSimulator() { stop(); }

double HandSimulator::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

void HandSimulator::start() {
  if (running_.load()) return;
  const std::string broadcast = options_.address_map.to_wire(options_.broadcast_ip);
  if (!vw::is_loopback_ipv4(broadcast)) {
    throw std::invalid_argument("broadcast address " + options_.broadcast_ip + " maps to " +
                                broadcast + ", not to loopback: add an address map");
  }
  for (auto& h : hands_) {
    if (!vw::is_loopback_ipv4(h->wire_ip)) {
      throw std::invalid_argument("hand " + h->profile.name + " at " + h->profile.ip + " maps to " +
                                  h->wire_ip + ", not to loopback: add an address map");
    }
  }
  try {
    for (auto& h : hands_) {
      h->ctrl = std::make_unique<vw::UdpSocket>(options_.address_map);
      h->ctrl->bind(h->wire_ip, options_.ctrl_port);
      h->comm = std::make_unique<vw::UdpSocket>(options_.address_map);
      h->comm->bind(h->wire_ip, options_.comm_port);
    }
    discovery_ = std::make_unique<vw::UdpSocket>(options_.address_map);
    discovery_->bind(broadcast, options_.comm_port);
  } catch (...) {
    for (auto& h : hands_) h->ctrl.reset(), h->comm.reset();
    discovery_.reset();
    throw;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  stop_.store(false);
  running_.store(true);
  thread_ = std::thread([this] { serve(); });
}

void HandSimulator::stop() {
  if (!running_.exchange(false)) return;
  stop_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  pending_.clear();
  for (auto& h : hands_) h->ctrl.reset(), h->comm.reset();
  discovery_.reset();
  ::close(wake_fd_);
  wake_fd_ = -1;
}

HandSimulator::Hand& HandSimulator::hand(const std::string& name) {
  for (auto& h : hands_) {
    if (h->profile.name == name) return *h;
  }
  throw std::out_of_range("no simulated hand named " + name);
}

const HandSimulator::Hand& HandSimulator::hand(const std::string& name) const {
  return const_cast<HandSimulator*>(this)->hand(name);
}

std::string HandSimulator::wire_ip(const std::string& name) const { return hand(name).wire_ip; }

void HandSimulator::set_faults(const std::string& name, Faults faults) {
  std::lock_guard lock(mutex_);
  hand(name).faults = std::move(faults);
}

std::vector<ReceivedDatagram> HandSimulator::received(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto& r = hand(name).received;
  return {r.begin(), r.end()};
}

void HandSimulator::clear_received(const std::string& name) {
  std::lock_guard lock(mutex_);
  hand(name).received.clear();
}

void HandSimulator::schedule(Hand& h, vw::UdpSocket* sock, const Bytes& reply,
                             const vw::IpPortAddrType& to) {
  const Faults& f = h.faults;
  if (f.silent) return;
  if (f.reply_from_port) {
    if (*f.reply_from_port == options_.ctrl_port) sock = h.ctrl.get();
    if (*f.reply_from_port == options_.comm_port) sock = h.comm.get();
  }
  const Bytes data = faulty_reply(f, reply);
  const double due = now() + std::max(0.0, f.reply_delay_s);
  for (int copy = 0; copy <= std::max(0, f.extra_copies); ++copy) {
    pending_.push_back(Pending{due, sock, to, data});
    std::push_heap(pending_.begin(), pending_.end(), std::greater<>{});
  }
}

void HandSimulator::on_datagram(Hand* h, VelmoraUDPPort port, vw::QueuedMsgType msg) {
  if (h == nullptr) {
    // The segment's broadcast address: every VXP hand hears the discovery query.
    for (auto& each : hands_) {
      if (each->profile.model != HandModel::VXP) continue;
      if (auto reply = each->vxp.handle_comm(msg.data)) {
        schedule(*each, each->comm.get(), *reply, msg.addr);
      }
    }
    return;
  }
  h->received.push_back(ReceivedDatagram{port, msg.data});
  if (h->received.size() > kReceivedKept) h->received.pop_front();
  std::optional<Bytes> reply;
  const bool ctrl = port == options_.ctrl_port;
  if (h->profile.model == HandModel::VXP) {
    if (ctrl) {
      h->vxp.handle_ctrl(msg.data);
    } else {
      reply = h->vxp.handle_comm(msg.data);
    }
  } else {
    reply = ctrl ? h->inspire.handle_ctrl(msg.data) : h->inspire.handle_comm(msg.data);
  }
  if (reply) schedule(*h, ctrl ? h->ctrl.get() : h->comm.get(), *reply, msg.addr);
}

void HandSimulator::serve() {
  struct Source {
    Hand* hand;
    VelmoraUDPPort port;
    vw::UdpSocket* sock;
  };
  std::vector<Source> sources;
  for (auto& h : hands_) {
    sources.push_back({h.get(), options_.ctrl_port, h->ctrl.get()});
    sources.push_back({h.get(), options_.comm_port, h->comm.get()});
  }
  sources.push_back({nullptr, options_.comm_port, discovery_.get()});
  std::vector<pollfd> fds;
  for (const auto& s : sources) fds.push_back({s.sock->fd(), POLLIN, 0});
  fds.push_back({wake_fd_, POLLIN, 0});

  while (!stop_.load()) {
    int wait_ms = -1;
    {
      std::lock_guard lock(mutex_);
      const double t = now();
      while (!pending_.empty() && pending_.front().due <= t) {
        std::pop_heap(pending_.begin(), pending_.end(), std::greater<>{});
        Pending p = std::move(pending_.back());
        pending_.pop_back();
        try {
          p.sock->send_to(p.data, p.to);
        } catch (const std::exception& e) {
          vw::log::warn("hand simulator: reply to {} not sent: {}", p.to.to_string(), e.what());
        }
      }
      if (!pending_.empty()) {
        wait_ms = static_cast<int>(std::ceil(std::max(0.0, pending_.front().due - t) * 1000.0));
      }
    }
    const int r = ::poll(fds.data(), fds.size(), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      vw::log::error("hand simulator: poll failed: {}", std::strerror(errno));
      break;
    }
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (int k = 0; k < 64; ++k) {
        std::optional<vw::QueuedMsgType> msg;
        try {
          msg = sources[i].sock->try_receive();
        } catch (const std::exception& e) {
          vw::log::warn("hand simulator: receive failed: {}", e.what());
          break;
        }
        if (!msg) break;
        on_datagram(sources[i].hand, sources[i].port, std::move(*msg));
      }
    }
  }
}

HandSegment start_hand_segment(std::vector<HandProfile> hands, const std::string& robot_network,
                               const std::string& broadcast_ip, VelmoraUDPPort ctrl_port,
                               VelmoraUDPPort comm_port) {
  // 127.0.x.y is left to the machine's own services; segments use 127.1.0.0 - 127.254.255.0,
  // starting from a subnet derived from the process id (and apart from the device segments).
  constexpr unsigned kSubnets = 254u * 256u;
  const unsigned first = (static_cast<unsigned>(::getpid()) * 7919u + 4099u) % kSubnets;
  std::exception_ptr last_error;
  for (unsigned attempt = 0; attempt < 256; ++attempt) {
    const unsigned index = (first + attempt * 131u) % kSubnets;
    const std::string prefix =
        "127." + std::to_string(1 + index / 256) + "." + std::to_string(index % 256) + ".";
    HandSegment segment;
    segment.wire_network = prefix + "0/24";
    segment.spare_wire_ip = prefix + "250";
    segment.address_map.add(robot_network, segment.wire_network);
    HandSimulatorOptions options;
    options.address_map = segment.address_map;
    options.broadcast_ip = broadcast_ip;
    options.ctrl_port = ctrl_port;
    options.comm_port = comm_port;
    segment.sim = std::make_unique<HandSimulator>(hands, options);
    try {
      segment.sim->start();
      return segment;
    } catch (const std::system_error& e) {
      if (e.code().value() != EADDRINUSE) throw;
      last_error = std::current_exception();
    }
  }
  std::rethrow_exception(last_error);
}

}  // namespace velmora_devices
