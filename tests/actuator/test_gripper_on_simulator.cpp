// The gripper against a simulated smart actuator on loopback: commands move the jaws,
// readings come back, calibration waits for the actuator to answer after its reboot and gives
// up (reported) when it never does, and stale, foreign or damaged replies are no reading.
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/loopback_segment.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "velmora_qvx/actuator/actuator.hpp"
#include "velmora_qvx/sdk/velmora_works/errors.hpp"

namespace {

using namespace velmora_qvx::actuator;
namespace vw = velmora_qvx::sdk::velmora_works;
using velmora_core::FunctionResult;
using velmora_devices::ControlMode;
using velmora_devices::DeviceProfile;
using velmora_devices::Faults;

void pause_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

class GripperOnSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceProfile left;
    left.name = "left_gripper";
    left.ip = "192.168.137.17";
    left.max_velocity = 1000.0;  // the jaws reach a target within a few milliseconds
    left.reboot_time = 0.3;
    segment_ = velmora_devices::start_loopback_segment({left});
  }

  GripperSettings settings(std::function<void(double)> sleep = [](double) {}) const {
    GripperSettings s;
    s.address_map = segment_.link.address_map;
    s.sleep = std::move(sleep);
    return s;
  }
  velmora_devices::DeviceSimulator& sim() { return *segment_.sim; }

  velmora_devices::LoopbackSegment segment_;
  velmora_test::LogCapture log_;
};

TEST_F(GripperOnSimulator, OpenAndCloseDriveTheActuatorAndReadingsComeBack) {
  using velmora_test::eventually;
  Gripper gripper("left", settings());
  gripper.open();
  // Sent unbound, the socket would be bound to every interface.
  EXPECT_EQ(gripper.sock.local_endpoint().ip, "127.0.0.1");
  // The jaws travel for a few milliseconds of the simulator's time, however late that comes.
  EXPECT_TRUE(eventually([&] { return std::abs(gripper.angle() - 50.0) < 1e-4; }))
      << gripper.reading.position;
  EXPECT_NEAR(gripper.reading.position, 50.0, 1e-4);
  auto state = sim().state("left_gripper");
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.mode, ControlMode::POSITION);

  gripper.close();
  // The mode packet, then the set-point (a change of mode clears the set-point).
  EXPECT_TRUE(eventually([&] {
    state = sim().state("left_gripper");
    return state.mode == ControlMode::TORQUE && state.target_torque != 0.0;
  }));
  EXPECT_EQ(state.mode, ControlMode::TORQUE);
  EXPECT_NEAR(state.target_torque, -0.5, 1e-6);
  const auto reading = gripper.read();
  ASSERT_TRUE(reading.has_value());
  EXPECT_NEAR(gripper.torque(), reading->current, 1e-6);

  gripper.disable();
  EXPECT_TRUE(eventually([&] { return !sim().state("left_gripper").enabled; }));
}

TEST_F(GripperOnSimulator, CalibrationWaitsForTheRebootedActuator) {
  // Waits pass at a fifth of their length: the actuator's 0.3 s reboot still outlasts the first
  // readings after it.
  Gripper gripper("left", settings([](double s) { pause_s(s / 5.0); }));
  EXPECT_EQ(gripper.calibrate(), FunctionResult::SUCCESS);
  EXPECT_FALSE(gripper.enabled);
  EXPECT_EQ(sim().state("left_gripper").reboots, 1);
  EXPECT_EQ(log_.count("gripper calib close done. angle: "), 2u) << log_.text();
  EXPECT_GE(log_.count("waiting for gripper to reboot."), 1u) << log_.text();
  EXPECT_EQ(log_.count("gripper calib failed"), 0u);
}

TEST_F(GripperOnSimulator, CalibrationAgainstASilentActuatorFailsAfterItsAttempts) {
  auto s = settings();
  s.calibrate_attempts = 3;
  Gripper gripper("left", s);
  sim().set_faults("left_gripper", {.silent = true});
  EXPECT_EQ(gripper.calibrate(), FunctionResult::FAIL);
  // The line before the reboot reports the stored angle; no success after it.
  EXPECT_EQ(log_.count("gripper calib close done. angle: 0.0"), 1u) << log_.text();
  EXPECT_EQ(log_.count("waiting for gripper to reboot."), 3u);
  EXPECT_EQ(log_.count("gripper calib failed: no reading from the actuator after 3 attempts."), 1u);
}

TEST_F(GripperOnSimulator, RepliesThatAreNoFreshReadingGiveNoReading) {
  Gripper gripper("left", settings());
  struct Case {
    const char* name;
    Faults faults;
  };
  for (const auto& c : std::vector<Case>{
           {"silent", {.silent = true}},
           {"error_reply", {.raw_reply = vw::Bytes{0x1B, 0, 0, 0, 0}}},
           {"short_reply", {.raw_reply = vw::Bytes{0x1A, 0x42, 0x48, 0, 0}}},
           {"unknown_identifier", {.raw_reply = vw::Bytes(13, 0xFF)}},
           {"from_another_port", {.reply_from_port = vw::VelmoraActuatorUDPPort::CTRL}},
       }) {
    SCOPED_TRACE(c.name);
    sim().set_faults("left_gripper", c.faults);
    EXPECT_FALSE(gripper.read().has_value());
  }

  // A longer reply with a reading at its start is a reading.
  vw::Bytes longer{0x1A, 0x42, 0x48, 0, 0, 0, 0, 0, 0, 0x3F, 0, 0, 0, 0x99, 0x99};
  sim().set_faults("left_gripper", {.raw_reply = longer});
  const auto r = gripper.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->position, 50.0);
  EXPECT_EQ(r->current, 0.5);

  // A reading that arrives after its request gave up does not answer the next one. A reply
  // already waiting when the reader looks counts whatever the deadline, so the delay leaves a
  // starved reader (a loaded or sanitized run) far more than the 1/30 s timeout, and the pause
  // lets the late reply arrive well before the next request.
  sim().set_faults("left_gripper", {.reply_delay_s = 0.25});
  EXPECT_FALSE(gripper.read().has_value());
  sim().set_faults("left_gripper", {});
  pause_s(0.45);
  sim().set_position("left_gripper", 12.5);
  EXPECT_NEAR(gripper.angle(), 12.5, 1e-5);
}

TEST(Gripper, RefusedSendsReachTheCaller) {
  GripperSettings s;
  s.address_map = {};
  s.left_ip = "10.255.255.17";  // refused in this build, as the system refuses a send
  Gripper gripper("left", s);
  EXPECT_THROW(gripper.open(), vw::ZDException);
  EXPECT_FALSE(gripper.enabled);  // the enable packet itself was refused
  EXPECT_THROW(gripper.read(), vw::ZDException);
  s.sleep = [](double) {};
  s.calibrate_attempts = 2;
  Gripper other("left", s);
  EXPECT_THROW(other.calibrate(), vw::ZDException);
}

}  // namespace
