#include "velmora_qvx/sdk/motor/zd_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "motor_rig.hpp"
#include "support/error_text.hpp"
#include "velmora_qvx/sdk/velmora_works/errors.hpp"

namespace velmora_qvx::sdk::motor::testing {
namespace {

namespace vw = velmora_works;
using namespace std::chrono_literals;
using velmora_test::error_text;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

vw::DeviceLinkSettings link_settings(const std::string& network) {
  vw::DeviceLinkSettings s;
  s.address_map.add("192.168.137.0/24", network + ".0/24");
  s.bind_ip = "127.0.0.1";
  s.discovery_timeout_s = 0.2;
  return s;
}

// Set-points the device received on its fast port since the mark (reading requests left out).
std::vector<Bytes> set_points(Segment& segment, int id, size_t count) {
  std::vector<Bytes> out;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    out.clear();
    for (const auto& d : segment.received(id, 2335)) {
      if (d != Bytes{0x1a}) out.push_back(d);
    }
    std::this_thread::sleep_for(2ms);
  }
  return out;
}

// Three devices of three kinds on loopback, a client that discovered them.
class DeviceObjects : public ::testing::Test {
 protected:
  DeviceObjects()
      : devices(Devices{{11, "actuator"}, {12, "abs_encoder"}, {13, "ctrl_box"}}),
        client(0.002, link_settings(devices.network)) {
    client.discover();
  }
  Segment devices;
  vw::ZDUDPClient client;
};

TEST_F(DeviceObjects, BindingChecksTheKindAndGivesTheKindsPorts) {
  ZDActuator m1("m1", "192.168.137.11", client);
  EXPECT_EQ(m1.to_string(), "<[actuator] m1@192.168.137.11 UNKNOWN>");
  EXPECT_EQ(error_text([&] { m1.udp_addr(); }), "Server not initialized.");
  EXPECT_EQ(error_text([&] { m1.get_root(); }), "Server not initialized.");
  m1.on_init();
  EXPECT_EQ(m1.to_string(), "<[actuator] m1@192.168.137.11 ACTIVE>");
  EXPECT_TRUE(client.running());
  EXPECT_EQ(m1.udp_addr(), (vw::IpPortAddrType{"192.168.137.11", 2334}));
  EXPECT_EQ(m1.udp_fast_addr(), (vw::IpPortAddrType{"192.168.137.11", 2335}));
  EXPECT_EQ(client.server("192.168.137.11")->name, "m1");

  ZDEncoder e1("e1", "192.168.137.12", client);
  e1.on_init();
  EXPECT_EQ(e1.udp_addr(), (vw::IpPortAddrType{"192.168.137.12", 2333}));
  EXPECT_EQ(e1.udp_fast_addr(), (vw::IpPortAddrType{"192.168.137.12", 2335}));

  // The kind the object expects must be the kind the device reported; the record stays bound.
  ZDActuator wrong("w", "192.168.137.12", client);
  EXPECT_EQ(error_text([&] { wrong.on_init(); }), "Server type mismatch: abs_encoder != actuator");
  EXPECT_EQ(wrong.state, HWILifecycleState::UNKNOWN);
  EXPECT_TRUE(wrong.server.has_value());
  ZDEncoder wrong_encoder("w", "192.168.137.11", client);
  EXPECT_EQ(error_text([&] { wrong_encoder.on_init(); }),
            "Server type mismatch: actuator != abs_encoder");

  ZDServer box("b", vw::VelmoraServerType::CTRL_BOX, "192.168.137.13", client);
  box.on_init();
  EXPECT_EQ(box.state, HWILifecycleState::ACTIVE);
  EXPECT_EQ(error_text([&] { box.udp_addr(); }), "Unknown server type.");

  ZDActuator absent("a", "192.168.137.99", client);
  EXPECT_EQ(error_text([&] { absent.on_init(); }), "Server not initialized.");
}

TEST_F(DeviceObjects, ActuatorReadsWritesAndReboots) {
  ZDActuator m1("m1", "192.168.137.11", client);
  m1.on_init();
  devices.set_faults(11, {.raw_reply = pvc_answer(1.5f, -2.0f, 0.25f)});
  // The answer to a request is taken by the next read.
  EXPECT_FALSE(m1.read().has_value());
  std::optional<std::vector<double>> got;
  for (int i = 0; i < 200 && !got; ++i) {
    std::this_thread::sleep_for(5ms);
    got = m1.read();
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<double>{1.5, -2.0, 0.25}));

