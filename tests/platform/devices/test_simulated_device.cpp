// The simulated device's protocol and joint, driven with explicit times (no sockets, no
// waiting).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

DeviceProfile actuator_profile(double max_velocity) {
  DeviceProfile profile;
  profile.name = "m1";
  profile.ip = "192.168.137.11";
  profile.max_velocity = max_velocity;
  profile.reboot_time = 0.5;
  return profile;
}

SimulatedDevice actuator(double max_velocity = 2.0) {
  return SimulatedDevice(actuator_profile(max_velocity), 0.0);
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

TEST(SimulatedActuator, VelocityMode) {
  SimulatedDevice m = actuator(2.0);
  m.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
  m.handle(kFast, fast(ZDFastIdentifier::MODE_VELOCITY), 0.0);
  m.handle(kFast, fast(ZDFastIdentifier::SET_VELOCITY, {5.0f, 0.0f}), 0.0);  // above the limit
  const auto v = pvc(m, 0.5);
  EXPECT_NEAR(v[0], 1.0, 1e-6);
  EXPECT_NEAR(v[1], 2.0, 1e-6);
}

// In torque and current mode the joint is a rigid body: the command's torque (times the torque
// constant) against its inertia and viscous friction, within the speed limit.
TEST(SimulatedActuator, TorqueAndCurrentTurnARigidJoint) {
  constexpr double kDeg = 180.0 / 3.14159265358979323846;
  struct Case {
    const char* name;
    ZDFastIdentifier mode, set;
    float command;
    double torque_constant, inertia, damping, max_velocity;
    double t;                   // seconds after the command
    double velocity, position;  // expected, degrees
  };
  // Torque 0.5 N·m on 0.05 kg·m² without friction: 10 rad/s² from rest.
  const double a = 10.0 * kDeg;
  // With friction b the speed tends to tau / b; after t it is tau/b (1 - e^(-t b / J)).
  const double terminal = 0.5 * 2.0 / 0.5 * kDeg;  // 2 rad/s
  const double tau_s = 0.05 / 0.5;
  const double v_1s = terminal * (1 - std::exp(-1.0 / tau_s));
  const double p_1s = terminal * (1.0 - tau_s * (1 - std::exp(-1.0 / tau_s)));
  const std::vector<Case> cases = {
      {"accelerates", ZDFastIdentifier::MODE_TORQUE, ZDFastIdentifier::SET_TORQUE, 0.5f, 1.0, 0.05,
       0.0, 1000.0, 0.1, a * 0.1, a * 0.01 / 2},
      {"torque_constant_scales", ZDFastIdentifier::MODE_TORQUE, ZDFastIdentifier::SET_TORQUE,
       -0.25f, 2.0, 0.05, 0.0, 1000.0, 0.1, -a * 0.1, -a * 0.01 / 2},
      {"friction_bounds_the_speed", ZDFastIdentifier::MODE_TORQUE, ZDFastIdentifier::SET_TORQUE,
       0.5f, 2.0, 0.05, 0.5, 1000.0, 1.0, v_1s, p_1s},
      {"speed_limit", ZDFastIdentifier::MODE_TORQUE, ZDFastIdentifier::SET_TORQUE, 0.5f, 1.0, 0.05,
       0.0, 2.0, 1.0, 2.0, 2.0},
      {"current_alike", ZDFastIdentifier::MODE_CURRENT, ZDFastIdentifier::SET_CURRENT, 0.5f, 1.0,
       0.05, 0.0, 1000.0, 0.1, a * 0.1, a * 0.01 / 2},
  };
  for (const auto& c : cases) {
    DeviceProfile profile;
    profile.name = "m1";
    profile.ip = "192.168.137.11";
    profile.max_velocity = c.max_velocity;
    profile.torque_constant = c.torque_constant;
    profile.inertia = c.inertia;
    profile.damping = c.damping;
    SimulatedDevice m(profile, 0.0);
    m.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
    m.handle(kFast, fast(c.mode), 0.0);
    m.handle(kFast, fast(c.set, {c.command}), 0.0);
    const auto r = pvc(m, c.t);
    ASSERT_EQ(r.size(), 3u) << c.name;
    // The integration steps are 0.5 ms; the speed limit is reached within one.
    EXPECT_NEAR(r[1], c.velocity, std::abs(c.velocity) * 0.01 + 1e-6) << c.name;
    EXPECT_NEAR(r[0], c.position, std::abs(c.position) * 0.01 + 0.02) << c.name;
    EXPECT_NEAR(r[2], c.command, 1e-6) << c.name;
  }
}

// A PD law closed over the device in torque commands at 400 Hz, as the robot's PD mode does,
// brings the joint to its target in well under a second, without a lasting error.
TEST(SimulatedActuator, PdLawThroughTorqueCommandsSettles) {
  constexpr double kRadPerDeg = 3.14159265358979323846 / 180.0;
  DeviceProfile profile;
  profile.name = "m1";
  profile.ip = "192.168.137.11";
  profile.max_velocity = 360.0;
  profile.torque_constant = 6.0;  // an elbow: kinetic ratio 6
  profile.inertia = 0.05;
  SimulatedDevice m(profile, 0.0);
  m.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
  m.handle(kFast, fast(ZDFastIdentifier::MODE_TORQUE), 0.0);
  const double kp = 112.06 / 6.0, kd = 3.1 / 6.0, target = -28.6;
  double settled_at = -1.0;
  for (int tick = 0; tick < 400; ++tick) {
    const double t = tick * 0.0025;
    const auto r = pvc(m, t);
    const double torque = kp * (target - r[0]) * kRadPerDeg - kd * r[1] * kRadPerDeg;
    m.handle(kFast, fast(ZDFastIdentifier::SET_TORQUE, {static_cast<float>(torque)}), t);
    if (std::abs(r[0] - target) > 0.05 * 28.6)
      settled_at = -1.0;
    else if (settled_at < 0)
      settled_at = t;
  }
  EXPECT_GE(settled_at, 0.0);
  EXPECT_LT(settled_at, 0.5);
  EXPECT_NEAR(pvc(m, 1.0)[0], target, 0.01);
}

// The end stops hold in every mode that moves the joint: it comes to rest against a stop, stays
// there while driven into it and leaves it when driven back.
TEST(SimulatedActuator, StopsAtItsEndStopsInEveryMode) {
  struct Case {
    const char* name;
    ZDFastIdentifier mode, set;
    float into, back;  // commands that drive it into the stop and back out
    double stop;
  };
  const Case cases[] = {
      {"position", ZDFastIdentifier::MODE_POSITION, ZDFastIdentifier::SET_POSITION, 90.0f, 0.0f,
       20.0},
      {"velocity", ZDFastIdentifier::MODE_VELOCITY, ZDFastIdentifier::SET_VELOCITY, -50.0f, 50.0f,
       -10.0},
      {"torque", ZDFastIdentifier::MODE_TORQUE, ZDFastIdentifier::SET_TORQUE, 0.5f, -0.5f, 20.0},
      {"current", ZDFastIdentifier::MODE_CURRENT, ZDFastIdentifier::SET_CURRENT, -0.5f, 0.5f,
       -10.0},
  };
  // Its own stops, or those the mechanism puts on it (a linkage's joints' ends), which act the
  // same way on the absolute scale, inside its own.
  for (const bool mechanism : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mechanism ? " (mechanism)" : " (own)"));
      DeviceProfile profile = actuator_profile(100.0);
      profile.min_position = mechanism ? -40.0 : -10.0;
      profile.max_position = mechanism ? 50.0 : 20.0;
      SimulatedDevice m(profile, 0.0);
      if (mechanism) m.set_mechanism_stops(-10.0, 20.0);
      m.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
      m.handle(kFast, fast(c.mode), 0.0);
      m.handle(kFast, fast(c.set, {c.into}), 0.0);
      for (const double t : {2.0, 3.0}) {
        const auto r = pvc(m, t);
        EXPECT_DOUBLE_EQ(r[0], c.stop) << t;
        EXPECT_EQ(r[1], 0.0) << t;
      }
      m.handle(kFast, fast(c.set, {c.back}), 3.0);
      EXPECT_GT(std::abs(pvc(m, 3.2)[0] - c.stop), 1.0);
    }
  }

  // Put beyond a stop by hand, the joint comes back but goes no further out.
  DeviceProfile profile = actuator_profile(100.0);
  profile.max_position = 20.0;
  SimulatedDevice m(profile, 0.0);
  m.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
  m.handle(kFast, fast(ZDFastIdentifier::MODE_POSITION), 0.0);
  m.set_position(30.0, 0.0);
  m.handle(kFast, fast(ZDFastIdentifier::SET_POSITION, {40.0f}), 0.0);
  EXPECT_DOUBLE_EQ(pvc(m, 1.0)[0], 30.0);
  m.handle(kFast, fast(ZDFastIdentifier::SET_POSITION, {0.0f}), 1.0);
  EXPECT_DOUBLE_EQ(pvc(m, 2.0)[0], 0.0);
}

