/*
 * Drives one gait generator through a fixed stand and walk schedule and turns the recording into
 * text. The run fills a trace, the CSV function prints it row by row, and the plot script picks
 * columns of that CSV by position, so the column order binds the last two together. Nothing here
 * touches the disk; the caller writes the text and runs the script.
 */
#include "velmora_qvx/algorithm/gait_generator_demo.hpp"

#include <array>

#include <fmt/format.h>

#include "velmora_qvx/algorithm/gait_generator.hpp"
#include "velmora_qvx/base/gnuplot_png.hpp"

namespace velmora_qvx::algorithm {

using base::gnuplot_string;

GaitDemoTrace run_gait_generator_demo(std::uint64_t seed) {
  constexpr double kDuration = 10.0;
  constexpr double kStep = 0.001;
  // The quotient is exactly 10000 in double, so the truncating cast loses no step, and k below is
  // 2000 steps, or 2 s.
  const int steps = static_cast<int>(kDuration / kStep);
  const int k = steps / 5;
  VelmoraGaitGenerator gait(
      {.num_envs = 1, .num_feet = 2, .dt = kStep, .frequency = 1.0, .device = "cpu"});
  gait.seed(seed);
  const std::array<std::int64_t, 1> first{0};
  gait.reset(std::span<const std::int64_t>(first), true);
  GaitDemoTrace trace;
  for (auto* v : {&trace.x, &trace.y, &trace.phase, &trace.foot_height}) v->reserve(steps);
  for (int i = 0; i < steps; ++i) {
    // The pattern is chosen before the step, so sample 2000 is already taken under the first walk
    // request.
    if (i == 0 * k) gait.set_stand_pattern();
    if (i == 1 * k) gait.set_walk_pattern();
    if (i == 2 * k) gait.set_stand_pattern();
    if (i == 3 * k) gait.set_walk_pattern();
    if (i == 4 * k) gait.set_stand_pattern();
    gait.step();
    trace.x.push_back(gait.get_x_norm()(0, 0));
    trace.y.push_back(gait.get_y_norm()(0, 0));
    trace.phase.push_back(gait.get_phase_norm()(0, 0));
    trace.foot_height.push_back(gait.get_foot_height()(0, 0));
  }
  return trace;
}

std::string gait_demo_csv(const GaitDemoTrace& trace) {
  std::string out = "step,x,y,phase,foot_height\n";
  // The length of y bounds the index into all four vectors, which must therefore be equally long.
  for (std::size_t i = 0; i < trace.y.size(); ++i) {
    out += fmt::format("{},{},{},{},{}\n", i, trace.x[i], trace.y[i], trace.phase[i],
                       trace.foot_height[i]);
  }
  return out;
}

std::string gait_demo_gnuplot_script(const std::filesystem::path& csv,
                                     const std::filesystem::path& png) {
  return fmt::format(
      "set terminal pngcairo noenhanced size 1200,600 font ',10'\n"
      "set output {}\n"
      "set datafile separator ','\n"
      "set title 'Velmora gait generator: stand, walk, stand, walk, stand (2 s each, 1 Hz)'\n"
      "set xlabel 'Time'\n"
      "set ylabel 'x'\n"
      "set grid\n"
      "set key top right\n"
      "plot {} using 1:3 skip 1 with lines lw 2 title 'y', \\\n"
      "     {} using 1:4 skip 1 with lines lw 2 title 'phase'\n",
      gnuplot_string(png), gnuplot_string(csv), gnuplot_string(csv));
}

}  // namespace velmora_qvx::algorithm
