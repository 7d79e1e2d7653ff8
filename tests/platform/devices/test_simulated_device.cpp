// The simulated device's protocol and joint, driven with explicit times (no sockets, no
// waiting).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "devices/device_table.hpp"
#include "devices/simulated_device.hpp"
#include "velmora_qvx/sdk/velmora_works/common.hpp"
#include "velmora_qvx/sdk/velmora_works/discovery.hpp"

namespace vw = velmora_qvx::sdk::velmora_works;
using velmora_devices::ControlMode;
using velmora_devices::DeviceProfile;
using velmora_devices::SimulatedDevice;
using vw::Bytes;
using vw::ZDFastIdentifier;
using json = nlohmann::ordered_json;

namespace {

constexpr vw::VelmoraUDPPort kFast = vw::VelmoraActuatorUDPPort::FAST;

Bytes fast(ZDFastIdentifier id, std::vector<vw::FastValue> values = {}) {
  return vw::ZDFastProtocol(id, std::move(values)).encode();
}

Bytes request(vw::RequestMethodType method, const std::string& path) {
  return vw::ZDProtocol(method, path).encode();
}

// Position, velocity, torque as the device reports them at `t`.
std::vector<double> pvc(SimulatedDevice& device, double t) {
  const auto reply = device.handle(kFast, fast(ZDFastIdentifier::GET_PVC), t);
  if (!reply) return {};
  std::vector<double> out;
  for (const auto& v : vw::ZDFastProtocol::from_bytes(*reply).payload) out.push_back(v.as_double());
  return out;
}

json ask(SimulatedDevice& device, vw::RequestMethodType method, const std::string& path, double t) {
  const auto reply = device.handle(device.ctrl_port(), request(method, path), t);
  return reply ? json::parse(reply->begin(), reply->end()) : json();
}

SimulatedDevice actuator(double max_velocity = 2.0) {
  DeviceProfile profile;
  profile.name = "m1";
  profile.ip = "192.168.137.11";
  profile.max_velocity = max_velocity;
  profile.reboot_time = 0.5;
  return SimulatedDevice(profile, 0.0);
}

}  // namespace

TEST(SimulatedActuator, ApproachesACommandedPositionAtBoundedSpeed) {
  SimulatedDevice m = actuator(2.0);
  // Disabled: the command is taken but the joint does not move.
  m.handle(kFast, fast(ZDFastIdentifier::SET_POSITION, {1.0f, 0.0f, 0.0f}), 0.0);
  EXPECT_EQ(pvc(m, 1.0), (std::vector<double>{0.0, 0.0, 0.0}));

  m.handle(kFast, fast(ZDFastIdentifier::ENABLE), 1.0);
  m.handle(kFast, fast(ZDFastIdentifier::MODE_POSITION), 1.0);
  m.handle(kFast, fast(ZDFastIdentifier::SET_POSITION, {1.0f, 0.0f, 0.0f}), 1.0);
  const auto moving = pvc(m, 1.25);
  EXPECT_NEAR(moving[0], 0.5, 1e-6);  // 2 per second for 0.25 s
  EXPECT_NEAR(moving[1], 2.0, 1e-6);
  const auto arrived = pvc(m, 3.0);
  EXPECT_NEAR(arrived[0], 1.0, 1e-6);
  EXPECT_NEAR(arrived[1], 0.0, 1e-6);

  m.handle(kFast, fast(ZDFastIdentifier::DISABLE), 3.0);
  m.handle(kFast, fast(ZDFastIdentifier::SET_POSITION, {-1.0f}), 3.0);
  EXPECT_NEAR(pvc(m, 4.0)[0], 1.0, 1e-6);
}

