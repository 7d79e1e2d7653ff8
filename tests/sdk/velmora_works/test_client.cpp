// The device link against simulated devices on loopback: discovery, JSON requests, fast
// packets, time-outs, stale and stray replies, and the client's threads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/loopback_segment.hpp"
#include "support/log_capture.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"
#include "velmora_qvx/sdk/velmora_works/velmora_works.hpp"

namespace vw = velmora_qvx::sdk::velmora_works;
using velmora_devices::DeviceProfile;
using velmora_devices::Faults;
using vw::Bytes;
using vw::IpPortAddrType;
using vw::ZDFastIdentifier;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
// The level names the lines are checked at below.
namespace lvl {
constexpr auto debug = velmora_test::LoggerLevel::DEBUG;
constexpr auto info = velmora_test::LoggerLevel::INFO;
constexpr auto warn = velmora_test::LoggerLevel::WARNING;
constexpr auto err = velmora_test::LoggerLevel::ERROR;
}  // namespace lvl

namespace {

// Every line the device link writes, captured before any test runs so that no sink changes
// while its threads log.
velmora_test::LogCapture* capture_sink() {
  static auto* const capture = new velmora_test::LogCapture();
  return capture;
}
[[maybe_unused]] const auto* const kLogs = capture_sink();

constexpr vw::VelmoraUDPPort kFast = vw::VelmoraActuatorUDPPort::FAST;
constexpr vw::VelmoraUDPPort kActuatorCtrl = vw::VelmoraActuatorUDPPort::CTRL;
constexpr vw::VelmoraUDPPort kEncoderCtrl = vw::VelmoraEncoderUDPPort::CTRL;

const std::string kM11 = "192.168.137.11";
const std::string kM12 = "192.168.137.12";
const std::string kBox = "192.168.137.100";
const std::string kE170 = "192.168.137.170";

DeviceProfile profile(std::string name, std::string ip, std::string type = "actuator") {
  DeviceProfile s;
  s.name = std::move(name);
  s.ip = std::move(ip);
  s.type = std::move(type);
  return s;
}

std::vector<DeviceProfile> robot_devices() {
  auto encoder = profile("e170", kE170, "abs_encoder");
  encoder.position = 0.25;
  auto m11 = profile("m11", kM11);
  m11.error_code = 7;
  m11.reboot_time = 0.3;
  // Listed out of address order on purpose: discovery sorts by device id.
  return {encoder, profile("m12", kM12), profile("box", kBox, "ctrl_box"), m11};
}

Bytes fast(ZDFastIdentifier id, std::vector<vw::FastValue> values = {}) {
  return vw::ZDFastProtocol(id, std::move(values)).encode();
}

Bytes json_request(vw::RequestMethodType method, const std::string& path) {
  return vw::ZDProtocol(method, path).encode();
}

json parse(const Bytes& b) { return json::parse(b.begin(), b.end()); }

bool is_pvc(const Bytes& b) { return !b.empty() && b[0] == ZDFastIdentifier::GET_PVC; }

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

class DeviceLink : public ::testing::Test {
 protected:
  void start_segment(std::vector<DeviceProfile> devices) {
    segment_ = velmora_devices::start_loopback_segment(std::move(devices));
    settings_ = segment_.link;
    settings_.discovery_timeout_s = 0.2;
    capture_sink()->clear();
  }
  void SetUp() override { start_segment(robot_devices()); }

  velmora_devices::DeviceSimulator& sim() { return *segment_.sim; }

  // A discovered, started client.
  std::unique_ptr<vw::ZDUDPClient> running_client() {
    auto client = std::make_unique<vw::ZDUDPClient>(0.002, settings_);
    client->discover();
    client->start();
    return client;
  }

  // Position, velocity and torque of an actuator, asked over the fast port.
  std::optional<std::vector<double>> pvc(vw::ZDUDPClient& client, const std::string& ip) {
    const auto reply = client.request(fast(ZDFastIdentifier::GET_PVC), {ip, kFast}, {}, is_pvc);
    if (!reply) return std::nullopt;
    std::vector<double> out;
    for (const auto& v : vw::ZDFastProtocol::from_bytes(reply->data).payload) {
      out.push_back(v.as_double());
    }
    return out;
  }

