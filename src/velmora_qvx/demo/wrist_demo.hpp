// The wrist linkage demonstration: a right T2 wrist driven by a sine command (roll = pitch =
// 15 sin(0.025 i) degrees, 4000 steps), each inverse solution timed and its time printed, then
// the command and the actuator angles drawn in one figure (a PNG through gnuplot).
#pragma once

#include <array>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

namespace velmora_qvx::demo {

struct WristDemoTables {
  std::vector<std::array<double, 2>> cmd;     // roll, pitch (degrees)
  std::vector<std::array<double, 2>> record;  // upper, lower actuator angle (degrees)
};

inline constexpr int kWristDemoSteps = 4000;

// Step i's command: 15 sin(0.025 i) degrees.
double wrist_demo_command(int i);

// Runs the 4000 steps, printing "Time: <seconds>" per inverse solution. Solver errors pass.
WristDemoTables run_wrist_demo(std::ostream& out = std::cout);

// gnuplot script drawing cmd[0], record[0], cmd[1], record[1] against the step, titled
// "Command Data (cmd)", axes "Time step" and "Value", legend and grid, 100 x 6 inches; its image
// goes to temporary_png(png), for render_png(png, script).
std::string wrist_demo_gnuplot_script(const WristDemoTables& tables,
                                      const std::filesystem::path& png);

}  // namespace velmora_qvx::demo
