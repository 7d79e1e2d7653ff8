// Round trips through the device link against a simulated device, next to a bare UDP echo
// on loopback: what the client's queues, threads and parsing add to the network's own cost.
// Compare on one CPU: taskset -c 2 bench_devlink.
//
//   BM_BareUdpEcho            one datagram out and back between two plain sockets, the echo
//                             served by a thread blocked in recvfrom
//   BM_BareSocketToSimulator  GET_PVC from a plain blocking socket to the simulated actuator:
//                             the simulator's share of the client's round trip
//   BM_ClientFastRoundTrip    GET_PVC through ZDUDPClient::request to a simulated actuator,
//                             reply decoded
//   BM_ExchangeWithEcho       the device link's one exchange (caller-read inbox, resolved
//                             endpoint, fixed buffers) against the same bare echo
//   BM_LinkPvcRoundTrip       a reading of the simulated actuator through the framework's
//                             device link: request, flush, collect
//   BM_BareRound32, BM_BareRoundToSimulator32, BM_LinkRound32: a tick's round of 32
//                             actuators, plain sockets against plain sockets, plain sockets
//                             against the simulator, the device link against the simulator
//   BM_LinkDrainSilent32      what 32 silent devices sent, taken one by one or with one read
//   BM_ClientJsonRoundTrip    GET "/" through ZDUDPClient::get_root, reply parsed
//   BM_EncodeSetPosition, BM_DecodePvcReply, BM_EncodeJsonRequest: the codecs alone
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <array>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bare_round.hpp"
#include "devices/loopback_segment.hpp"
#include "velmora_core/zd_device_link.hpp"
#include "velmora_qvx/sdk/velmora_works/socket_inbox.hpp"
#include "velmora_qvx/sdk/velmora_works/velmora_works.hpp"

namespace vw = velmora_qvx::sdk::velmora_works;

namespace {

const std::string kM11 = "192.168.137.11";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A segment with one actuator and a started client, shared by the client benchmarks.
struct Link {
  Link() {
    velmora_devices::DeviceProfile m11;
    m11.name = "m11";
    m11.ip = kM11;
    segment = velmora_devices::start_loopback_segment({m11});
    auto settings = segment.link;
    settings.discovery_timeout_s = 0.1;
    client = std::make_unique<vw::ZDUDPClient>(0.002, settings);
    client->discover();
    client->start();
  }
  velmora_devices::LoopbackSegment segment;
  std::unique_ptr<vw::ZDUDPClient> client;
};

Link& link() {
  static Link instance;
  return instance;
}

void BM_BareUdpEcho(benchmark::State& state) {
  const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int client = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any = loopback(0);
  ::bind(server, reinterpret_cast<sockaddr*>(&any), sizeof any);
  socklen_t len = sizeof any;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&any), &len);
  const sockaddr_in to = loopback(ntohs(any.sin_port));

  std::thread echo([server] {
    std::uint8_t buf[1024];
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          ::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) return;  // an empty datagram ends the echo
      ::sendto(server, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               from_len);
    }
  });

  const vw::Bytes request = vw::ZDFastProtocol(vw::ZDFastIdentifier::GET_PVC).encode();
  std::uint8_t reply[1024];
  for (auto _ : state) {
    ::sendto(client, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    benchmark::DoNotOptimize(::recv(client, reply, sizeof reply, 0));
  }
  ::sendto(client, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  echo.join();
  ::close(client);
  ::close(server);
}
BENCHMARK(BM_BareUdpEcho)->UseRealTime();

void BM_BareSocketToSimulator(benchmark::State& state) {
  auto& segment = link().segment;
  const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = loopback(vw::VelmoraActuatorUDPPort::FAST);
  to.sin_addr.s_addr = htonl(*vw::parse_ipv4(segment.sim->wire_ip("m11")));
  const vw::Bytes request = vw::ZDFastProtocol(vw::ZDFastIdentifier::GET_PVC).encode();
  std::uint8_t reply[1024];
  for (auto _ : state) {
    ::sendto(sock, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    benchmark::DoNotOptimize(::recv(sock, reply, sizeof reply, 0));
  }
  ::close(sock);
}
BENCHMARK(BM_BareSocketToSimulator)->UseRealTime();

void BM_ClientFastRoundTrip(benchmark::State& state) {
  auto& client = *link().client;
  const vw::Bytes request = vw::ZDFastProtocol(vw::ZDFastIdentifier::GET_PVC).encode();
  const vw::IpPortAddrType fast{kM11, vw::VelmoraActuatorUDPPort::FAST};
  std::size_t missed = 0;
  for (auto _ : state) {
    const auto reply = client.request(request, fast, 0.1);
    if (!reply) {
      ++missed;
      continue;
    }
    benchmark::DoNotOptimize(vw::ZDFastProtocol::from_bytes(reply->data));
  }
  state.counters["missed"] = static_cast<double>(missed);
}
BENCHMARK(BM_ClientFastRoundTrip)->UseRealTime();

// The one exchange primitive over a caller-read inbox (the framework link's path), against the
// same bare echo: what the primitive itself costs.
void BM_ExchangeWithEcho(benchmark::State& state) {
  const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any = loopback(0);
  ::bind(server, reinterpret_cast<sockaddr*>(&any), sizeof any);
  socklen_t len = sizeof any;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&any), &len);
  std::thread echo([server] {
    std::uint8_t buf[1024];
    for (;;) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          ::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) return;
      ::sendto(server, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               from_len);
    }
  });
  vw::UdpSocket sock;
  sock.bind("127.0.0.1", 0);
  vw::SocketInbox inbox(sock);
  const vw::IpPortAddrType to{"127.0.0.1", ntohs(any.sin_port)};
  const vw::WireEndpoint wire = sock.resolve(to);
  vw::FastPacketBuffer request;
  const std::size_t length = vw::encode_command(vw::ZDFastIdentifier::GET_PVC, request);
  std::size_t missed = 0;
  for (auto _ : state) {
    const bool answered = vw::exchange(
        inbox, to,
        [&] {
          sock.send_to({request.data(), length}, wire);
        },
        vw::deadline_in(0.1), [](const vw::ReceivedDatagram&) { return true; });
    if (!answered) ++missed;
  }
  state.counters["missed"] = static_cast<double>(missed);
  const sockaddr_in server_address = loopback(ntohs(any.sin_port));
  ::sendto(server, "", 0, 0, reinterpret_cast<const sockaddr*>(&server_address),
           sizeof server_address);
  echo.join();
  ::close(server);
}
BENCHMARK(BM_ExchangeWithEcho)->UseRealTime();