  // Asks until `done` holds for the reading or two seconds have passed.
  std::vector<double> pvc_until(vw::ZDUDPClient& client, const std::string& ip,
                                const std::function<bool(const std::vector<double>&)>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    std::vector<double> last;
    while (Clock::now() < deadline) {
      if (auto r = pvc(client, ip)) {
        last = *r;
        if (done(last)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return last;
  }

  velmora_devices::LoopbackSegment segment_;
  vw::DeviceLinkSettings settings_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Discovery

TEST_F(DeviceLink, DiscoveryFindsEveryDeviceWithItsKindSortedById) {
  const auto found = vw::discover_servers(std::nullopt, std::nullopt, settings_);
  ASSERT_EQ(found.size(), 4u);
  const std::vector<std::pair<std::string, vw::VelmoraServerType>> expected = {
      {kM11, vw::VelmoraServerType::ACTUATOR},
      {kM12, vw::VelmoraServerType::ACTUATOR},
      {kBox, vw::VelmoraServerType::CTRL_BOX},
      {kE170, vw::VelmoraServerType::ABS_ENCODER},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(found[i].ip, expected[i].first);  // robot addresses, not the loopback ones
    EXPECT_EQ(found[i].type, expected[i].second);
    EXPECT_EQ(found[i].status, vw::VelmoraServerStatus::CONNECTED);
  }
  EXPECT_TRUE(capture_sink()->has(lvl::info, "[DISCOVER] Start."));
  EXPECT_TRUE(capture_sink()->has(lvl::info, "[DISCOVER] End. 4 servers discovered."));
  EXPECT_EQ(sim().discovery_queries(), 1u);

  // The client files the records by address; a new discovery drops activation and names.
  vw::ZDUDPClient client(0.002, settings_);
  client.discover();
  ASSERT_EQ(client.discovered_servers().size(), 4u);
  client.activate({{"ghost", "192.168.137.99"}, {"left_hip", kM12}});
  EXPECT_TRUE(capture_sink()->has(
      lvl::warn, "Trying to activate an address 192.168.137.99 not in discovered addresses."));
  ASSERT_EQ(client.activated_servers().size(), 1u);
  EXPECT_EQ(client.activated_servers()[0].name, "left_hip");
  client.discover();
  EXPECT_TRUE(client.activated_servers().empty());
  EXPECT_EQ(client.server(kM12)->name, "");
}

TEST_F(DeviceLink, DiscoverySkipsUnreadableRepliesAndKeepsTheOthers) {
  start_segment({profile("m11", kM11), profile("arm", "192.168.137.20", "robot_arm"),
                 profile("garbled", "192.168.137.30")});
  sim().set_faults("garbled", Faults{.raw_reply = vw::to_bytes("{\"type\": ")});
  const auto found = vw::discover_servers(std::nullopt, std::nullopt, settings_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ip, kM11);
  EXPECT_TRUE(capture_sink()->has(lvl::err, "Invalid server type robot_arm or status CONNECTED"));
  EXPECT_TRUE(capture_sink()->has(lvl::err, "reply is not JSON"));

  // Only unreadable replies: discovery fails, and says why.
  start_segment({profile("arm", "192.168.137.20", "robot_arm")});
  try {
    vw::discover_servers(std::nullopt, std::nullopt, settings_);
    FAIL() << "discovery of an unknown kind only must fail";
  } catch (const vw::UDPDiscoverFailedException& e) {
    EXPECT_NE(std::string(e.what()).find("1 unreadable replies"), std::string::npos) << e.what();
  }
}

TEST_F(DeviceLink, DiscoveryWithoutDevicesTimesOut) {
  start_segment({});
  try {
    vw::discover_servers(std::nullopt, std::nullopt, settings_);
    FAIL() << "no device answered";
  } catch (const vw::UDPDiscoverFailedException& e) {
    EXPECT_STREQ(e.what(), "");
    EXPECT_THROW(std::rethrow_exception(vw::nested_cause(e)), vw::SocketTimeout);
  }
  EXPECT_TRUE(capture_sink()->has(lvl::err, "[DISCOVER] Timeout."));

  // The client swallows it, keeps its (empty) table and refuses to start.
  vw::ZDUDPClient client(0.002, settings_);
  client.discover();
  EXPECT_TRUE(capture_sink()->has(lvl::err, "Discover failed."));
  EXPECT_TRUE(client.discovered_servers().empty());
  try {
    client.start();
    FAIL() << "started without devices";
  } catch (const vw::UDPDiscoverFailedException& e) {
    EXPECT_STREQ(e.what(), "No servers discovered.");
  }
  EXPECT_FALSE(client.running());
}

TEST_F(DeviceLink, DiscoveryCollectsWhileRepliesKeepComingAndStopsAtItsLimit) {
  start_segment({profile("a", "192.168.137.1"), profile("b", "192.168.137.2"),
                 profile("c", "192.168.137.3"), profile("twice", "192.168.137.4")});
  // Replies 0.15 s apart keep a 0.2 s collection going well past 0.2 s.
  sim().set_faults("a", Faults{.reply_delay_s = 0.15});
  sim().set_faults("b", Faults{.reply_delay_s = 0.30});
  sim().set_faults("c", Faults{.reply_delay_s = 0.45});
  sim().set_faults("twice", Faults{.extra_copies = 1});
  const auto all = vw::discover_servers(std::nullopt, std::nullopt, settings_);
  std::vector<std::int64_t> ids;
  for (const auto& r : all) ids.push_back(r.id());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 4}));

  // A flood of replies cannot hold discovery past its maximum duration.
  auto limited = settings_;
  limited.discovery_max_duration_s = 0.38;
  const auto first = vw::discover_servers(std::nullopt, std::nullopt, limited);
  EXPECT_EQ(first.size(), 4u);  // c answers at 0.45 s, too late
}

// The query leaves from the link's own address, whoever discovers: left to the system, its
// socket would hold a port on every interface for the whole collection, also with every device
// on loopback.
TEST(DeviceLinkDiscovery, TheQueryLeavesFromTheLinksBindAddress) {
  vw::UdpSocket device;  // hears the query, never answers
  device.bind("127.0.0.1", 0);
  vw::DeviceLinkSettings settings;
  settings.bind_ip = "127.0.0.2";
  settings.broadcast_ip = "127.0.0.1";
  settings.discovery_port = device.local_endpoint().port;
  settings.discovery_timeout_s = 0.05;
  const std::pair<const char*, std::function<void()>> callers[] = {
      {"discover_servers",
       [&] {
         EXPECT_THROW(vw::discover_servers(std::nullopt, std::nullopt, settings),
                      vw::UDPDiscoverFailedException);
       }},
      {"ZDUDPClient::discover", [&] { vw::ZDUDPClient(0.002, settings).discover(); }},
  };
  for (const auto& [caller, discover] : callers) {
    SCOPED_TRACE(caller);
    discover();
    ASSERT_EQ(device.wait(1.0), vw::UdpSocket::Wait::READABLE);
    const auto query = device.try_receive();
    ASSERT_TRUE(query);
    EXPECT_EQ(vw::to_text(query->data), vw::kDiscoveryQuery);
    EXPECT_EQ(query->addr.ip, "127.0.0.2");
  }
}

// ---------------------------------------------------------------------------------------------
// Requests

TEST_F(DeviceLink, JsonRequestsRoundTrip) {
  auto client = running_client();
  const auto root = client->get_root({kM11, kActuatorCtrl});
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)["status"], "OK");
  EXPECT_EQ((*root)["name"], "m11");
  // The device received the request text byte for byte.
  EXPECT_EQ(vw::to_text(sim().received("m11").back().data),
            R"({"method": "GET", "reqTarget": "/", "property": ""})");

