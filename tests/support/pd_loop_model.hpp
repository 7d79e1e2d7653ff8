// The loop a PD law's tick closes over a joint, as a model: the joint I x'' = u, the torque held
// over each tick (zero-order hold) and computed from a reading a tick or more old. Tests judge a
// law's gains on it where the rig would take minutes or hide the fault in its own noise.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace velmora_test {

// The loop, in units of the joint's inertia and the tick's period: a = kp T^2 / I, b = kd T / I,
// pushed by a step of 1 from rest, the torque of each tick the law's on the reading `delay`
// ticks old. Its position, tick by tick.
inline std::vector<double> step_response(double a, double b, int delay, int ticks) {
  std::vector<double> x_at{0.0}, v_at{0.0}, out;
  double x = 0.0, v = 0.0;
  for (int tick = 0; tick < ticks; ++tick) {
    const std::size_t read = x_at.size() > static_cast<std::size_t>(delay)
                                 ? x_at.size() - 1 - static_cast<std::size_t>(delay)
                                 : 0;
    const double u = a * (1.0 - x_at[read]) - b * v_at[read];
    x += v + u / 2.0;
    v += u;
    x_at.push_back(x);
    v_at.push_back(v);
    out.push_back(x);
    if (std::abs(x) > 1e3) break;  // grown a thousandfold: before it overflows
  }
  return out;
}

// Whether that loop dies down: its swing about the target over the last 2000 of 200000 ticks
// against its swing over the first 2000.
inline bool dies_down(double a, double b, int delay) {
  constexpr int kTicks = 200000, kWindow = 2000;
  const std::vector<double> x = step_response(a, b, delay, kTicks);
  if (x.size() < static_cast<std::size_t>(kTicks)) return false;
  double first = 0.0, last = 0.0;
  for (int t = 0; t < kWindow; ++t) first = std::max(first, std::abs(x[t] - 1.0));
  for (int t = kTicks - kWindow; t < kTicks; ++t) last = std::max(last, std::abs(x[t] - 1.0));
  return last < first;
}

// Past how many ticks the step stays within 2 % of its size, and how far it overshoots.
struct Settling {
  int ticks = 0;
  double overshoot = 0.0;
};
inline Settling settling(double a, double b, int delay) {
  const std::vector<double> x = step_response(a, b, delay, 20000);
  Settling s;
  for (std::size_t t = 0; t < x.size(); ++t) {
    s.overshoot = std::max(s.overshoot, x[t] - 1.0);
    if (std::abs(x[t] - 1.0) > 0.02) s.ticks = static_cast<int>(t) + 1;
  }
  return s;
}

}  // namespace velmora_test