// A reading of the simulated actuator through the framework's device link: request, flush,
// collect. The simulator's own share is BM_BareSocketToSimulator.
void BM_LinkPvcRoundTrip(benchmark::State& state) {
  auto& segment = link().segment;
  velmora_core::ZDDeviceLink device_link(segment.link);
  std::size_t missed = 0;
  for (auto _ : state) {
    device_link.request_pvc(kM11);
    if (!device_link.receive_pvc(kM11, vw::deadline_in(0.1))) ++missed;
  }
  state.counters["missed"] = static_cast<double>(missed);
}
BENCHMARK(BM_LinkPvcRoundTrip)->UseRealTime();

// ---- A tick's round of 32 actuators, three ways ------------------------------------------
// 32 GET_PVC requests in one sendmmsg, the 32 replies awaited, then 32 set-points in one
// sendmmsg: what a tick of the 32-actuator test robot puts on the wire.
//   BM_BareRound32           plain client, plain server thread (epoll, recvfrom, sendto): the
//                            least this kernel's loopback costs for the round
//   BM_BareRoundToSimulator32 the same plain client against the device simulator: the
//                            simulator's share is the difference to BM_BareRound32
//   BM_LinkRound32           the framework's device link (request_pvc_all, flush,
//                            receive_pvc, set-points) against the device simulator: the link's
//                            share is the difference to BM_BareRoundToSimulator32

using velmora_bench::BareRoundClient;
using velmora_bench::BareRoundServer;
using velmora_bench::kRoundDevices;

velmora_devices::LoopbackSegment& round_segment() {
  static velmora_devices::LoopbackSegment segment = [] {
    std::vector<velmora_devices::DeviceProfile> profiles;
    for (int i = 0; i < kRoundDevices; ++i) {
      velmora_devices::DeviceProfile p;
      p.name = "r" + std::to_string(i);
      p.ip = "192.168.137." + std::to_string(100 + i);
      profiles.push_back(p);
    }
    return velmora_devices::start_loopback_segment(profiles);
  }();
  return segment;
}

void report_rounds(benchmark::State& state, std::size_t missed) {
  state.counters["missed"] = static_cast<double>(missed);
}