  const auto measured =
      client->request(json_request(vw::RequestMethodType::GET, "/measured"), {kE170, kEncoderCtrl});
  ASSERT_TRUE(measured.has_value());
  EXPECT_EQ(parse(measured->data), (json{{"status", "OK"}, {"radian", 0.25}}));

  const auto reboot =
      client->request(json_request(vw::RequestMethodType::SET, "/reboot"), {kM11, kActuatorCtrl});
  ASSERT_TRUE(reboot.has_value());
  EXPECT_EQ(parse(reboot->data), (json{{"status", "OK"}}));
  EXPECT_FALSE(pvc(*client, kM11).has_value());  // rebooting: silent
  EXPECT_EQ(pvc_until(*client, kM11, [](const auto&) { return true; }).size(), 3u);
  EXPECT_EQ(sim().state("m11").reboots, 1);
}

TEST_F(DeviceLink, FastPacketsRoundTrip) {
  auto client = running_client();
  const IpPortAddrType m11{kM11, kFast};

  EXPECT_FALSE(client->enable(m11).has_value());  // the device does not answer ENABLE
  EXPECT_TRUE(client->server(kM11)->enabled);
  EXPECT_TRUE(sim().state("m11").enabled);

  client->send(fast(ZDFastIdentifier::MODE_POSITION), m11);
  client->send(fast(ZDFastIdentifier::SET_POSITION, {0.3, 0.0, 0.0}), m11);
  const auto at_target = pvc_until(*client, kM11, [](const auto& r) { return r[0] >= 0.3f; });
  EXPECT_FLOAT_EQ(static_cast<float>(at_target[0]), 0.3f);
  const auto& received = sim().received("m11");
  EXPECT_TRUE(std::any_of(received.begin(), received.end(), [](const auto& d) {
    return d.data == Bytes{0x0A, 0x3E, 0x99, 0x99, 0x9A, 0, 0, 0, 0, 0, 0, 0, 0};
  }));

  client->send(fast(ZDFastIdentifier::MODE_VELOCITY), m11);
  client->send(fast(ZDFastIdentifier::SET_VELOCITY, {-1.5, 0.0}), m11);
  const auto turning = pvc_until(*client, kM11, [](const auto& r) { return r[1] == -1.5; });
  EXPECT_DOUBLE_EQ(turning[1], -1.5);

  client->send(fast(ZDFastIdentifier::MODE_TORQUE), m11);
  client->send(fast(ZDFastIdentifier::SET_TORQUE, {0.5}), m11);
  const auto pushing = pvc_until(*client, kM11, [](const auto& r) { return r[2] == 0.5; });
  EXPECT_DOUBLE_EQ(pushing[2], 0.5);

  const auto error = client->request(fast(ZDFastIdentifier::GET_ERROR), m11);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(vw::ZDFastProtocol::from_bytes(error->data).payload, (std::vector<vw::FastValue>{7}));

  EXPECT_FALSE(client->disable(m11).has_value());
  EXPECT_FALSE(client->server(kM11)->enabled);
  EXPECT_FALSE(sim().state("m11").enabled);

  // The encoder answers GET_PVC with its angle.
  const auto encoder = pvc(*client, kE170);
  ASSERT_TRUE(encoder.has_value());
  EXPECT_FLOAT_EQ(static_cast<float>((*encoder)[0]), 0.25f);
}

