// The device simulator's devices under a load, on the steady clock and on a test's clock: a
// request is answered at once however slow the load is to compute, and the joints still move
// under it as a body under a torque moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "devices/device_load.hpp"
#include "devices/device_simulator.hpp"
#include "devices/loopback_segment.hpp"
#include "support/eventually.hpp"
#include "velmora_qvx/sdk/velmora_works/velmora_works.hpp"

namespace {

namespace vw = velmora_qvx::sdk::velmora_works;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vw::ZDFastIdentifier;

constexpr double kDegPerRad = 180.0 / std::numbers::pi;
const std::string kM1 = "192.168.137.11";

// The same torque on every device, which takes `cost` of work to compute, as a sanitized build
// or a loaded machine computes a robot's weight.
class SlowConstantLoad : public velmora_devices::DeviceLoad {
 public:
  SlowConstantLoad(double torque_nm, std::chrono::microseconds cost)
      : torque_nm_(torque_nm), cost_(cost) {}
  void torques(std::span<const double>, std::span<double> torques) override {
    const auto until = Clock::now() + cost_;
    while (Clock::now() < until) {
    }
    std::fill(torques.begin(), torques.end(), torque_nm_);
    computed.fetch_add(1);
  }
  std::atomic<int> computed{0};

 private:
  double torque_nm_;
  std::chrono::microseconds cost_;
};

// One actuator on a free joint: no friction, no end stops, no speed limit in reach.
velmora_devices::DeviceProfile free_joint() {
  velmora_devices::DeviceProfile p;
  p.name = "m1";
  p.ip = kM1;
  p.max_velocity = 1e5;
  p.inertia = 0.05;
  p.damping = 0.0;
  return p;
}

struct Pvc {
  double position_deg, velocity_deg_s;
};

class DeviceSimulatorUnderLoad : public ::testing::Test {
 protected:
  // The simulator of the free joint under `load`, on the steady clock (or `clock`), and a
  // client of it.
  void start(std::shared_ptr<SlowConstantLoad> load, std::function<double()> clock = {}) {
    load_ = load;
    segment_ = velmora_devices::start_loopback_segment(
        velmora_devices::DeviceSet{{free_joint()}, std::move(load)}, "192.168.137.0/24",
        "192.168.137.255", std::move(clock));
    client_ = std::make_unique<vw::ZDUDPClient>(1.0, segment_.link);
    client_->discover(0.5);
    client_->start();
  }

  void fast(ZDFastIdentifier id, std::vector<vw::FastValue> values = {}) {
    client_->send(vw::ZDFastProtocol(id, std::move(values)).encode(),
                  {kM1, vw::VelmoraActuatorUDPPort::FAST});
  }

  std::optional<Pvc> pvc() {
    const auto reply = client_->request(
        vw::ZDFastProtocol(ZDFastIdentifier::GET_PVC, {}).encode(),
        {kM1, vw::VelmoraActuatorUDPPort::FAST}, 1.0,
        [](const vw::Bytes& b) { return !b.empty() && b[0] == ZDFastIdentifier::GET_PVC; });
    if (!reply) return std::nullopt;
    const auto values = vw::ZDFastProtocol::from_bytes(reply->data).payload;
    return Pvc{values.at(0).as_double(), values.at(1).as_double()};
  }

  // Enabled in torque mode with no torque of its own: only the load turns the joint.
  void go_limp() {
    fast(ZDFastIdentifier::ENABLE);
    fast(ZDFastIdentifier::MODE_TORQUE);
    fast(ZDFastIdentifier::SET_TORQUE, {vw::FastValue(0.0f)});
  }

  void TearDown() override {
    if (client_) client_->stop();
    if (segment_.sim) segment_.sim->stop();
  }