void BM_BareRound32(benchmark::State& state) {
  BareRoundServer server;
  BareRoundClient client(server.addresses);
  std::size_t missed = 0;
  for (auto _ : state) missed += !client.round();
  report_rounds(state, missed);
}
BENCHMARK(BM_BareRound32)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareRoundToSimulator32(benchmark::State& state) {
  auto& segment = round_segment();
  std::vector<sockaddr_in> devices;
  for (const auto& name : segment.sim->names()) {
    sockaddr_in to = loopback(vw::VelmoraActuatorUDPPort::FAST);
    to.sin_addr.s_addr = htonl(*vw::parse_ipv4(segment.sim->wire_ip(name)));
    devices.push_back(to);
  }
  BareRoundClient client(devices);
  std::size_t missed = 0;
  for (auto _ : state) missed += !client.round();
  report_rounds(state, missed);
}
BENCHMARK(BM_BareRoundToSimulator32)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LinkRound32(benchmark::State& state) {
  auto& segment = round_segment();
  velmora_core::ZDDeviceLink device_link(segment.link);
  std::vector<std::string> ips;
  for (const auto& name : segment.sim->names()) ips.push_back(segment.sim->profile(name).ip);
  std::vector<const velmora_core::LinkDevice*> devices;
  for (const auto& ip : ips) devices.push_back(&device_link.device(ip));
  std::vector<std::optional<velmora_core::PvcReading>> late(ips.size());
  std::size_t missed = 0;
  for (auto _ : state) {
    device_link.request_pvc_all(devices, late);
    device_link.flush();
    const auto deadline = vw::deadline_in(0.1);
    for (const auto* d : devices) missed += !device_link.receive_pvc_from(*d, deadline);
    for (const auto* d : devices) {
      device_link.send_set_point_to(*d, vw::ZDFastIdentifier::SET_POSITION, 1.5f);
    }
    device_link.flush();
  }
  report_rounds(state, missed);
}
BENCHMARK(BM_LinkRound32)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A round's share for 32 silent devices not asked this round (a robot powered down under a
// running server): what they sent taken one device at a time (drain_pvc, a socket read each,
// arg 0) or all together (drain_pvc_all, one read, arg 1).
void BM_LinkDrainSilent32(benchmark::State& state) {
  auto& segment = round_segment();
  velmora_core::ZDDeviceLink device_link(segment.link);
  std::vector<const velmora_core::LinkDevice*> devices;
  for (const auto& name : segment.sim->names()) {
    devices.push_back(&device_link.device(segment.sim->profile(name).ip));
  }
  std::vector<std::optional<velmora_core::PvcReading>> late(devices.size());
  const bool together = state.range(0) != 0;
  for (auto _ : state) {
    if (together) {
      device_link.drain_pvc_all(devices, late);
    } else {
      for (std::size_t i = 0; i < devices.size(); ++i) late[i] = device_link.drain_pvc(*devices[i]);
    }
    benchmark::DoNotOptimize(late.data());
  }
}
BENCHMARK(BM_LinkDrainSilent32)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ClientJsonRoundTrip(benchmark::State& state) {
  auto& client = *link().client;
  const vw::IpPortAddrType ctrl{kM11, vw::VelmoraActuatorUDPPort::CTRL};
  std::size_t missed = 0;
  for (auto _ : state) {
    const auto root = client.get_root(ctrl);
    if (!root) ++missed;
    benchmark::DoNotOptimize(root);
  }
  state.counters["missed"] = static_cast<double>(missed);
}
BENCHMARK(BM_ClientJsonRoundTrip)->UseRealTime();

void BM_EncodeSetPosition(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vw::ZDFastProtocol(vw::ZDFastIdentifier::SET_POSITION, {0.5, 0.0, 0.0}).encode());
  }
}
BENCHMARK(BM_EncodeSetPosition);

void BM_DecodePvcReply(benchmark::State& state) {
  const vw::Bytes reply =
      vw::ZDFastProtocol(vw::ZDFastIdentifier::GET_PVC, {1.0, 2.0, 3.0}).encode();
  for (auto _ : state) benchmark::DoNotOptimize(vw::ZDFastProtocol::from_bytes(reply));
}
BENCHMARK(BM_DecodePvcReply);

void BM_EncodeJsonRequest(benchmark::State& state) {
  const vw::ZDProtocol request(vw::RequestMethodType::GET, "/");
  for (auto _ : state) benchmark::DoNotOptimize(request.encode());
}
BENCHMARK(BM_EncodeJsonRequest);

}  // namespace

BENCHMARK_MAIN();