TEST(SimulatedActuator, VelocityAndTorqueModes) {
  SimulatedDevice m = actuator(2.0);
  m.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
  m.handle(kFast, fast(ZDFastIdentifier::MODE_VELOCITY), 0.0);
  m.handle(kFast, fast(ZDFastIdentifier::SET_VELOCITY, {5.0f, 0.0f}), 0.0);  // above the limit
  const auto v = pvc(m, 0.5);
  EXPECT_NEAR(v[0], 1.0, 1e-6);
  EXPECT_NEAR(v[1], 2.0, 1e-6);

  m.handle(kFast, fast(ZDFastIdentifier::MODE_TORQUE), 0.5);
  m.handle(kFast, fast(ZDFastIdentifier::SET_TORQUE, {-0.5f}), 0.5);
  const auto t = pvc(m, 1.5);
  EXPECT_NEAR(t[0], 0.5, 1e-6);
  EXPECT_NEAR(t[1], -0.5, 1e-6);
  EXPECT_NEAR(t[2], -0.5, 1e-6);
  EXPECT_EQ(m.state(1.5).mode, ControlMode::TORQUE);
}

TEST(SimulatedActuator, CommandsTheLinkDoesNotSendStillAct) {
  struct Case {
    ZDFastIdentifier mode;
    ZDFastIdentifier set;
    float value;
    std::vector<double> expected;  // position, velocity, torque 0.5 s later
  };
  const std::vector<Case> cases = {
      {ZDFastIdentifier::MODE_CURRENT, ZDFastIdentifier::SET_CURRENT, 1.0f, {0.5, 1.0, 1.0}},
      {ZDFastIdentifier::MODE_PD, ZDFastIdentifier::SET_PD, 0.25f, {0.25, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    SimulatedDevice m = actuator(2.0);
    m.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
    m.handle(kFast, fast(c.mode), 0.0);
    m.handle(kFast, fast(c.set, {c.value}), 0.0);
    const auto r = pvc(m, 0.5);
    ASSERT_EQ(r.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], c.expected[i], 1e-6) << c.set.name() << " " << i;
  }

  DeviceProfile faulty;
  faulty.name = "m2";
  faulty.ip = "192.168.137.12";
  faulty.error_code = 3;
  SimulatedDevice m(faulty, 0.0);
  const auto error = [&] {
    const auto reply = m.handle(kFast, fast(ZDFastIdentifier::GET_ERROR), 0.0);
    return vw::ZDFastProtocol::from_bytes(*reply).payload.at(0).as_integer();
  };
  EXPECT_EQ(error(), 3);
  m.handle(kFast, fast(ZDFastIdentifier::CLEAR_FAULT), 0.0);
  EXPECT_EQ(error(), 0);
}

TEST(SimulatedActuator, RebootSilencesTheDeviceAndComesBackDisabled) {
  SimulatedDevice m = actuator();
  m.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
  EXPECT_EQ(ask(m, vw::RequestMethodType::SET, "/reboot", 0.0), (json{{"status", "OK"}}));
  EXPECT_TRUE(pvc(m, 0.2).empty());
  EXPECT_FALSE(m.discovery_reply(0.2).has_value());
  EXPECT_EQ(pvc(m, 0.6).size(), 3u);
  const auto s = m.state(0.6);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.reboots, 1);
}

