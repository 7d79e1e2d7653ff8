// A robot on simulated devices on loopback, selected and run by the control system, as the
// integration tests drive one: start the devices, install the device link and the robot
// selection, bring the control system up, then run its loop at the robot's period.
//
//   class Qv1OnSimulator : public velmora_test::RobotOnSimulator<RobotQV1T1> {
//     void SetUp() override { start(devices, [] { return create_qv1_robot("T1"); }); }
//   };
//
// `Base` is the gtest fixture the test's own fixture would derive from (`::testing::Test`, or a
// `::testing::TestWithParam<...>`). A fixture with a `TearDown` of its own calls this one first.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "devices/loopback_segment.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/control_system.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/zd_device_link.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace velmora_test {

// Undoes a robot brought up on simulated devices, whatever got started: the control system and
// the robot selection reset, the hardware left without a link, the link closed, the devices
// stopped (last), the configuration cleared.
inline void release_simulated_robot(const std::shared_ptr<velmora_core::ZDDeviceLink>& link,
                                    velmora_devices::LoopbackSegment& segment) {
  using namespace velmora_core;
  ControlSystem::get().reset();
  RobotInterface::get().reset();
  HardwareInterface::get().set_instance(nullptr);
  if (link) link->close();
  if (segment.sim) segment.sim->stop();
  gl_config().clear();
}

template <class Robot, class Base = ::testing::Test>
class RobotOnSimulator : public Base {
 protected:
  static constexpr double kPeriod = 0.0025;  // s, the robots' 400 Hz control period

  // Serves `devices` on a loopback segment, makes it the hardware's device link, selects the
  // robot `make` builds and brings the control system up in debug mode at the period; `robot_`
  // is then the robot it runs. A test stops at the first step that fails. `stepped`: the devices
  // keep a time of their own, which only run_stepped moves on (one period a tick), so a test
  // runs seconds of the robot in a fraction of them; `run` then moves nothing.
  void start(velmora_devices::DeviceSet devices,
             std::function<std::shared_ptr<velmora_core::RobotTORVI>()> make,
             bool stepped = false) {
    using namespace velmora_core;
    std::function<double()> clock;
    if (stepped) {
      device_time_ = std::make_shared<std::atomic<double>>(0.0);
      clock = [t = device_time_] { return t->load(); };
    }
    segment_ = velmora_devices::start_loopback_segment(std::move(devices), "192.168.137.0/24",
                                                       "192.168.137.255", std::move(clock));
    link_ = std::make_shared<ZDDeviceLink>(segment_.link);
    HardwareInterface::get().set_instance(std::make_shared<Hardware>(link_));
    RobotInterface::get().reset();
    RobotInterface::get().set_robot_selection(
        [make = std::move(make)] { RobotInterface::get().instance = make(); });
    ControlSystem::get().reset();
    ASSERT_EQ(ControlSystem::get().debug_mode(kPeriod), FunctionResult::SUCCESS);
    robot_ = std::dynamic_pointer_cast<Robot>(ControlSystem::get().robot_interface);
    ASSERT_TRUE(robot_);
  }

  // Undoes whatever `start` got to.
  void TearDown() override { release_simulated_robot(link_, segment_); }

  // Runs the control loop for `ticks` ticks at the period.
  void run(int ticks) {
    velmora_qvx::sdk::FixedRateScheduler scheduler;
    std::stop_source stop;
    int n = 0;
    scheduler.schedule(
        [&] {
          velmora_core::ControlSystem::get().robot_control_loop_run();
          if (++n >= ticks) stop.request_stop();
        },
        std::chrono::microseconds(std::lround(kPeriod * 1e6)));
    scheduler.run(stop.get_token());
  }

  // Runs the control loop for `ticks` ticks back to back, the devices' time moved on one period
  // before each and what each sent handled before the next (a robot started `stepped`).
  void run_stepped(int ticks) {
    ASSERT_TRUE(device_time_) << "the devices keep the wall clock's time";
    for (int n = 0; n < ticks; ++n) {
      device_time_->store(device_time_->load() + kPeriod);
      velmora_core::ControlSystem::get().robot_control_loop_run();
      // The tick's commands act at its time, however slow the machine is to hand them over.
      segment_.sim->wait_until_handled(std::chrono::seconds(2));
    }
  }

  // What the simulated device of joint `i` holds now.
  velmora_devices::DeviceState device(int i) {
    return segment_.sim->state("joint" + std::to_string(i));
  }

  velmora_devices::LoopbackSegment segment_;
  std::shared_ptr<velmora_core::ZDDeviceLink> link_;
  std::shared_ptr<Robot> robot_;
  std::shared_ptr<std::atomic<double>> device_time_;  // a stepped robot's device time, seconds
};

}  // namespace velmora_test