// A load (the weight the joint carries) turns a joint that nothing holds; a torque or current
// command that matches it holds the joint still, each through its own constant, and the stiff
// position loop holds it too. A disabled joint's gear holds it.
TEST(SimulatedActuator, ALoadTurnsTheJointUnlessTheCommandHoldsIt) {
  constexpr double kDeg = 180.0 / 3.14159265358979323846;
  constexpr double kLoad = -2.0, kInertia = 0.05, kT = 0.1;
  const auto moved = [&](double net_torque) {
    return 0.5 * net_torque / kInertia * kT * kT * kDeg;
  };
  struct Case {
    const char* name;
    std::optional<ZDFastIdentifier> mode, set;  // no mode: left disabled
    float command;
    double position;  // degrees after kT
  };
  const float by_torque = static_cast<float>(2.0 / 4.8);
  const float by_current = static_cast<float>(2.0 / 5.46);
  const Case cases[] = {
      {"unheld", ZDFastIdentifier::MODE_TORQUE, ZDFastIdentifier::SET_TORQUE, 0.0f, moved(kLoad)},
      {"held_by_torque", ZDFastIdentifier::MODE_TORQUE, ZDFastIdentifier::SET_TORQUE, by_torque,
       moved(4.8 * by_torque + kLoad)},
      {"held_by_current", ZDFastIdentifier::MODE_CURRENT, ZDFastIdentifier::SET_CURRENT, by_current,
       moved(5.46 * by_current + kLoad)},
      // A current is not a torque command: the torque's figure would leave the joint sagging.
      {"current_through_the_torque_constant", ZDFastIdentifier::MODE_CURRENT,
       ZDFastIdentifier::SET_CURRENT, by_torque, moved(5.46 * by_torque + kLoad)},
      {"position_loop", ZDFastIdentifier::MODE_POSITION, ZDFastIdentifier::SET_POSITION, 0.0f, 0.0},
      {"disabled", std::nullopt, std::nullopt, 0.0f, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceProfile profile = actuator_profile(1000.0);
    profile.torque_constant = 4.8;
    profile.torque_per_ampere = 5.46;
    profile.inertia = kInertia;
    profile.damping = 0.0;
    SimulatedDevice m(profile, 0.0);
    m.set_load(kLoad);
    if (c.mode) {
      m.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
      m.handle(kFast, fast(*c.mode), 0.0);
      m.handle(kFast, fast(*c.set, {c.command}), 0.0);
    }
    EXPECT_NEAR(pvc(m, kT)[0], c.position, 1e-3 + std::abs(c.position) * 0.01);
  }
  EXPECT_LT(moved(kLoad), -10.0);  // the unheld joint falls
}

// An actuator gives no more than its peak torque, whatever it is commanded: a torque or a current
// asking more turns the joint as the peak does. It reports the torque it gives in its own unit
// (per torque constant), a current's too, so the current behind it can be read back.
TEST(SimulatedActuator, GivesAtMostItsPeakTorqueAndReportsTheTorqueItGives) {
  constexpr double kDeg = 180.0 / 3.14159265358979323846;
  constexpr double kInertia = 0.05, kT = 0.05, kPeak = 20.0;
  struct Case {
    const char* name;
    ZDFastIdentifier mode, set;
    float command;
    double torque;  // N·m at the joint
  };
  const Case cases[] = {
      {"torque", ZDFastIdentifier::MODE_TORQUE, ZDFastIdentifier::SET_TORQUE, 2.0f, 9.6},
      {"torque_beyond_the_peak", ZDFastIdentifier::MODE_TORQUE, ZDFastIdentifier::SET_TORQUE, 1e30f,
       kPeak},
      {"torque_beyond_the_peak_backwards", ZDFastIdentifier::MODE_TORQUE,
       ZDFastIdentifier::SET_TORQUE, -1e30f, -kPeak},
      {"current", ZDFastIdentifier::MODE_CURRENT, ZDFastIdentifier::SET_CURRENT, 0.5f, 2.73},
      {"current_beyond_the_peak", ZDFastIdentifier::MODE_CURRENT, ZDFastIdentifier::SET_CURRENT,
       1e3f, kPeak},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceProfile profile = actuator_profile(1e5);
    profile.torque_constant = 4.8;
    profile.torque_per_ampere = 5.46;
    profile.max_torque = kPeak;
    profile.inertia = kInertia;
    profile.damping = 0.0;
    SimulatedDevice m(profile, 0.0);
    m.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
    m.handle(kFast, fast(c.mode), 0.0);
    m.handle(kFast, fast(c.set, {c.command}), 0.0);
    const auto r = pvc(m, kT);
    ASSERT_EQ(r.size(), 3u);
    // The integration steps are 0.5 ms: the position is about 1 % ahead after 100 of them.
    const double position = 0.5 * c.torque / kInertia * kT * kT * kDeg;
    EXPECT_NEAR(r[0], position, std::abs(position) * 0.02);
    EXPECT_NEAR(r[2], c.torque / 4.8, 1e-5);
  }
}

TEST(SimulatedActuator, CommandsTheLinkDoesNotSendStillAct) {
  SimulatedDevice m = actuator(2.0);
  m.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
  m.handle(kFast, fast(ZDFastIdentifier::MODE_PD), 0.0);
  m.handle(kFast, fast(ZDFastIdentifier::SET_PD, {0.25f}), 0.0);
  const auto r = pvc(m, 0.5);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NEAR(r[0], 0.25, 1e-6);
  EXPECT_NEAR(r[1], 0.0, 1e-6);
  EXPECT_NEAR(r[2], 0.0, 1e-6);

  DeviceProfile faulty;
  faulty.name = "m2";
  faulty.ip = "192.168.137.12";
  faulty.error_code = 3;
  SimulatedDevice f(faulty, 0.0);
  const auto error = [&] {
    const auto reply = f.handle(kFast, fast(ZDFastIdentifier::GET_ERROR), 0.0);
    return vw::ZDFastProtocol::from_bytes(*reply).payload.at(0).as_integer();
  };
  EXPECT_EQ(error(), 3);
  f.handle(kFast, fast(ZDFastIdentifier::CLEAR_FAULT), 0.0);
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
  EXPECT_EQ(table[0].max_position, std::numeric_limits<double>::infinity());
  EXPECT_EQ(table[0].max_torque, std::numeric_limits<double>::infinity());
  const auto stops = velmora_devices::device_table_from_yaml(
      YAML::Load("[{name: m, ip: 192.168.137.11, min_position: -5, max_position: 7, "
                 "torque_per_ampere: 2, max_torque: 38}]"));
  EXPECT_EQ(stops[0].min_position, -5.0);
  EXPECT_EQ(stops[0].max_position, 7.0);
  EXPECT_EQ(stops[0].torque_per_ampere, 2.0);
  EXPECT_EQ(stops[0].max_torque, 38.0);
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
      {"[{name: m1, ip: 192.168.137.11, max_torque: 0}]",
       "devices[0].max_torque: \"0\" is not a finite number above 0 and at most 1e+06"},
      {"[{name: m1, ip: 192.168.137.11, reboot_time: -5}]",
       "devices[0].reboot_time: \"-5\" is not a finite number at least 0 and at most 3600"},
      {"[{name: m1, ip: 192.168.137.11, error_code: 1.5}]",
       "devices[0].error_code: \"1.5\" is not a whole number"},
      {"[{name: m1, ip: 192.168.137.11}, {name: m1, ip: 192.168.137.12}]",
       "devices[1]: name m1 twice"},
      {"[{name: m1, ip: 192.168.137.11}, {name: m2, ip: 192.168.137.11}]",
       "devices[1]: ip 192.168.137.11 twice"},
      {"[[m1, 192.168.137.11]]", "devices[0] must be a mapping"},
      {"[{name: m1, ip: 192.168.137.11, min_position: 5, max_position: 5}]",
       "devices[0].max_position: must be above min_position"},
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
