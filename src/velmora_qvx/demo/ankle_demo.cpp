/*
 * Sends random ankle angles through the linkage solver's inverse and then its forward calculation,
 * writing the angles before and after so that the two can be compared. One generator supplies
 * pitch and then roll for each trip, so with the same build a given seed repeats the whole
 * sequence.
 */
#include "velmora_qvx/demo/ankle_demo.hpp"

#include <chrono>
#include <random>

#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t1.hpp"
#include "velmora_qvx/base/python_text.hpp"

namespace velmora_qvx::demo {

namespace ankle = algorithm::qv1::zd_parallel_ankle_qv1_t1;

double test_parallel_ankle_qv1_t1(std::ostream& out, std::optional<std::uint64_t> seed) {
  const ankle::ParallelAnkle solver("right");
  std::mt19937_64 generator(seed ? *seed : std::random_device{}());
  std::uniform_real_distribution<double> pitch_draw(-60.0, 30.0);
  std::uniform_real_distribution<double> roll_draw(-25.0, 25.0);
  using Clock = std::chrono::steady_clock;
  Clock::time_point start{};
  for (int i = 0; i < kAnkleTestRound; ++i) {
    // Trip 0 warms up and stays out of the timing.
    if (i == 1) start = Clock::now();
    algorithm::qv1::AnkleJoints joints;
    joints.ankle_position_pitch_deg = pitch_draw(generator);
    joints.ankle_position_roll_deg = roll_draw(generator);
    out << "1 " << base::float_repr(joints.ankle_position_pitch_deg) << " "
        << base::float_repr(joints.ankle_position_roll_deg) << "\n";
    joints = solver.forward(solver.inverse(joints));
    out << "2 " << base::float_repr(joints.ankle_position_pitch_deg) << " "
        << base::float_repr(joints.ankle_position_roll_deg) << "\n";
  }
  const auto stop = Clock::now();
  // The clock starts at trip 1, so the interval spans 999 trips, hence the division by
  // kAnkleTestRound - 1. Drawing and printing fall inside it, so the mean covers more than the
  // solver.
  const double mean = std::chrono::duration<double>(stop - start).count() / (kAnkleTestRound - 1);
  out << "calculate time:  " << base::float_repr(mean) << std::endl;
  return mean;
}

}  // namespace velmora_qvx::demo