  std::shared_ptr<SlowConstantLoad> load_;
  velmora_devices::LoopbackSegment segment_;
  std::unique_ptr<vw::ZDUDPClient> client_;
};

// A robot's devices answer at once. With the weight computed on the reply path, every request
// after a millisecond waited for a whole computation of it (here 20 ms, a sanitized build on a
// loaded machine is not far off), and a request after a silence for a catch-up on top; a
// server asking 32 devices every 2.5 ms then missed its replies tick after tick. The replies
// are timed against half the load's cost, and most of them, not all, must come within it, so a
// machine that stalls the test now and then does not fail it.
TEST_F(DeviceSimulatorUnderLoad, RequestsAreAnsweredWithoutWaitingForTheLoad) {
  const auto cost = 20ms;
  start(std::make_shared<SlowConstantLoad>(0.5, cost));
  go_limp();
  std::this_thread::sleep_for(300ms);  // a silence the devices move on through

  constexpr int kRequests = 30;
  int prompt = 0;
  for (int i = 0; i < kRequests; ++i) {
    const auto asked = Clock::now();
    ASSERT_TRUE(pvc().has_value()) << "request " << i;
    if (Clock::now() - asked < cost / 2) ++prompt;
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(prompt, kRequests / 2);
  // The weight is still taken, off the replies' path.
  EXPECT_GE(load_->computed.load(), 3);
}

// The weight a slow load computes still turns a limp joint as a torque turns a body from rest:
// at constant acceleration a, the speed v and the way d it covered keep v² = 2·a·d whenever it
// is read, so the check needs no timing.
TEST_F(DeviceSimulatorUnderLoad, ALimpJointFallsUnderTheWeightASlowLoadComputes) {
  const double torque_nm = 0.5;
  start(std::make_shared<SlowConstantLoad>(torque_nm, 5ms));
  const double a_deg_s2 = torque_nm / free_joint().inertia * kDegPerRad;
  go_limp();
  std::this_thread::sleep_for(200ms);
  const auto moved = pvc();
  ASSERT_TRUE(moved.has_value());
  ASSERT_GT(moved->position_deg, 1.0);  // the load's sense
  const double d = moved->position_deg - free_joint().position;
  EXPECT_NEAR(moved->velocity_deg_s * moved->velocity_deg_s / (2.0 * a_deg_s2 * d), 1.0, 0.05);
}

// On a test's clock the same joint after exactly half a second (the load taken every millisecond
// of it) is where the torque puts it.
TEST_F(DeviceSimulatorUnderLoad, OnATestsClockALimpJointIsWhereTheWeightPutsIt) {
  const double torque_nm = 0.5;
  auto device_time = std::make_shared<std::atomic<double>>(0.0);
  start(std::make_shared<SlowConstantLoad>(torque_nm, 0us),
        [device_time] { return device_time->load(); });
  go_limp();
  // Until the joint is limp no time passes (the commands go out on the client's send thread, and
  // a request may overtake them).
  ASSERT_TRUE(velmora_test::eventually([&] {
    const auto state = segment_.sim->state("m1");
    return state.enabled && state.mode == velmora_devices::ControlMode::TORQUE;
  }));
  ASSERT_TRUE(pvc().has_value());
  const int before = load_->computed.load();
  device_time->store(0.5);
  const auto moved = pvc();
  ASSERT_TRUE(moved.has_value());
  EXPECT_NEAR(load_->computed.load() - before, 500, 1);
  const double a_deg_s2 = torque_nm / free_joint().inertia * kDegPerRad;
  EXPECT_NEAR(moved->position_deg, 0.5 * a_deg_s2 * 0.25, 0.01 * 0.5 * a_deg_s2 * 0.25);
  EXPECT_NEAR(moved->velocity_deg_s, a_deg_s2 * 0.5, 1e-3 * a_deg_s2 * 0.5);
}

// A device whose readings are a round late answers each reading with the one it took at the
// reading before, on a test's clock exactly the state a step of time earlier: the host's PD law
// then acts on a reading one tick old, as on the robot.
TEST_F(DeviceSimulatorUnderLoad, ReadingsARoundLateAreTheOnesTakenAtTheReadingBefore) {
  auto device_time = std::make_shared<std::atomic<double>>(0.0);
  start(std::make_shared<SlowConstantLoad>(0.5, 0us),
        [device_time] { return device_time->load(); });
  go_limp();
  ASSERT_TRUE(velmora_test::eventually([&] {
    const auto state = segment_.sim->state("m1");
    return state.enabled && state.mode == velmora_devices::ControlMode::TORQUE;
  }));
  // At 0.1 s steps the joint reads further on each time, on time.
  double previous = -1.0;
  for (int step = 1; step <= 3; ++step) {
    device_time->store(0.1 * step);
    const auto reading = pvc();
    ASSERT_TRUE(reading.has_value());
    EXPECT_GT(reading->position_deg, previous);
    previous = reading->position_deg;
  }
  segment_.sim->set_faults("m1", {.readings_a_round_late = true});
  std::vector<double> late;
  for (int step = 4; step <= 6; ++step) {
    device_time->store(0.1 * step);
    const auto reading = pvc();
    ASSERT_TRUE(reading.has_value());
    late.push_back(reading->position_deg);
  }
  EXPECT_GT(late[0], previous);                            // the first: its own, at 0.4 s
  EXPECT_EQ(late[1], late[0]);                             // at 0.5 s: the one taken at 0.4 s
  EXPECT_GT(late[2], late[1]);                             // at 0.6 s: the one taken at 0.5 s
  EXPECT_LT(late[2], segment_.sim->state("m1").position);  // where it is at 0.6 s
  // Without the fault it reads on time again.
  segment_.sim->set_faults("m1", {});
  device_time->store(0.7);
  const auto again = pvc();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->position_deg, static_cast<float>(segment_.sim->state("m1").position));
}

// A device works out a JSON request on its control port by itself, and its fast port, which a
// control loop reads every tick with a millisecond's wait, goes on answering meanwhile: a
// reading asked while the device is busy with four JSON requests (a quarter of a second each)
// comes back before any of them is answered. Served on one thread with the control ports, the
// reading waited for all four.
TEST_F(DeviceSimulatorUnderLoad, AFastReplyDoesNotWaitForJsonRequests) {
  start(std::make_shared<SlowConstantLoad>(0.0, 0us));
  segment_.sim->set_faults("m1", {.control_request_s = 0.25});
  const vw::IpPortAddrType ctrl{kM1, vw::VelmoraActuatorUDPPort::CTRL};
  for (int i = 0; i < 4; ++i)
    client_->send(vw::ZDProtocol(vw::RequestMethodType::GET, "/").encode(), ctrl);
  // The first request is under way before the reading is asked. (Waiting until the devices
  // have handled every datagram would wait for all four: a slow build's reading then came after
  // the first JSON reply.)
  std::this_thread::sleep_for(20ms);
  const auto asked = Clock::now();
  ASSERT_TRUE(pvc().has_value());
  EXPECT_LT(Clock::now() - asked, 200ms);
  // At most the first, under way when the reading was asked, can have been answered by then.
  int answered = 0;
  while (client_->get_nowait(ctrl)) ++answered;
  EXPECT_LE(answered, 1) << "JSON replies came before the reading";
  // The JSON requests are answered all the same, one after another.
  while (answered < 4 && client_->get(ctrl, 2.0)) ++answered;
  EXPECT_EQ(answered, 4);
}

}  // namespace
