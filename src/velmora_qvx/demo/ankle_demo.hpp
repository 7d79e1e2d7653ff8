// The ankle linkage demonstration: 1000 round trips of a right T1 ankle from random ankle angles
// (pitch -60..30 degrees, roll -25..25 degrees) to actuator values and back, each printed before
// ("1 pitch roll") and after ("2 pitch roll"), then the mean time of one trip over trips 1 to
// 999 ("calculate time:  <seconds>").
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>

namespace velmora_qvx::demo {

inline constexpr int kAnkleTestRound = 1000;

// Without a seed, every run draws a different sequence. Solver errors pass (angles out of the
// linkage's reach end the run; the lines printed so far stay printed). Returns the mean time.
double test_parallel_ankle_qv1_t1(std::ostream& out = std::cout,
                                  std::optional<std::uint64_t> seed = std::nullopt);

}  // namespace velmora_qvx::demo
