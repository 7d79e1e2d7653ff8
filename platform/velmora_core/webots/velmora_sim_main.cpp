// velmora-sim: loads a robot by name into the simulator robot frame on MuJoCo physics, with a
// do-nothing controller whose position servos hold the default pose (every joint at 0), runs it
// headless for a given simulated time and can write a CSV trace and a PNG plot (gnuplot) of the
// base height and the joint positions over time.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include "velmora_core/webots/hold_pose_robot.hpp"
#include "velmora_core/webots/mujoco_backend.hpp"
#include "velmora_core/webots/record_table.hpp"
#include "velmora_core/webots/sim_world.hpp"
#include "velmora_qvx/base/log_text.hpp"

// POSIX leaves this declaration to the program; run_gnuplot passes it on so that gnuplot inherits
// the environment.
extern char** environ;

namespace {

using namespace velmora_core::webots;

// The type that the language lets a signal handler write. The handler does nothing else; the loop
// in main polls the flag after each step.
volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_signal(int) { g_stop = 1; }

// A path or title as a gnuplot single-quoted string ('' stands for one quote).
std::string gnuplot_string(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Refuses control characters, delete included: a line break inside a path would split the gnuplot
// statement that quotes it. Reading the bytes as unsigned keeps UTF-8 bytes above 0x7f from
// turning negative and being refused too.
bool plain_path(const std::filesystem::path& path) {
  for (unsigned char c : path.string()) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Runs gnuplot on `script` without a shell; its exit status.
int run_gnuplot(const std::filesystem::path& script) {
  std::string program = "gnuplot";
  std::string arg = script.string();
  // posix_spawnp takes pointers to mutable characters, hence the two local strings; the null
  // pointer ends the list.
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // The program is searched for in PATH. A result of -1 stands for a failed spawn or wait and for
  // a child ended by a signal, so it cannot be mistaken for an exit status, which is 0 to 255;
  // write_plot picks its message by that sign.
  if (posix_spawnp(&pid, "gnuplot", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The trace's columns: motor indices in the robot's joint order (the world's `joint_order`, then
// any motor it leaves out), so the trace reads like the robot's joint table.
std::vector<int> trace_columns(const SimWorld& world, const SimBackend& sim) {
  const auto names = sim.motor_names();
  std::vector<int> columns;
  std::vector<bool> taken(names.size(), false);
  for (const auto& name : world.joint_order) {
    const auto motor = sim.find_motor(name);
    if (!motor) {
      throw std::runtime_error(fmt::format("world {}: joint_order names '{}', which is no motor",
                                           world.file.string(), name));
    }
    // A joint named twice in joint_order keeps the column of its first mention.
    if (taken[static_cast<std::size_t>(*motor)]) continue;
    taken[static_cast<std::size_t>(*motor)] = true;
    columns.push_back(*motor);
  }
  // Motors not named so far follow in the back-end's own order. With motors a, b, c and the order
  // c, a the columns become 2, 0, 1.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!taken[i]) columns.push_back(static_cast<int>(i));
  }
  return columns;
}

// Joint groups of the plot, by joint name; each gets a panel of its own.
enum class JointGroup { LEGS, WAIST_AND_HEAD, ARMS };

// Looks for parts of the name, case-sensitive, and the first hit decides, legs before trunk.
// "left_hip_pitch" goes to the legs and "waist_yaw" to the trunk; a name with none of these parts,
// such as "left_elbow", falls to the arms.
JointGroup joint_group(const std::string& name) {
  for (const char* leg : {"hip", "knee", "ankle", "leg", "foot"}) {
    if (name.find(leg) != std::string::npos) return JointGroup::LEGS;
  }
  for (const char* trunk : {"waist", "head", "neck", "torso"}) {
    if (name.find(trunk) != std::string::npos) return JointGroup::WAIST_AND_HEAD;
  }
  return JointGroup::ARMS;
}

// One gnuplot plot command of `lines` (1-based CSV column, title), every line told apart by
// colour and, past the palette, by dash.
std::string plot_lines(const std::string& csv,
                       const std::vector<std::pair<int, std::string>>& lines) {
  static constexpr const char* kPalette[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                             "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
  constexpr std::size_t kColours = std::size(kPalette);
  std::string out = "plot ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [column, title] = lines[i];
    // The colour repeats after ten lines and the dash number then goes up: line index 12 gets
    // colour 2 and dash 1 + 12 / 10 = 2. From the second line on, a comma, a backslash and a line
    // break continue the same plot command.
    out += fmt::format("{}{} using 1:{} with lines lw 1.5 lc rgb '{}' dt {} title {}",
                       i ? ", \\\n     " : "", csv, column, kPalette[i % kColours],
                       1 + i / kColours, gnuplot_string(title));
  }
  return out + "\n";
}

// Plots the base height and the joints, one panel per joint group, into `png`.
void write_plot(const std::filesystem::path& csv, const std::filesystem::path& png,
                const std::string& robot, const std::vector<std::string>& joint_names) {
  // The temporary files stand beside the target so that the final rename stays inside one folder;
  // the process id keeps parallel runs apart.
  const auto tmp_png =
      png.parent_path() / fmt::format(".{}.tmp{}.png", png.filename().string(), ::getpid());
  const auto script =
      png.parent_path() / fmt::format(".{}.tmp{}.gp", png.filename().string(), ::getpid());
  const std::pair<JointGroup, const char*> kGroups[] = {
      {JointGroup::LEGS, "legs"},
      {JointGroup::WAIST_AND_HEAD, "waist and head"},
      {JointGroup::ARMS, "arms"}};
  std::vector<std::pair<const char*, std::vector<std::pair<int, std::string>>>> panels;
  for (const auto& [group, title] : kGroups) {
    std::vector<std::pair<int, std::string>> lines;
    for (std::size_t j = 0; j < joint_names.size(); ++j) {
      if (joint_group(joint_names[j]) == group) {
        // gnuplot counts columns from 1, and time and base height take the first two, so joint 0
        // is in column 3. This holds only while joint_names has the order of the trace's columns.
        lines.emplace_back(static_cast<int>(j) + 3, joint_names[j]);
      }
    }
    // A group without joints gets no panel, so the layout below fits robots that have legs only.
    if (!lines.empty()) panels.emplace_back(title, std::move(lines));
  }
  const std::string data = gnuplot_string(csv);
  // The base height adds one panel to those of the joint groups: three groups give four rows and a
  // height of 300 * 4 = 1200 pixels.
  std::string text = fmt::format(
      "set terminal pngcairo noenhanced size 1200,{} font ',10'\n"
      "set output {}\n"
      "set datafile separator ','\n"
      "set multiplot layout {},1 title '{} holding its default pose'\n"
      "set grid\n"
      "set xlabel 'time (s)'\n"
      "set ylabel 'base height (m)'\n"
      "set key outside right top\n"
      "plot {} using 1:2 with lines lw 2 lc rgb 'black' title 'base height'\n"
      "set ylabel 'joint position (rad)'\n"
      "set key outside right top font ',8'\n",
      300 * (panels.size() + 1), gnuplot_string(tmp_png), panels.size() + 1, robot, data);
  for (const auto& [title, lines] : panels) {
    text += fmt::format("set title '{}'\n", title);
    text += plot_lines(data, lines);
  }
  text += "unset multiplot\n";
  write_file_atomically(script, text);
  const int status = run_gnuplot(script);
  std::error_code ignored;
  // The script is removed before the status is looked at, so it goes after success and failure
  // alike.
  std::filesystem::remove(script, ignored);
  if (status != 0) {
    std::filesystem::remove(tmp_png, ignored);
    throw std::runtime_error(status < 0 ? "cannot run gnuplot (is gnuplot-nox installed?)"
                                        : fmt::format("gnuplot failed with status {}", status));
  }
  // The target is replaced only after gnuplot has succeeded; a failed run leaves an earlier PNG as
  // it was.
  std::filesystem::rename(tmp_png, png);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Runs a robot in the MuJoCo world of the simulator frame, holding its default pose."};
  std::string robot_name;
  double sim_dt = 1.0;
  double duration = 5.0;
  double sample_s = 0.01;
  std::string csv_path;
  std::string png_path;
  bool fixed_base = false;
  bool list = false;
  app.add_flag("--list", list, "print the robot names that have a world and exit");
  app.add_option("robot", robot_name,
                 "robot name (QV1, QV1T2, QV2, QVMini1, QVTiny1, QV1LowerLimb, ...)");
  app.add_option("--sim-dt", sim_dt, "simulator step in ms")->check(CLI::Range(1.0, 1000.0));
  app.add_option("--duration", duration, "simulated time in s")->check(CLI::Range(0.001, 3600.0));
  app.add_option("--sample", sample_s, "trace sampling period in s")
      ->check(CLI::Range(0.001, 60.0));
  app.add_option("--csv", csv_path, "write the trace (time, base height, joint positions) here");
  app.add_option("--png", png_path, "plot base height and joint positions into this PNG (gnuplot)");
  app.add_flag("--fixed-base", fixed_base,
               "weld the base in the air instead of standing on the floor");
  // This macro returns from main by itself on a parse error and after printing the help.
  CLI11_PARSE(app, argc, argv);

  try {
    if (list) {
      for (const auto& name : sim_world_robot_names()) fmt::print("{}\n", name);
      return 0;
    }
    // The name is checked here rather than marked as required, because --list works without one.
    // Status 2 stands for unusable arguments, 1 for a run that failed.
    if (robot_name.empty()) {
      fmt::print(stderr, "a robot name is needed (see --list)\n");
      return 2;
    }
    // Checked before the world is loaded, so a path that cannot be used does not cost a whole
    // simulation.
    for (const auto& p : {csv_path, png_path}) {
      if (!p.empty() && !plain_path(p)) {
        fmt::print(stderr, "output paths may not hold control characters\n");
        return 2;
      }
    }
    const SimWorld world = load_sim_world(robot_name);
    MujocoOptions options;
    options.fixed_base = fixed_base;
    HoldPoseRobot robot(sim_dt, make_mujoco_backend(world, options));
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    // Rounded to the nearest step: 5 s at 2 ms are 2500 steps, and at 3 ms 1666.67 becomes 1667.
    const auto total_steps =
        static_cast<std::int64_t>(std::llround(duration * 1000.0 / robot.sim_dt));
    // Steps between two samples, at least 1: a period of 0.001 s with steps of 5 ms rounds to 0,
    // which would be a zero divisor in the sampling test below.
    const std::int64_t every =
        std::max<std::int64_t>(1, std::llround(sample_s * 1000.0 / robot.sim_dt));
    const bool tracing = !csv_path.empty() || !png_path.empty();
    // Worked out even when no trace is wanted, so a joint_order that names no motor is reported on
    // every run.
    const std::vector<int> columns = trace_columns(world, robot.simulator());
    std::vector<std::string> column_names;
    std::string trace;
    if (tracing) {
      const auto names = robot.simulator().motor_names();
      trace = "time,base_height";
      for (const int i : columns) {
        column_names.push_back(names[static_cast<std::size_t>(i)]);
        trace += "," + column_names.back();
      }
      trace += '\n';
    }
    // Starting from plus and minus infinity lets the first height replace both bounds.
    double min_height = std::numeric_limits<double>::infinity();
    double max_height = -min_height;
    const auto wall_start = std::chrono::steady_clock::now();
    if (!robot.start()) return 1;
    for (std::int64_t s = 0; s < total_steps; ++s) {
      if (!robot.step()) return 1;
      // The state the step reached (the frame reads the devices at the start of the next step).
      SimBackend& sim = robot.simulator();
      const double height = sim.base_position_world()[2];
      min_height = std::min(min_height, height);
      max_height = std::max(max_height, height);
      // s + 1 is the number of steps done, so with every = 10 the samples follow steps 10, 20 and
      // so on; the state before the first step is not in the trace.
      if (tracing && (s + 1) % every == 0) {
        trace += fmt::format("{},{}", sim.time_s(), height);
        // Motor indices are passed as sensor indices here, which relies on a back-end that numbers
        // a motor and its position sensor alike.
        for (const int i : columns) trace += fmt::format(",{}", sim.position_sensor_value(i));
        trace += '\n';
      }
      // Tested after the sample is taken, and it only leaves the loop: an interrupted run still
      // prints its summary and writes its files.
      if (g_stop) break;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double simulated = robot.simulator().time_s();
    fmt::print(
        "{}: {} steps of {} ms, {:.3f} s simulated in {:.3f} s wall ({:.1f} sim-s per wall-s)\n",
        robot_name, robot.steps_done(), robot.sim_dt, simulated, wall,
        wall > 0 ? simulated / wall : 0.0);
    fmt::print("base height: min {:.4f} m, max {:.4f} m\n", min_height, max_height);

    if (tracing) {
      std::filesystem::path csv = csv_path;
      // gnuplot reads its data from a file, so a plot without --csv needs a temporary trace beside
      // the PNG: "plot.png" gives ".plot.png.tmp" plus the process id and ".csv". It is removed
      // whether the plot succeeds or throws.
      const bool temporary_csv = csv_path.empty();
      if (temporary_csv) {
        const std::filesystem::path png = png_path;
        csv = png.parent_path() / fmt::format(".{}.tmp{}.csv", png.filename().string(), ::getpid());
      }
      write_file_atomically(csv, trace);
      if (!csv_path.empty()) fmt::print("trace: {}\n", csv.string());
      if (!png_path.empty()) {
        try {
          write_plot(csv, png_path, robot_name, column_names);
        } catch (...) {
          if (temporary_csv) std::filesystem::remove(csv);
          throw;
        }
        if (temporary_csv) std::filesystem::remove(csv);
        fmt::print("plot: {}\n", png_path);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    // Errors quote the robot name given and file contents: escaped and bounded.
    fmt::print(stderr, "velmora-sim: {}\n", velmora_qvx::base::log_text(e.what()));
    return 1;
  }
}