TEST_F(DeviceLink, SilentDeviceTimesOut) {
  auto client = running_client();
  sim().set_faults("m11", Faults{.silent = true});
  const auto t0 = Clock::now();
  EXPECT_FALSE(client->get_root({kM11, kActuatorCtrl}).has_value());
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(95));
  EXPECT_FALSE(client->enable({kM11, kFast}).has_value());
  EXPECT_TRUE(client->server(kM11)->enabled);  // set before sending, whatever the answer
  EXPECT_FALSE(client->get({"192.168.137.200", kFast}, 0.05).has_value());
}

// Callers waiting at once for different devices read the socket in turn and file for each
// other: every request gets its own device's reply, none waits out its time-out.
TEST_F(DeviceLink, ConcurrentRequestsToDifferentDevicesEachGetTheirOwnReply) {
  auto client = running_client();
  sim().set_position("m11", 0.5);
  sim().set_position("m12", -0.75);
  struct Asker {
    std::string ip;
    float position;
    int answered = 0;
    int wrong = 0;
  };
  std::vector<Asker> askers{{kM11, 0.5f}, {kM12, -0.75f}, {kE170, 0.25f}};
  {
    std::vector<std::jthread> threads;
    for (auto& a : askers) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          const auto reading = pvc(*client, a.ip);
          if (!reading) continue;
          ++a.answered;
          a.wrong += static_cast<float>((*reading)[0]) != a.position;
        }
      });
    }
  }
  for (const auto& a : askers) {
    EXPECT_EQ(a.answered, 200) << a.ip;
    EXPECT_EQ(a.wrong, 0) << a.ip;
  }
}

