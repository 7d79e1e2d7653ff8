#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "motor_rig.hpp"

namespace velmora_qvx::sdk::motor::testing {
namespace {

using namespace std::chrono_literals;
using velmora_devices::Faults;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

const Bytes kStatusOk = hex("81a6737461747573a24f4b");  // {"status": "OK"}
const Bytes kGetRoot = bytes_of(R"({"method": "GET", "reqTarget": "/", "property": ""})");

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// -------------------------------------------------------------------------------------------
// Queries without discovery or polling: what reaches the device and what the querier gets.

TEST(MotorQueries, EnableDisableAndRebootSendOneRequestAndAnswerOk) {
  MotorRig rig(Devices{{5}, {7}});
  auto& seg = rig.segment;
  auto r = rig.get("qv/motor/enable/5");
  EXPECT_EQ(r.ok_on("qv/motor/enable/5"), std::vector<Bytes>{kStatusOk});
  EXPECT_EQ(r.all.size(), 1u);
  EXPECT_EQ(seg.received(5, 2335, 1), std::vector<Bytes>{{0x01}});
  EXPECT_EQ(rig.server->status(Segment::robot_ip(5)), MotorStatus::ENABLED);
  EXPECT_TRUE(eventually([&] { return seg.sim->state("m5").enabled; }));

  // A querier that accepts replies on any key gets the status on the command's key.
  seg.mark(5);
  r = rig.get("qv/motor/enable/5?_anyke");
  EXPECT_EQ(r.ok_on("qv/motor/enable"), std::vector<Bytes>{kStatusOk});
  EXPECT_EQ(r.all.size(), 1u);

  // Leading zeros name the same device; the reply comes on the query's own key. A value
  // given to disable is only logged.
  seg.mark(5);
  r = rig.get("qv/motor/disable/05", Bytes{0x01});
  EXPECT_EQ(r.ok_on("qv/motor/disable/05"), std::vector<Bytes>{kStatusOk});
  EXPECT_EQ(seg.received(5, 2335, 1), std::vector<Bytes>{{0x02}});
  EXPECT_EQ(rig.server->status(Segment::robot_ip(5)), MotorStatus::DISABLED);
  EXPECT_TRUE(
      rig.log.contains(">> [Queryable] Received Query 'qv/motor/disable/05' with value: b'\\x01'"));

  r = rig.get("qv/motor/reboot/7");
  EXPECT_EQ(r.ok_payloads(), std::vector<Bytes>{kStatusOk});
  EXPECT_EQ(
      seg.received(7, 2334, 1),
      std::vector<Bytes>{bytes_of(R"({"method": "SET", "reqTarget": "/reboot", "property": ""})")});
  EXPECT_EQ(rig.server->status(Segment::robot_ip(7)), MotorStatus::DISABLED);
  // A rebooted device is enabled again by its next set-point.
  seg.mark(7);
  EXPECT_EQ(rig.get("qv/motor/velocity/7", Bytes{0x02}).ok_payloads(),
            std::vector<Bytes>{kStatusOk});
  EXPECT_EQ(seg.received(7, 2335, 3),
            (std::vector<Bytes>{{0x01}, {0x05}, hex("0b4000000000000000")}));
}

TEST(MotorQueries, SetPointsSwitchTheModeThenSetTheValue) {
  MotorRig rig(Devices{{4}, {6}, {8}});
  auto& seg = rig.segment;
  ASSERT_FALSE(rig.get("qv/motor/disable/4").ok_payloads().empty());
  // The reply can come before the device has taken the disable packet: it is in before the first
  // case marks where its own packets begin.
  ASSERT_EQ(seg.received(4, 2335, 1), std::vector<Bytes>{{0x02}});
  struct Case {
    const char* selector;
    Bytes value;
    int device;
    std::vector<Bytes> datagrams;
    MotorStatus status_after;
  };
  const Case cases[] = {
      // A disabled device is enabled first, once.
      {"qv/motor/velocity/4",
       {0x02},
       4,
       {{0x01}, {0x05}, hex("0b4000000000000000")},
       MotorStatus::ENABLED},
      {"qv/motor/velocity/4", {0x02}, 4, {{0x05}, hex("0b4000000000000000")}, MotorStatus::ENABLED},
      // A device of unknown state gets no enable packet and stays unknown.
      {"qv/motor/torque/6",
       hex("cb3ff8000000000000"),
       6,
       {{0x06}, hex("0c3fc00000")},
       MotorStatus::UNKNOWN},
      // A numeric text is taken as its number; the zeros after the value go as floats.
      {"qv/motor/position/8",
       bytes_of("\xa3"
                "1.5"),
       8,
       {{0x04}, hex("0a3fc000000000000000000000")},
       MotorStatus::UNKNOWN},
      // A boolean counts as 1 or 0.
      {"qv/motor/position/8",
       {0xc3},
       8,
       {{0x04}, hex("0a3f8000000000000000000000")},
       MotorStatus::UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    seg.mark(c.device);
    const auto r = rig.get(c.selector, c.value);
    EXPECT_EQ(r.ok_payloads(), std::vector<Bytes>{kStatusOk});
    EXPECT_TRUE(r.errors().empty());
    EXPECT_EQ(seg.received(c.device, 2335, c.datagrams.size()), c.datagrams);
    EXPECT_EQ(rig.server->status(Segment::robot_ip(c.device)), c.status_after);
  }
}

TEST(MotorQueries, ReadBackAnswersTheLastReadingAndSendsNothing) {
  MotorRig rig(Devices{{3}});
  for (const std::string kind : {"position", "velocity", "torque"}) {
    const auto r = rig.get("qv/motor/" + kind + "/3?_anyke");
    EXPECT_EQ(r.all.size(), 2u) << kind;
    // Never polled: 0.0, as a float64.
    EXPECT_EQ(r.ok_on("qv/motor/" + kind + "/3"), std::vector<Bytes>{hex("cb0000000000000000")});
    EXPECT_EQ(r.ok_on("qv/motor/" + kind), std::vector<Bytes>{kStatusOk});
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.segment.sim->received("m3").empty());
}

// A refused query is answered with an error only, and nothing reaches any device: a bad
// set-point does not enable the motor or switch its mode.
TEST(MotorQueries, RefusedInputChangesNothingAndTheServiceGoesOn) {
  MotorRig rig(Devices{{5}});
  ASSERT_FALSE(rig.get("qv/motor/disable/5").ok_payloads().empty());
  rig.segment.mark(5);
  struct Case {
    const char* name;
    const char* selector;
    std::optional<Bytes> value;
  };
  const Case cases[] = {
      {"list value", "qv/motor/torque/5", hex("9101")},
      {"map value", "qv/motor/position/5", hex("80")},
      {"nil value", "qv/motor/position/5", hex("c0")},
      {"empty value", "qv/motor/velocity/5", Bytes{}},
      {"not MessagePack", "qv/motor/velocity/5", hex("c1")},
      {"two values", "qv/motor/velocity/5", hex("0102")},
      {"text that is no number", "qv/motor/position/5", bytes_of("\xa3one")},
      {"not a number", "qv/motor/position/5", bytes_of("\xa3nan")},
      {"infinite", "qv/motor/position/5", bytes_of("\xa3inf")},
      {"beyond single precision", "qv/motor/torque/5", hex("cb7e37e43c8800759c")},
      {"id not a number", "qv/motor/enable/x", std::nullopt},
      {"id beyond an address", "qv/motor/enable/300", std::nullopt},
      {"negative id", "qv/motor/enable/-1", std::nullopt},
      {"broadcast address", "qv/motor/torque/255", hex("01")},
      {"network address", "qv/motor/enable/0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = rig.get(c.selector, c.value);
    EXPECT_EQ(r.errors(), std::vector<std::string>{"INVALID"});
    EXPECT_TRUE(r.ok_payloads().empty());
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.segment.received(5, 2335).empty());
  EXPECT_EQ(rig.server->status(Segment::robot_ip(5)), MotorStatus::DISABLED);
  EXPECT_TRUE(rig.log.contains("Invalid position command."));

  // A command name of none of the seven: every queryable matches the wildcard and refuses.
  const auto r = rig.get("qv/motor/*/5");
  EXPECT_EQ(r.errors(), std::vector<std::string>(7, "INVALID"));
  EXPECT_TRUE(rig.log.contains("Invalid motor command: *"));

  EXPECT_EQ(rig.get("qv/motor/enable/5").ok_payloads(), std::vector<Bytes>{kStatusOk});
  EXPECT_EQ(rig.segment.received(5, 2335, 1), std::vector<Bytes>{{0x01}});
}

// A set-point the system refuses to send is answered as a refused one; the querier is not left
// waiting for a reply that never comes, and the service goes on.
TEST(MotorQueries, ASetPointThatCannotBeSentIsAnsweredInvalid) {
  // Device 9 sits on loopback's broadcast address, where a socket without SO_BROADCAST may
  // not send (EACCES).
  MotorRig rig(Devices{{4}}, 1.0 / 120.0, [](MotorServerSettings& s, const std::string& network) {
    auto& map = s.device_link.address_map;
    map = {};
    map.add("192.168.137.9/32", "127.255.255.255/32");
    map.add("192.168.137.0/24", network + ".0/24");
  });
  for (const char* selector : {"qv/motor/position/9", "qv/motor/velocity/9", "qv/motor/torque/9"}) {
    SCOPED_TRACE(selector);
    rig.log.clear();
    const auto r = rig.get(selector, hex("cb3ff8000000000000"));
    EXPECT_EQ(r.errors(), std::vector<std::string>{"INVALID"});
    EXPECT_TRUE(r.ok_payloads().empty());
    EXPECT_TRUE(rig.log.contains("Invalid position command."));
  }
  EXPECT_EQ(rig.server->status(Segment::robot_ip(9)), MotorStatus::UNKNOWN);
  EXPECT_EQ(rig.get("qv/motor/torque/4", hex("cb3ff8000000000000")).ok_payloads(),
            std::vector<Bytes>{kStatusOk});
  EXPECT_EQ(rig.segment.received(4, 2335, 2), (std::vector<Bytes>{{0x06}, hex("0c3fc00000")}));
}

TEST(MotorQueries, OutsideInputReachesTheLogEscapedAndBounded) {
  MotorRig rig(Devices{{5}});
  const auto one_line_each = [&] {
    for (const auto& line : rig.log.lines()) {
      if (line.find('\n') != std::string::npos || line.find('\x1b') != std::string::npos) {
        return false;
      }
    }
    return true;
  };

  // A key that carries a line of its own and a terminal escape.
  const std::string forged = "5\n[2026-01-01 00:00:00.000] [velmora] [INFO] forged\x1b[2J";
  EXPECT_EQ(rig.get("qv/motor/enable/" + forged).errors(), std::vector<std::string>{"INVALID"});
  EXPECT_TRUE(rig.log.contains(
      ">> [Queryable] Received Query 'qv/motor/enable/5\\n[2026-01-01 00:00:00.000] "
      "[velmora] [INFO] forged\\x1b[2J'"));
  EXPECT_TRUE(rig.log.contains(
      "Invalid motor id: 5\\n[2026-01-01 00:00:00.000] [velmora] [INFO] forged\\x1b[2J"));
  EXPECT_TRUE(one_line_each());

  // A 1 MB payload: one line of bounded length that says how large the payload was.
  rig.log.clear();
  EXPECT_FALSE(rig.get("qv/motor/disable/5", Bytes(1 << 20, '\n')).ok_payloads().empty());
  std::size_t received = 0;
  for (const auto& line : rig.log.lines()) {
    if (line.starts_with(">> [Queryable] Received Query 'qv/motor/disable/5' with value: b'")) {
      ++received;
      EXPECT_LT(line.size(), 1200u);
      EXPECT_TRUE(line.ends_with("'... (1048576 bytes)")) << line.substr(line.size() - 40);
    }
  }
  EXPECT_EQ(received, 1u);
  EXPECT_TRUE(one_line_each());
}

TEST(MotorQueries, InfoRepliesTheDeviceJsonAsMessagePack) {
  MotorRig rig(Devices{{5}});
  const std::string root =
      R"({"type": "actuator", "sn": "VDR-0001", "n": 3, "x": 1.5, "ok": true, "l": [1, null]})";
  rig.segment.set_faults(5, {.raw_reply = bytes_of(root)});
  auto r = rig.get("qv/motor/info/5?_anyke");
  EXPECT_EQ(r.all.size(), 2u);
  // Byte for byte what Python's msgpack makes of the same object.
  EXPECT_EQ(r.ok_on("qv/motor/info/5"),
            std::vector<Bytes>{hex("86a474797065a86163747561746f72a2736ea85644522d30303031a16e03"
                                   "a178cb3ff8000000000000a26f6bc3a16c9201c0")});
  EXPECT_EQ(r.ok_on("qv/motor/info"), std::vector<Bytes>{kStatusOk});
  EXPECT_EQ(rig.segment.received(5, 2334), std::vector<Bytes>{kGetRoot});

  // No device at the address: the querier is told, not answered "OK".
  r = rig.get("qv/motor/info/9");
  EXPECT_EQ(r.errors(), std::vector<std::string>{"Failed to read motor 9."});
  EXPECT_TRUE(r.ok_payloads().empty());
  EXPECT_TRUE(rig.log.contains("Failed to read motor 9."));

  // An answer that is not JSON is no information either.
  rig.segment.set_faults(5, {.raw_reply = bytes_of("not json")});
  r = rig.get("qv/motor/info/5");
  EXPECT_EQ(r.errors(), std::vector<std::string>{"Failed to read motor 5."});
}

// -------------------------------------------------------------------------------------------
// Discovery and the polling thread.

TEST(MotorPolling, DiscoveredDevicesArePolledAndTheirReadingsServed) {
  MotorRig rig(Devices{{3}, {4, "actuator", 1.0}, {11, "abs_encoder"}});
  auto& seg = rig.segment;
  rig.server->discover();
  std::vector<std::string> ips;
  for (const auto& [ip, server] : rig.server->discovered_servers()) ips.push_back(ip);
  EXPECT_EQ(ips, (std::vector<std::string>{"192.168.137.3", "192.168.137.4", "192.168.137.11"}));
  for (const auto& ip : ips) EXPECT_EQ(rig.server->status(ip), MotorStatus::DISABLED) << ip;

  seg.set_faults(3, {.raw_reply = pvc_answer(12.5f, 0.25f, 0.75f)});
  rig.server->start();
  ASSERT_TRUE(eventually([&] {
    return rig.server->reading(Segment::robot_ip(3)) == MotorReading{12.5, 0.25, 0.75};
  }));
  auto r = rig.get("qv/motor/position/3?_anyke");
  EXPECT_EQ(r.ok_on("qv/motor/position/3"), std::vector<Bytes>{hex("cb4029000000000000")});
  EXPECT_EQ(r.ok_on("qv/motor/position"), std::vector<Bytes>{kStatusOk});
  // Every kind of device is asked the same way, on its fast port.
  EXPECT_EQ(seg.received(11, 2335, 1).at(0), Bytes{0x1a});

  // A position set-point: the device follows it and the readings follow the device.
  EXPECT_EQ(rig.get("qv/motor/position/4", hex("cb3fe0000000000000")).ok_payloads(),  // 0.5
            std::vector<Bytes>{kStatusOk});
  std::vector<double> seen;
  EXPECT_TRUE(eventually(
      [&] {
        const double p = rig.server->reading(Segment::robot_ip(4))[0];
        if (seen.empty() || seen.back() != p) seen.push_back(p);
        return std::abs(p - 0.5) < 1e-6;
      },
      3s));
  EXPECT_GE(seen.size(), 5u);  // refreshed at every pass on the way, not once at the end

  // An encoder's information comes from its control port.
  seg.mark(11);
  r = rig.get("qv/motor/info/11");
  EXPECT_EQ(r.ok_on("qv/motor/info/11").size(), 1u);
  EXPECT_EQ(seg.received(11, 2333, 1), std::vector<Bytes>{kGetRoot});

  // stop() ends polling; queries still answer the last readings.
  rig.server->stop();
  const auto stopped_at = rig.server->passes();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.server->passes(), stopped_at);
  EXPECT_EQ(rig.get("qv/motor/torque/3").ok_on("qv/motor/torque/3"),
            std::vector<Bytes>{hex("cb3fe8000000000000")});
  EXPECT_THROW(rig.server->start(), std::logic_error);
}

// Only a reading from the device just asked is stored: error packets, short packets and late
// answers from another device leave the readings as they were.
TEST(MotorPolling, AnswersThatAreNoReadingOfTheAskedDeviceAreNotStored) {
  MotorRig rig(Devices{{3}, {4}, {5}, {6}, {7}});
  auto& seg = rig.segment;
  rig.server->discover();
  ASSERT_EQ(rig.server->discovered_servers().size(), 5u);
  const Bytes reading = pvc_answer(1.5f, -2.0f, 0.25f);
  Bytes longer = reading;
  longer.insert(longer.end(), 7, 0xff);
  seg.set_faults(3, {.raw_reply = longer});                                     // 20 bytes
  seg.set_faults(4, {.raw_reply = hex("1bffffffff")});                          // error packet
  seg.set_faults(5, {.raw_reply = Bytes(reading.begin(), reading.end() - 1)});  // 12 bytes
  // Answers after the service stopped waiting, while it waits for the silent device 7.
  seg.set_faults(6, {.reply_delay_s = 0.06, .raw_reply = pvc_answer(9.0f, 9.0f, 9.0f)});
  seg.set_faults(7, {.silent = true});
  rig.server->start();
  ASSERT_TRUE(eventually([&] { return rig.server->passes() >= 6; }, 5s));

  EXPECT_EQ(rig.server->reading(Segment::robot_ip(3)), (MotorReading{1.5, -2.0, 0.25}));
  for (const int id : {4, 5, 6, 7}) {
    EXPECT_EQ(rig.server->reading(Segment::robot_ip(id)), (MotorReading{0.0, 0.0, 0.0})) << id;
  }
  for (const int id : {4, 5, 6, 7}) {
    EXPECT_TRUE(rig.log.contains("Failed to read motor 192.168.137." + std::to_string(id) + "."))
        << id;
  }
  // The device with the error packet can still be read back.
  EXPECT_EQ(rig.get("qv/motor/velocity/4").ok_on("qv/motor/velocity/4"),
            std::vector<Bytes>{hex("cb0000000000000000")});
  rig.server->stop();
}

TEST(MotorPolling, DiscoveryRenewsTheMapAndKeepsItWhenNobodyAnswers) {
  MotorRig rig(Devices{{3}, {4}});
  rig.server->discover();
  ASSERT_EQ(rig.get("qv/motor/enable/3").ok_payloads(), std::vector<Bytes>{kStatusOk});
  EXPECT_EQ(rig.server->status(Segment::robot_ip(3)), MotorStatus::ENABLED);
  // Found again, a device is disabled again.
  rig.server->discover();
  EXPECT_EQ(rig.server->status(Segment::robot_ip(3)), MotorStatus::DISABLED);

  rig.segment.set_faults(3, {.silent = true});
  rig.segment.set_faults(4, {.silent = true});
  rig.server->discover();
  EXPECT_TRUE(rig.log.contains("Discover failed."));
  EXPECT_EQ(rig.server->discovered_servers().size(), 2u);

  // Polling without devices: passes go on, nothing is sent.
  MotorRig empty(Devices{{3}});
  empty.server->start();
  EXPECT_TRUE(eventually([&] { return empty.server->passes() >= 3; }));
  empty.server->stop();
  EXPECT_TRUE(empty.segment.sim->received("m3").empty());
}

// A program puts the polling thread under real-time scheduling through the set-up hook: it
// runs on that thread, before the first pass; a hook that throws is logged and polling goes on.
TEST(MotorPolling, SetUpHookRunsOnThePollingThreadBeforeTheFirstPass) {
  Segment segment(Devices{{3}});
  struct Seen {
    std::thread::id thread;
    std::uint64_t passes = ~std::uint64_t{0};
  };
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "hook throws" : "hook returns");
    LogCapture log{"ERROR", "%v"};
    MotorServerSettings settings = loopback_settings(segment.network, free_tcp_port());
    std::unique_ptr<MotorServer> server;
    std::promise<Seen> seen;
    settings.on_polling_thread = [&] {
      seen.set_value({std::this_thread::get_id(), server->passes()});
      if (throws) throw std::runtime_error("no real-time budget");
    };
    server = std::make_unique<MotorServer>(settings);
    server->start();
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    const Seen at_hook = future.get();
    EXPECT_NE(at_hook.thread, std::this_thread::get_id());
    EXPECT_EQ(at_hook.passes, 0u);
    EXPECT_TRUE(eventually([&] { return server->passes() >= 2; }));
    server->stop();
    EXPECT_EQ(log.contains("Polling thread set-up failed: no real-time budget"), throws);
  }
}

// The poll keeps its rate while clients keep asking for devices that do not exist. Each such
// probe waits out its whole reply time-out (1/30 s); exchanges with different devices do not
// wait for each other, so the probes must not hold the poll up. (Behind one lock over every
// exchange, four probing clients cut twelve devices' poll from about 116 passes/s to 5.)
// The rates are compared with each other, not with a figure, so a loaded machine slows both.
TEST(MotorPolling, PollRateHoldsWhileFourClientsProbeAbsentIds) {
  std::vector<Segment::Device> devices;
  for (int id = 1; id <= 12; ++id) devices.push_back({id});
  MotorRig rig(devices);
  rig.server->discover();
  ASSERT_EQ(rig.server->discovered_servers().size(), 12u);
  rig.server->start();
  ASSERT_TRUE(eventually([&] { return rig.server->passes() >= 3; }));

  const auto passes_per_s = [&] {
    const auto first = rig.server->passes();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(rig.server->passes() - first) / elapsed;
  };
  const double alone = passes_per_s();

  double probed = 0.0;
  std::size_t probes_during = 0;
  {
    AbsentIdProbers probers(rig, 4);
    std::this_thread::sleep_for(100ms);  // every prober is waiting on its absent device
    const std::size_t probes_before = probers.probes();
    probed = passes_per_s();
    probes_during = probers.probes() - probes_before;
  }
  rig.server->stop();

  EXPECT_GT(probes_during, 4u) << "the probing clients were not answered";
  EXPECT_GT(alone, 10.0) << "the poll itself barely ran";
  EXPECT_GE(probed, 0.5 * alone) << "alone " << alone << " passes/s, while probing " << probed;
  RecordProperty("passes_per_s_alone", std::to_string(alone));
  RecordProperty("passes_per_s_probed", std::to_string(probed));
}

}  // namespace
}  // namespace velmora_qvx::sdk::motor::testing
