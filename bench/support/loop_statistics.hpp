// What the control-loop benchmarks report alike: percentiles of a sample and the calling
// thread's CPU time.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace velmora_bench {

struct Percentiles {
  double p50, p99, max;
};

// The median, the 99th percentile (nearest rank) and the largest value; zeros for no values.
inline Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
  };
  return {at(0.50), at(0.99), v.back()};
}

// CPU time of the calling thread in microseconds.
inline double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

}  // namespace velmora_bench