TEST(SimulatedActuator, AbsoluteOffsetAndZeroShiftTheReportedPosition) {
  SimulatedDevice m = actuator(100.0);
  m.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
  m.handle(kFast, fast(ZDFastIdentifier::SET_POSITION, {0.75f}), 0.0);
  EXPECT_NEAR(pvc(m, 1.0)[0], 0.75, 1e-6);
  EXPECT_EQ(ask(m, vw::RequestMethodType::GET, "/measured", 1.0),
            (json{{"status", "OK"}, {"abs_position", 0.75}}));

  // Home at the present absolute position: it reads zero and the joint holds still.
  const auto set_offset = [&](const json& data, double t) {
    const auto reply =
        m.handle(m.ctrl_port(),
                 vw::ZDProtocol(vw::RequestMethodType::SET, "/abs_offset", "", data).encode(), t);
    return json::parse(reply->begin(), reply->end());
  };
  EXPECT_EQ(set_offset(json{{"abs_offset", 0.75}}, 1.0)["status"], "OK");
  EXPECT_NEAR(pvc(m, 2.0)[0], 0.0, 1e-6);
  EXPECT_NEAR(ask(m, vw::RequestMethodType::GET, "/measured", 2.0)["abs_position"].get<double>(),
              0.75, 1e-9);
  EXPECT_EQ(set_offset(json{{"abs_offset", "x"}}, 2.0)["status"], "ERROR");
  EXPECT_EQ(set_offset(json::object(), 2.0)["status"], "ERROR");

  m.handle(kFast, fast(ZDFastIdentifier::SET_POSITION, {0.25f}), 2.0);
  EXPECT_EQ(ask(m, vw::RequestMethodType::SET, "/abs_zero", 3.0)["status"], "OK");
  EXPECT_NEAR(pvc(m, 4.0)[0], 0.0, 1e-6);
  const json root = ask(m, vw::RequestMethodType::GET, "/", 4.0);
  EXPECT_EQ(root["name"], "m1");
  EXPECT_EQ(root["enabled"], true);
  EXPECT_NEAR(root["abs_offset"].get<double>(), 1.0, 1e-6);
}

TEST(SimulatedEncoder, ReportsItsAngleAndIgnoresCommands) {
  DeviceProfile profile;
  profile.name = "e1";
  profile.ip = "192.168.137.170";
  profile.type = "abs_encoder";
  profile.position = 0.25;
  SimulatedDevice e(profile, 0.0);
  EXPECT_EQ(e.ctrl_port(), vw::VelmoraEncoderUDPPort::CTRL);
  EXPECT_EQ(ask(e, vw::RequestMethodType::GET, "/measured", 0.0),
            (json{{"status", "OK"}, {"radian", 0.25}}));
  EXPECT_FALSE(e.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0).has_value());
  e.handle(kFast, fast(ZDFastIdentifier::SET_POSITION, {1.0f}), 0.0);
  EXPECT_NEAR(pvc(e, 1.0)[0], 0.25, 1e-6);
  // JSON goes to the encoder's CTRL port 2333, not to 2334.
  EXPECT_FALSE(
      e.handle(vw::VelmoraEncoderUDPPort::COMM, request(vw::RequestMethodType::GET, "/"), 1.0));
}

TEST(SimulatedDevice, MalformedInputIsDroppedAndCounted) {
  SimulatedDevice m = actuator();
  const std::vector<Bytes> dropped = {
      Bytes{},                  // empty
      Bytes{0x08},              // no such identifier
      Bytes{0x0A},              // SET_POSITION without its value
      Bytes{0x0A, 0x3F, 0x80},  // a value cut short
      Bytes{0x1A, 0x00},        // GET_PVC with a stray byte
  };
  for (const auto& d : dropped) EXPECT_FALSE(m.handle(kFast, d, 0.0).has_value());
  EXPECT_EQ(m.state(0.0).malformed, dropped.size());

  // A target that is not a number is not taken.
  m.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
  m.handle(kFast, fast(ZDFastIdentifier::SET_POSITION, {std::nan("")}), 0.0);
  EXPECT_NEAR(pvc(m, 1.0)[0], 0.0, 1e-9);

  const std::vector<std::pair<std::string, std::string>> json_cases = {
      {"{not json", "request is not JSON"},
      {R"({"method": "GET"})", "request needs a \"method\" and a \"reqTarget\""},
      {R"({"method": "GET", "reqTarget": "/nowhere", "property": ""})",
       "unknown request GET /nowhere"},
  };
  for (const auto& [text, message] : json_cases) {
    const auto reply = m.handle(m.ctrl_port(), vw::to_bytes(text), 1.0);
    ASSERT_TRUE(reply.has_value()) << text;
    EXPECT_EQ(json::parse(reply->begin(), reply->end()),
              (json{{"status", "ERROR"}, {"message", message}}));
  }
}

