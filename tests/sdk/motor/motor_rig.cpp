/*
 * Builds a motor service for tests with simulated devices behind it, all on loopback. The rig
 * starts the simulator on a free subnet first, because the server's address map needs that subnet,
 * then the server, then a client session that connects to the server's port, and it is ready only
 * once a query has been answered. Tests send queries through the client, sort the replies by
 * success or key, and read from the simulator what reached each device.
 */
#include "motor_rig.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <stdexcept>
#include <thread>

#include "devices/loopback_segment.hpp"
#include "velmora_qvx/base/structured_logger.hpp"

namespace velmora_qvx::sdk::motor::testing {

// The values are JSON text, which is why the strings carry their own quotes. With an empty connect
// the peer only listens.
std::vector<zn::ConfigEntry> loopback_peer(const std::string& listen, const std::string& connect) {
  // With scouting off there is nobody to scout for: no time given to it when the session opens.
  std::vector<zn::ConfigEntry> config{{"mode", R"("peer")"},
                                      {"scouting/multicast/enabled", "false"},
                                      {"scouting/gossip/enabled", "false"},
                                      {"scouting/delay", "0"},
                                      {"listen/endpoints", "[\"" + listen + "\"]"}};
  if (!connect.empty()) config.push_back({"connect/endpoints", "[\"" + connect + "\"]"});
  return config;
}

Segment::Segment(const std::vector<Device>& devices) {
  std::vector<velmora_devices::DeviceProfile> profiles;
  for (const auto& d : devices) {
    velmora_devices::DeviceProfile s;
    s.name = name(d.id);
    s.ip = robot_ip(d.id);
    s.type = d.type;
    s.max_velocity = d.max_velocity;
    profiles.push_back(s);
  }
  // Segments of one process start their search apart, so the second need not retry the first's.
  static std::atomic<unsigned> made{0};
  // The start points are 0, 977, 1954 and so on. The prefix ends in a dot: x.y.z. gives the subnet
  // x.y.z.0/24 and leaves network as x.y.z.
  velmora_devices::on_free_loopback_subnet(
      made.fetch_add(1) * 977u, [&](const std::string& prefix) {
        velmora_devices::SimulatorOptions options;
        options.address_map.add("192.168.137.0/24", prefix + "0/24");
        auto started = std::make_unique<velmora_devices::DeviceSimulator>(profiles, options);
        started->start();
        // Stored only after start() has returned, so a subnet on which it throws leaves no
        // simulator behind.
        sim = std::move(started);
        network = prefix.substr(0, prefix.size() - 1);
        return 0;
      });
}

void Segment::mark(int id) { marks_[id] = sim->received(name(id)).size(); }

// Returns what came to the port since the last mark, once there are count packets or after about
// two seconds, so it can hold more or fewer. The mark stays put, so a second call sees the same
// packets again.
std::vector<Bytes> Segment::received(int id, std::uint16_t port, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::vector<Bytes> out;
    const auto all = sim->received(name(id));
    for (std::size_t i = marks_[id]; i < all.size(); ++i) {
      if (all[i].port == port) out.push_back(all[i].data);
    }
    if (out.size() >= count || std::chrono::steady_clock::now() > deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<Bytes> Replies::ok_payloads() const {
  std::vector<Bytes> out;
  for (const auto& r : all) {
    if (r.ok) out.push_back(r.payload);
  }
  return out;
}

std::vector<Bytes> Replies::ok_on(const std::string& key) const {
  std::vector<Bytes> out;
  for (const auto& r : all) {
    if (r.ok && r.key_expr == key) out.push_back(r.payload);
  }
  return out;
}

std::vector<std::string> Replies::errors() const {
  std::vector<std::string> out;
  for (const auto& r : all) {
    if (!r.ok) out.push_back(r.payload_text());
  }
  return out;
}

MotorServerSettings loopback_settings(const std::string& network, int zenoh_port) {
  MotorServerSettings s;
  s.zenoh_config = loopback_peer("tcp/127.0.0.1:" + std::to_string(zenoh_port), "");
  s.device_link.address_map.add("192.168.137.0/24", network + ".0/24");
  s.device_link.bind_ip = "127.0.0.1";
  s.device_link.discovery_timeout_s = 0.2;
  return s;
}

MotorRig::MotorRig(const std::vector<Segment::Device>& devices, double poll_pause_s,
                   const Adjust& adjust)
    : segment(devices) {
  const int port = free_tcp_port();
  MotorServerSettings s = loopback_settings(segment.network, port);
  s.poll_pause_s = poll_pause_s;
  // Runs after the defaults are set, so it can override them, the poll pause included.
  if (adjust) adjust(s, segment.network);
  server = std::make_unique<MotorServer>(s);
  client.emplace(
      zn::Session::open(loopback_peer("tcp/127.0.0.1:0", "tcp/127.0.0.1:" + std::to_string(port))));
  // The querier reaches the service's queryables once the two peers have met.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // An error reply ends the wait too, because only an empty result counts as no answer.
  while (
      client->get("qv/motor/position/254", std::nullopt, std::chrono::milliseconds(500)).empty()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the motor service did not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

AbsentIdProbers::AbsentIdProbers(MotorRig& rig, int clients) {
  for (int c = 0; c < clients; ++c) {
    // The threads keep a reference to rig, so it must outlive this object. Client 0 asks for id
    // 200, client 1 for 201.
    threads_.emplace_back([this, &rig, c] {
      const std::string selector = "qv/motor/info/" + std::to_string(200 + c);
      while (probing_.load()) {
        rig.get(selector);
        probes_.fetch_add(1);
      }
    });
  }
}

AbsentIdProbers::~AbsentIdProbers() {
  // Cleared before the joins, or the loops would not end; a join can still wait for the query in
  // progress.
  probing_ = false;
  for (auto& t : threads_) t.join();
}

Replies MotorRig::get(const std::string& selector, std::optional<Bytes> value) {
  std::optional<std::span<const std::uint8_t>> payload;
  if (value) payload = std::span<const std::uint8_t>(*value);
  return {client->get(selector, payload, std::chrono::milliseconds(3000))};
}

// After the leading byte come three floats, highest byte first: 1.0f has the bits 3f800000 and
// goes out as 3f 80 00 00. That makes 1 + 3 * 4 = 13 bytes.
Bytes pvc_answer(float position, float velocity, float torque) {
  Bytes out{0x1a};
  for (const float f : {position, velocity, torque}) {
    const auto u = std::bit_cast<std::uint32_t>(f);
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(u >> shift));
  }
  return out;
}

}  // namespace velmora_qvx::sdk::motor::testing