TEST_F(DeviceLink, ALateReplyNeverAnswersALaterRequest) {
  auto client = running_client();
  const IpPortAddrType ctrl{kM11, kActuatorCtrl};
  sim().set_faults("m11", Faults{.reply_delay_s = 0.15, .raw_reply = vw::to_bytes(R"({"n": 1})")});
  EXPECT_FALSE(client->get_root(ctrl).has_value());             // gives up at 0.1 s
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the late reply lands
  sim().set_faults("m11", Faults{.raw_reply = vw::to_bytes(R"({"n": 2})")});
  const auto root = client->get_root(ctrl);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ((*root)["n"], 2);
}

TEST_F(DeviceLink, RepliesFromAnotherEndpointAreNotTaken) {
  auto client = running_client();
  // The device answers from its COMM port instead of the FAST port that was asked.
  sim().set_faults("m11", Faults{.reply_from_port = vw::VelmoraActuatorUDPPort::COMM});
  EXPECT_FALSE(pvc(*client, kM11).has_value());
  const auto stray = client->get({kM11, vw::VelmoraActuatorUDPPort::COMM}, 0.2);
  ASSERT_TRUE(stray.has_value());
  EXPECT_TRUE(is_pvc(stray->data));

  // A host nobody asked sends to the client: filed under its own endpoint only.
  vw::UdpSocket stranger(segment_.link.address_map);
  stranger.bind(segment_.link.address_map.to_wire("192.168.137.99"), 0);
  stranger.send_to(vw::to_bytes("hello"), {"127.0.0.1", client->local_endpoint().port});
  const auto from_stranger = client->get({"192.168.137.99", stranger.local_endpoint().port}, 0.5);
  ASSERT_TRUE(from_stranger.has_value());
  EXPECT_EQ(vw::to_text(from_stranger->data), "hello");
  sim().set_faults("m11", Faults{});
  EXPECT_TRUE(pvc(*client, kM11).has_value());
}

TEST_F(DeviceLink, MalformedRepliesGetClearErrors) {
  auto client = running_client();
  sim().set_faults("m11", Faults{.raw_reply = vw::to_bytes("{not json")});
  try {
    client->get_root({kM11, kActuatorCtrl});
    FAIL() << "a reply that is not JSON was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("is not JSON"), std::string::npos) << e.what();
  }
  // Datagrams longer than 1024 bytes are cut; a short fast reply fails to decode.
  sim().set_faults("m11", Faults{.raw_reply = Bytes(2000, 0x1A)});
  const auto long_reply = client->request(fast(ZDFastIdentifier::GET_PVC), {kM11, kFast});
  ASSERT_TRUE(long_reply.has_value());
  EXPECT_EQ(long_reply->data.size(), 1024u);
  sim().set_faults("m11", Faults{.raw_reply = Bytes{0x1A, 0x00}});
  const auto short_reply = client->request(fast(ZDFastIdentifier::GET_PVC), {kM11, kFast});
  ASSERT_TRUE(short_reply.has_value());
  EXPECT_THROW(vw::ZDFastProtocol::from_bytes(short_reply->data), std::length_error);
}

// ---------------------------------------------------------------------------------------------
// The client and its threads

TEST_F(DeviceLink, EnableRefusesAnUnknownAddressAndSendsNothing) {
  auto client = running_client();
  try {
    client->enable({"192.168.137.99", kFast});
    FAIL() << "enable of an unknown device";
  } catch (const vw::ZDException& e) {
    EXPECT_STREQ(e.what(), "Invalid server address ('192.168.137.99', 2335)");
  }
  EXPECT_THROW(client->disable({"192.168.137.99", kFast}), vw::ZDException);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& name : sim().names()) EXPECT_TRUE(sim().received(name).empty()) << name;
}

