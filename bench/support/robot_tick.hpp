// What the robot tick benchmarks share: the record the robot server usually hands a robot, and
// the two figures they report per tick.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

#include <benchmark/benchmark.h>

#include "allocation_counter.hpp"
#include "velmora_core/control_record.hpp"
#include "velmora_core/robot_torvi.hpp"

namespace velmora_bench {

// Every one of the robot's `joints` in POSITION mode at the pose it measures now.
inline velmora_core::ControlRecord hold_measured_pose(velmora_core::RobotTORVI& robot,
                                                      std::size_t joints) {
  using namespace velmora_core;
  ControlRecord record = ControlRecord::zeros(joints);
  std::fill(record.control_mode.begin(), record.control_mode.end(),
            value_of(JointControlMode::POSITION));
  const auto pose = robot.control_loop_get_state().at("joint_position");
  std::copy(pose.begin(), pose.end(), record.position.begin());
  return record;
}

// Made right before the timed loop, reported right after it: heap allocations per tick (the aim
// is none) and the tick's time in percent of the control period `period_s`.
class TickCost {
 public:
  TickCost(benchmark::State& state, double period_s)
      : state_(state), period_s_(period_s), allocations_(allocations()) {}

  void report() const {
    state_.counters["allocs_per_tick"] = benchmark::Counter(
        static_cast<double>(allocations() - allocations_), benchmark::Counter::kAvgIterations);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    state_.counters["percent_of_period"] =
        100.0 * elapsed.count() / static_cast<double>(state_.iterations()) / period_s_;
  }

 private:
  benchmark::State& state_;
  double period_s_;
  std::size_t allocations_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace velmora_bench
