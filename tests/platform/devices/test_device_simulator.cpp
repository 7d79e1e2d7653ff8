// The device simulator's devices under a load, on the serving thread's own clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <thread>

#include "devices/device_load.hpp"
#include "devices/device_simulator.hpp"

namespace {

using namespace std::chrono_literals;

// A load that takes `cost` of work to compute a step, as a sanitized build or a loaded machine
// computes a robot's weight; free after `costly_steps`, so a simulator that falls behind still
// ends.
class BusyLoad : public velmora_devices::DeviceLoad {
 public:
  BusyLoad(std::chrono::microseconds cost, int costly_steps)
      : cost_(cost), costly_steps_(costly_steps) {}
  void torques(std::span<const double>, std::span<double> torques) override {
    std::fill(torques.begin(), torques.end(), 0.0);
    if (++steps > costly_steps_) return;
    const auto until = std::chrono::steady_clock::now() + cost_;
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  int steps = 0;

 private:
  std::chrono::microseconds cost_;
  int costly_steps_;
};

// A simulator of one actuator under `load`.
velmora_devices::DeviceSimulator one_device_under(std::shared_ptr<BusyLoad> load) {
  velmora_devices::DeviceProfile profile;
  profile.name = "m1";
  profile.ip = "127.0.0.11";
  return velmora_devices::DeviceSimulator(velmora_devices::DeviceSet{{profile}, std::move(load)});
}

// Each request brings the devices up to its time. Were every catch-up cut into millisecond
// steps, each would take three times the time it covers and the next would have that much more
// to cover (2, 8, 26, 80 steps ...) until no device answered; the steps lengthen instead, and
// twenty requests two milliseconds apart take a few dozen steps.
TEST(DeviceSimulatorUnderLoad, ALoadSlowerThanItsStepsLeavesTheDevicesNoFurtherBehind) {
  auto load = std::make_shared<BusyLoad>(3ms, 200);
  auto sim = one_device_under(load);
  for (int request = 0; request < 20; ++request) {
    std::this_thread::sleep_for(2ms);
    sim.state("m1");
  }
  EXPECT_GE(load->steps, 1);
  EXPECT_LT(load->steps, 60);
}

// Nobody asked for half a second (a program between its bring-up and its first tick). The
// request that ends the silence is answered after a few milliseconds of catching up, as a device
// answers at once: a catch-up of a tenth of a second kept every device from answering for the
// 40 rounds after which a server takes a device for silent.
TEST(DeviceSimulatorUnderLoad, ARequestAfterASilenceIsAnsweredWithinAFewRounds) {
  auto load = std::make_shared<BusyLoad>(1ms, 1000000);
  auto sim = one_device_under(load);
  std::this_thread::sleep_for(3ms);
  sim.state("m1");
  ASSERT_GE(load->steps, 1);
  std::this_thread::sleep_for(500ms);
  const int before = load->steps;
  sim.state("m1");
  EXPECT_GE(load->steps - before, 1);
  EXPECT_LE(load->steps - before, 25);
}

}  // namespace