TEST_F(DeviceLink, ClientLifecycle) {
  vw::ZDUDPClient client(0.002, settings_);
  client.discover();
  // Queued before the start, sent after it.
  client.send(fast(ZDFastIdentifier::ENABLE), {kM12, kFast});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(sim().received("m12").empty());
  client.start();
  EXPECT_TRUE(client.running());
  EXPECT_THROW(client.start(), std::logic_error);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (sim().received("m12").empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(sim().received("m12").size(), 1u);

  client.stop();
  client.stop();
  EXPECT_FALSE(client.running());
  EXPECT_THROW(client.start(), std::logic_error);
  // After the stop nothing leaves; what was received can still be read.
  client.send(fast(ZDFastIdentifier::DISABLE), {kM12, kFast});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sim().received("m12").size(), 1u);
  EXPECT_FALSE(client.get_nowait({kM12, kFast}).has_value());
}

TEST_F(DeviceLink, StopEndsBothThreadsPromptlyAndLeaksNothing) {
  const std::size_t threads_before = count_entries("/proc/self/task");
  const std::size_t fds_before = count_entries("/proc/self/fd");
  {
    auto client = running_client();
    EXPECT_EQ(count_entries("/proc/self/task"), threads_before + 2);
    ASSERT_TRUE(pvc(*client, kM11).has_value());
    const auto t0 = Clock::now();
    client->stop();
    // Far below the socket time-out based pause a polling design would need, and far above
    // what stopping takes here: this catches a thread that does not see its stop flag.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(count_entries("/proc/self/task"), threads_before);
    EXPECT_EQ(client->send_thread().error(), nullptr);
    EXPECT_EQ(client->recv_thread().error(), nullptr);
  }
  EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
  EXPECT_TRUE(capture_sink()->has(lvl::debug, "UDPSendThread stopped."));
  EXPECT_TRUE(capture_sink()->has(lvl::debug, "UDPReceiveThread stopped."));

  // A client that never started closes its socket too.
  { vw::ZDUDPClient idle(0.002, settings_); }
  EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
}

TEST_F(DeviceLink, AFailedSendDoesNotSilenceTheLink) {
  auto client = running_client();
  // Too large for one datagram: the system refuses it.
  client->send(Bytes(70000, 0), {kM11, kFast});
  const auto root = client->get_root({kM11, kActuatorCtrl});
  ASSERT_TRUE(root.has_value());
  // The request goes out on this thread, so the send thread may still be reporting its failure.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (client->send_thread().dropped() == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(client->send_thread().dropped(), 1u);
  EXPECT_TRUE(capture_sink()->has(lvl::err, "SendThread error:"));
  EXPECT_EQ(client->send_thread().error(), nullptr);
}

TEST_F(DeviceLink, DatagramsAreFiledPerSenderInArrivalOrder) {
  auto client = running_client();
  vw::UdpSocket a(segment_.link.address_map);
  vw::UdpSocket b(segment_.link.address_map);
  a.bind(segment_.link.address_map.to_wire("192.168.137.98"), 0);
  b.bind(segment_.link.address_map.to_wire("192.168.137.98"), 0);  // same host, other port
  const IpPortAddrType to{"127.0.0.1", client->local_endpoint().port};
  for (const char* text : {"1", "2", "3"}) a.send_to(vw::to_bytes(text), to);
  b.send_to(vw::to_bytes("other"), to);
  const IpPortAddrType from_a{"192.168.137.98", a.local_endpoint().port};
  const IpPortAddrType from_b{"192.168.137.98", b.local_endpoint().port};
  ASSERT_TRUE(client->get(from_b, 0.5).has_value());
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  std::vector<vw::QueuedMsgType> all;
  while (all.size() < 3 && Clock::now() < deadline) {
    for (auto& m : client->get_all(from_a)) all.push_back(std::move(m));
  }
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(vw::to_text(all[0].data) + vw::to_text(all[1].data) + vw::to_text(all[2].data), "123");
  EXPECT_LE(all[0].timestamp, all[2].timestamp);
  EXPECT_TRUE(client->get_all(from_a).empty());
  EXPECT_TRUE(client->recv_thread().is_empty(from_b));

  // A text endpoint reaches the same queue as the pair.
  client->send_thread().send(fast(ZDFastIdentifier::GET_PVC), kM12 + ":2335");
  EXPECT_TRUE(client->get({kM12, kFast}, 0.5).has_value());
  EXPECT_THROW(client->send_thread().send(Bytes{1}, std::string_view("192.168.137.12")),
               std::invalid_argument);
}