  devices.set_faults(11, {});
  devices.mark(11);
  m1.write({12.5});
  m1.write({1});
  EXPECT_EQ(set_points(devices, 11, 2),
            (std::vector<Bytes>{{0x0a, 0x41, 0x48, 0x00, 0x00}, {0x0a, 0x00, 0x00, 0x00, 0x01}}));

  EXPECT_EQ(m1.reboot(), std::optional<bool>(true));
  EXPECT_EQ(m1.reboot(), std::nullopt);  // rebooting: the device is silent for a while
  devices.set_faults(11, {.raw_reply = bytes_of(R"({"status": "ERROR"})")});
  EXPECT_EQ(m1.reboot(), std::nullopt);

  // An error packet is no reading. Answers to earlier requests may still be queued first.
  devices.set_faults(11, {.raw_reply = Bytes{0x1b, 0xff, 0xff, 0xff, 0xff}});
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    try {
      (void)m1.read();
    } catch (const AssertionError& e) {
      refused = std::string(e.what()) == "Data length mismatch.";
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused);

  client.stop();
  EXPECT_EQ(error_text([&] { m1.write({1.0}); }), "Client not running.");
  EXPECT_EQ(error_text([&] { m1.get_root(); }), "Client not running.");
}

TEST_F(DeviceObjects, EncoderReadsItsAngleAndRefusesWrites) {
  ZDEncoder e1("e1", "192.168.137.12", client);
  e1.on_init();
  EXPECT_FALSE(e1.read().has_value());
  // Each read sends a request and takes the oldest reply queued so far, so a reply to a request
  // made before the device changed can still come first: read until the new answer shows, and
  // give a loaded machine time.
  const auto read_until = [&](auto done) {
    int settled = 0;
    for (auto until = std::chrono::steady_clock::now() + 3s;
         std::chrono::steady_clock::now() < until && settled < 3;) {
      settled = done(e1.read()) ? settled + 1 : 0;
      std::this_thread::sleep_for(20ms);
    }
    return settled >= 3;
  };
  const std::vector<std::optional<double>> angle{1.5};
  devices.set_faults(12, {.raw_reply = bytes_of(R"({"status": "OK", "radian": 1.5})")});
  EXPECT_TRUE(read_until([&](const auto& r) { return r == angle; }));
  devices.set_faults(12, {.raw_reply = bytes_of(R"({"status": "ERROR", "radian": 1.5})")});
  EXPECT_TRUE(read_until([](const auto& r) { return !r.has_value(); }));
  EXPECT_EQ(error_text([&] { e1.write(); }), "Encoder does not support write operation.");
}

TEST(DeviceEnumeration, ObjectsForTheNamedDevicesInTableOrder) {
  Segment devices(
      Devices{{11, "actuator"}, {12, "abs_encoder"}, {13, "ctrl_box"}, {14, "actuator"}});
  vw::ZDUDPClient client(0.002, link_settings(devices.network));
  auto sequence = devices_from_client(client, {{"192.168.137.13", "box"},
                                               {"192.168.137.12", "enc"},
                                               {"192.168.137.11", "act"},
                                               {"192.168.137.99", "absent"}});
  // Discovery happens at the first draw, not at the call.
  EXPECT_TRUE(client.discovered_servers().empty());
  std::vector<std::string> made;
  while (auto device = sequence.next()) {
    std::visit([&](auto& d) { made.push_back(d.to_string()); }, *device);
  }
  EXPECT_EQ(made, (std::vector<std::string>{"<[actuator] act@192.168.137.11 UNKNOWN>",
                                            "<[abs_encoder] enc@192.168.137.12 UNKNOWN>"}));
  EXPECT_EQ(client.discovered_servers().size(), 4u);
  EXPECT_FALSE(devices_from_client(client, {}).next().has_value());
}

TEST(DeviceEnumeration, ClientWithoutDevicesCannotBeStarted) {
  // A subnet of its own that no device answers on.
  const Segment nobody(Devices{});
  vw::ZDUDPClient client(0.002, link_settings(nobody.network));
  ZDActuator m1("m1", "192.168.137.11", client);
  EXPECT_THROW(m1.on_init(), vw::UDPDiscoverFailedException);
  EXPECT_EQ(m1.state, HWILifecycleState::UNKNOWN);
}

}  // namespace
}  // namespace velmora_qvx::sdk::motor::testing
