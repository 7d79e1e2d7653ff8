/*
 * Runs simulated hands on loopback, each with a command socket and a communication socket, plus
 * one shared discovery socket. start() fills sources_ and the server's socket list in step, so the
 * index of an incoming datagram gives its hand and port. on_datagram() passes the data to the
 * model the profile selects and schedules any reply. Commands already waiting are handled before a
 * query, and the hands' changing state is guarded by server_.mutex().
 */
#include "devices/hand_simulator.hpp"

#include <stdexcept>

#include "devices/loopback_segment.hpp"

namespace velmora_devices {

namespace vw = velmora_qvx::sdk::velmora_works;

HandSimulator::HandSimulator(std::vector<HandProfile> hands, HandSimulatorOptions options)
    : options_(std::move(options)) {
  for (auto& profile : hands) {
    // The values follow the order of Hand's members. The profile is copied rather than moved
    // because later initialisers still read it. Both hand models are built for every hand, and
    // profile.model chooses between them when a datagram arrives.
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

// Call it only when the server is not using the sockets. Resetting an empty pointer does nothing,
// so it also serves a start() that failed halfway.
void HandSimulator::release_sockets() {
  sources_.clear();
  for (auto& h : hands_) h->ctrl.reset(), h->comm.reset();
  discovery_.reset();
}

// Does nothing when already serving. All addresses are checked before the first socket is opened,
// so a bad address map fails without binding anything.
void HandSimulator::start() {
  if (server_.running()) return;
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
    std::vector<vw::UdpSocket*> sockets;
    // Both lists must grow in the same order. With two hands, indices 0 and 1 are the first hand's
    // command and communication ports, 2 and 3 the second's, and 4 is discovery.
    for (auto& h : hands_) {
      sources_.push_back({h.get(), options_.ctrl_port});
      sockets.push_back(h->ctrl.get());
      sources_.push_back({h.get(), options_.comm_port});
      sockets.push_back(h->comm.get());
    }
    sources_.push_back({nullptr, options_.comm_port});
    sockets.push_back(discovery_.get());
    server_.start(std::move(sockets), [this](std::size_t i, std::span<const std::uint8_t> data,
                                             const vw::WireEndpoint& from) {
      on_datagram(sources_[i].hand, sources_[i].port, data, from);
    });
  } catch (...) {
    // Closes whatever was bound before the failure and empties sources_, so a later start() fills
    // it from index 0 again.
    release_sockets();
    throw;
  }
}

void HandSimulator::stop() {
  if (!server_.running()) return;
  // The server must have stopped before the sockets and sources_ go, since its callback uses both.
  server_.stop();
  std::lock_guard lock(server_.mutex());
  release_sockets();
}

// Returns the first match or throws std::out_of_range. It does not lock, so callers that touch
// faults or received datagrams take the mutex first.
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
  std::lock_guard lock(server_.mutex());
  hand(name).faults = std::move(faults);
}

std::vector<ReceivedDatagram> HandSimulator::received(const std::string& name) {
  std::lock_guard lock(server_.mutex());
  // Copied while the lock is held, so the caller's list does not change as more datagrams arrive.
  const auto& r = hand(name).received;
  return {r.begin(), r.end()};
}

void HandSimulator::clear_received(const std::string& name) {
  std::lock_guard lock(server_.mutex());
  hand(name).received.clear();
}

void HandSimulator::schedule(Hand& h, vw::UdpSocket* sock, Bytes reply,
                             const vw::WireEndpoint& to) {
  const Faults& f = h.faults;
  // The substitute has to be one of the hand's own two ports; any other number leaves the reply on
  // the socket passed in.
  if (f.reply_from_port) {
    if (*f.reply_from_port == options_.ctrl_port) sock = h.ctrl.get();
    if (*f.reply_from_port == options_.comm_port) sock = h.comm.get();
  }
  server_.schedule(f, sock, std::move(reply), to);
}

// Handles one datagram; a null `h` marks the discovery socket. take_waiting_commands() calls it
// again for the command port, where the `ctrl` test keeps it from draining that port a second
// time.
void HandSimulator::on_datagram(Hand* h, VelmoraUDPPort port, std::span<const std::uint8_t> data,
                                const vw::WireEndpoint& from) {
  if (h == nullptr) {
    // The segment's broadcast address: every VXP hand hears the discovery query.
    for (auto& each : hands_) {
      if (each->profile.model != HandModel::VXP) continue;
      // The model decides whether the datagram is a query it answers; without a reply nothing is
      // sent. Each answer leaves from that hand's own communication socket.
      if (auto reply = each->vxp.handle_comm(data)) {
        schedule(*each, each->comm.get(), std::move(*reply), from);
      }
    }
    return;
  }
  const bool ctrl = port == options_.ctrl_port;
  // A hand takes its datagrams in the order they came, whichever of its ports they came to: a
  // command sent before a query is applied before the query is answered. The server's wake-up
  // may report the query's port before the command's, so what waits at the command port is
  // taken first.
  if (!ctrl) take_waiting_commands(*h);
  // Comes after the waiting commands have been taken, so the record keeps the order in which
  // datagrams were handled.
  keep_received(h->received, port, data);
  std::optional<Bytes> reply;
  if (h->profile.model == HandModel::VXP) {
    if (ctrl) {
      // A VXP hand gives no reply to a command, so `reply` stays empty; the other model may answer
      // on either port.
      h->vxp.handle_ctrl(data);
    } else {
      reply = h->vxp.handle_comm(data);
    }
  } else {
    reply = ctrl ? h->inspire.handle_ctrl(data) : h->inspire.handle_comm(data);
  }
  if (reply) schedule(*h, ctrl ? h->ctrl.get() : h->comm.get(), std::move(*reply), from);
}

// Empties the command port batch by batch. It shares waiting_ between calls, which works because
// it runs inside the server's callback and the nested on_datagram() never comes back here.
void HandSimulator::take_waiting_commands(Hand& h) {
  for (;;) {
    std::size_t n = 0;
    try {
      n = h.ctrl->receive_many(waiting_);
    } catch (const std::exception&) {
      // The server's own read of the port reports it.
      n = 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const auto d = waiting_.datagram(i);
      on_datagram(&h, options_.ctrl_port, d.data, vw::wire_endpoint(d.key));
    }
    // Cleared only after the whole batch is handled, since the datagrams are read out of it by
    // index.
    waiting_.clear();
    // A batch that is not full means the port had no more waiting; a full one may have left some
    // behind, so the loop reads again.
    if (n < vw::ReceiveBatch::kCapacity) return;
  }
}

HandSegment start_hand_segment(std::vector<HandProfile> hands, const std::string& robot_network,
                               const std::string& broadcast_ip, VelmoraUDPPort ctrl_port,
                               VelmoraUDPPort comm_port) {
  // Salted apart from the device segments of the same process.
  return on_free_loopback_subnet(4099, [&](const std::string& prefix) {
    HandSegment segment;
    segment.wire_network = prefix + "0/24";
    segment.spare_wire_ip = prefix + "250";
    // The mapping has to be added before the map is copied into the options below, or the
    // simulator would not translate the robot's addresses.
    segment.address_map.add(robot_network, segment.wire_network);
    HandSimulatorOptions options;
    options.address_map = segment.address_map;
    options.broadcast_ip = broadcast_ip;
    options.ctrl_port = ctrl_port;
    options.comm_port = comm_port;
    // `hands` is copied, not moved, so the function can be called again with another prefix.
    // start() runs inside it too, which lets a failed bind reach the subnet search as an
    // exception.
    segment.sim = std::make_unique<HandSimulator>(hands, options);
    segment.sim->start();
    return segment;
  });
}

}  // namespace velmora_devices