TEST(SimulatedDevice, UnknownKindAnswersOnlyDiscovery) {
  DeviceProfile profile;
  profile.name = "x";
  profile.ip = "192.168.137.50";
  profile.type = "robot_arm";
  SimulatedDevice x(profile, 0.0);
  const auto reply =
      x.handle(vw::VelmoraActuatorUDPPort::CTRL, vw::to_bytes(vw::kDiscoveryQuery), 0.0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json::parse(reply->begin(), reply->end())["type"], "robot_arm");
  EXPECT_FALSE(x.handle(kFast, fast(ZDFastIdentifier::GET_PVC), 0.0).has_value());
}

TEST(DeviceTable, ReadsEntriesAndRefusesBadOnes) {
  const auto table = velmora_devices::device_table_from_yaml(YAML::Load(R"(
    - {name: m1, ip: 192.168.137.11}
    - {name: e1, ip: 192.168.137.170, type: abs_encoder, position: 0.1, max_velocity: 3}
  )"));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].type, "actuator");
  EXPECT_EQ(table[1].type, "abs_encoder");
  EXPECT_DOUBLE_EQ(table[1].position, 0.1);
  EXPECT_EQ(velmora_devices::device_table_from_yaml(
                YAML::Load("[{name: m, ip: 192.168.137.11, type: AbsEncoder, reboot_time: 0}]"))[0]
                .type,
            "AbsEncoder");
}

// The same rules as the device link's settings: unknown keys, wrong kinds and numbers out of
// range are refused with the entry, the key and the value.
TEST(DeviceTable, RefusesEntriesNoDeviceCanHave) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"{name: m1}", "devices must be a list of {name, ip, type, ...}"},
      {"[{name: m1}]", "devices[0].ip: is required"},
      {"[{ip: 192.168.137.11}]", "devices[0].name: is required"},
      {"[{name: m1, ip: a}]", "devices[0].ip: \"a\" is not an IPv4 address"},
      {"[{name: m1, ip: 192.168.137.11, type: toaster}]",
       "devices[0].type: \"toaster\" is no device kind (actuator, abs_encoder, ctrl_box)"},
      {"[{name: m1, ip: 192.168.137.11, positon: 1}]", "devices[0]: unknown key \"positon\""},
      {"[{name: m1, ip: 192.168.137.11, position: .nan}]",
       "devices[0].position: \".nan\" is not a finite number at least -1e+06 and at most 1e+06"},
      {"[{name: m1, ip: 192.168.137.11, position: x}]",
       "devices[0].position: \"x\" is not a number"},
      {"[{name: m1, ip: 192.168.137.11, max_velocity: .inf}]",
       "devices[0].max_velocity: \".inf\" is not a finite number above 0 and at most 1e+06"},
      {"[{name: m1, ip: 192.168.137.11, max_velocity: 0}]",
       "devices[0].max_velocity: \"0\" is not a finite number above 0 and at most 1e+06"},
      {"[{name: m1, ip: 192.168.137.11, reboot_time: -5}]",
       "devices[0].reboot_time: \"-5\" is not a finite number at least 0 and at most 3600"},
      {"[{name: m1, ip: 192.168.137.11, error_code: 1.5}]",
       "devices[0].error_code: \"1.5\" is not a whole number"},
      {"[{name: m1, ip: 192.168.137.11}, {name: m1, ip: 192.168.137.12}]",
       "devices[1]: name m1 twice"},
      {"[{name: m1, ip: 192.168.137.11}, {name: m2, ip: 192.168.137.11}]",
       "devices[1]: ip 192.168.137.11 twice"},
      {"[[m1, 192.168.137.11]]", "devices[0] must be a mapping"},
  };
  for (const Case& c : cases) {
    try {
      velmora_devices::device_table_from_yaml(YAML::Load(c.yaml), "table.yaml");
      ADD_FAILURE() << c.yaml << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("table.yaml: ") + c.error) << c.yaml;
    }
  }
}
