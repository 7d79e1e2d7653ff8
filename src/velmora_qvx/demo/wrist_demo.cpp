/*
 * Drives the wrist solver with a sine command, records command and result side by side, and turns
 * the two tables into a gnuplot script. The run fills both tables with one row per step, and the
 * script relies on that pairing. Drawing is left to the caller, which passes the script on.
 */
#include "velmora_qvx/demo/wrist_demo.hpp"

#include <chrono>
#include <cmath>

#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t2.hpp"
#include "velmora_qvx/base/gnuplot_png.hpp"
#include "velmora_qvx/base/python_text.hpp"

namespace velmora_qvx::demo {

namespace wrist = algorithm::qv1::zd_parallel_wrist_qv1_t2;

// The sine's argument is in radians, so one period takes about 251 steps and 4000 steps cover
// nearly 16. Step 0 gives 0, and step 63 (1.575 rad) is close to the 15 degree peak.
double wrist_demo_command(int i) { return 15.0 * std::sin(0.025 * i); }

WristDemoTables run_wrist_demo(std::ostream& out) {
  WristDemoTables tables;
  tables.cmd.reserve(kWristDemoSteps);
  tables.record.reserve(kWristDemoSteps);
  for (int i = 0; i < kWristDemoSteps; ++i) {
    const double roll = wrist_demo_command(i);
    const double pitch = wrist_demo_command(i);
    // A fresh solver per step, as a caller that builds one per use would.
    const wrist::ParallelWrist solver("right");
    // The clock starts after the solver is built, so the printed time covers the inverse solution
    // alone.
    const auto t1 = std::chrono::steady_clock::now();
    const auto actuators =
        solver.inverse({.wrist_position_roll_deg = roll, .wrist_position_pitch_deg = pitch});
    const auto t2 = std::chrono::steady_clock::now();
    out << "Time: " << base::float_repr(std::chrono::duration<double>(t2 - t1).count()) << "\n";
    tables.cmd.push_back({roll, pitch});
    tables.record.push_back({actuators.joint_position_up_deg, actuators.joint_position_lower_deg});
  }
  out.flush();
  return tables;
}

std::string wrist_demo_gnuplot_script(const WristDemoTables& tables,
                                      const std::filesystem::path& png) {
  std::string script =
      "set terminal pngcairo noenhanced size 100in,6in font ',10'\n"
      "set output " +
      base::gnuplot_string(base::temporary_png(png)) +
      "\n"
      "set title 'Command Data (cmd)'\n"
      "set xlabel 'Time step'\n"
      "set ylabel 'Value'\n"
      "set grid\n"
      "set key top right\n"
      "$data << EOD\n";
  // Columns are step, cmd[0], cmd[1], record[0], record[1]. The loop runs over cmd's length, so
  // record must have at least as many rows.
  for (std::size_t i = 0; i < tables.cmd.size(); ++i) {
    script += std::to_string(i) + " " + base::float_repr(tables.cmd[i][0]) + " " +
              base::float_repr(tables.cmd[i][1]) + " " + base::float_repr(tables.record[i][0]) +
              " " + base::float_repr(tables.record[i][1]) + "\n";
  }
  // The closing EOD has to stand alone on its line, which the newline ending each row ensures.
  script +=
      "EOD\n"
      "plot $data using 1:2 with lines title 'cmd[0]', \\\n"
      "     $data using 1:4 with lines title 'record[0]', \\\n"
      "     $data using 1:3 with lines title 'cmd[1]', \\\n"
      "     $data using 1:5 with lines title 'record[1]'\n";
  return script;
}

}  // namespace velmora_qvx::demo
