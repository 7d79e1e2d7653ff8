// The gait generator's demonstration: 10 s of 1 ms steps at 1 Hz, one environment started at a
// random phase, switching stand -> walk -> stand -> walk -> stand every 2 s; the first foot's
// gated x and y, normalised phase and smooth foot height recorded every step. Written as a CSV
// trace and a gnuplot script that plots y and the phase against the step index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora_qvx::algorithm {

struct GaitDemoTrace {
  std::vector<float> x, y, phase, foot_height;  // one entry per step
};

// Runs the 10 000 steps; `seed` seeds the random start phase.
GaitDemoTrace run_gait_generator_demo(std::uint64_t seed);

// "step,x,y,phase,foot_height" and one line per step.
std::string gait_demo_csv(const GaitDemoTrace& trace);

// A gnuplot script drawing `csv` into `png` (1200 x 600): y and phase against the step index,
// axes "Time" and "x", grid and legend. Paths are quoted for gnuplot.
std::string gait_demo_gnuplot_script(const std::filesystem::path& csv,
                                     const std::filesystem::path& png);

}  // namespace velmora_qvx::algorithm
