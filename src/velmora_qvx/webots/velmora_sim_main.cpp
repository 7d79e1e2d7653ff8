// velmora-sim: runs a robot in its MuJoCo world headless for a given simulated time, and can
// write a CSV trace and a PNG plot (gnuplot) of the base height, the base's tilt and the joint
// positions over time. The controller is either
//   - a do-nothing controller whose position servos hold the default pose (`velmora-sim ROBOT`), or
//   - a simulation bridge (`velmora-sim --bridge WebotsQV1 ...`), whose tasks are assigned from a
//     script on the command line (`--at 5:IDLE`, sticks with `--stick 2:0,-0.5,0`) through the
//     same gamepad path as a pad's buttons, or from the gamepad itself (`--gamepad`).
// What the run could not carry out is refused before it starts: a task the bridge has not
// (`--list-tasks BRIDGE` names its tasks), an event after the run's last step, an output path
// that cannot be written.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include <linux/input.h>

#include "velmora_core/peripheral_joystick.hpp"
#include "velmora_core/program_options.hpp"
#include "velmora_core/webots/hold_pose_robot.hpp"
#include "velmora_core/webots/mujoco_backend.hpp"
#include "velmora_core/webots/record_table.hpp"
#include "velmora_core/webots/sim_world.hpp"
#include "velmora_qvx/algorithm/staged_stand_controller.hpp"
#include "velmora_qvx/algorithm/stand_in_networks.hpp"
#include "velmora_qvx/base/gnuplot_png.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/webots/bridge_tables.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_lower_limb.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_nohla.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_nowhla.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_simple.hpp"
#include "velmora_qvx/webots/qv2/zd_webots_qv2.hpp"
#include "velmora_qvx/webots/qvmini1/zd_webots_qvmini1.hpp"
#include "velmora_qvx/webots/qvtiny1/zd_webots_qvtiny1.hpp"
#include "velmora_qvx/webots/stand_in_walker.hpp"

namespace {

using namespace velmora_core::webots;

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_signal(int) { g_stop = 1; }

using velmora_qvx::base::gnuplot_string;
using velmora_qvx::base::log_text;

bool plain_path(const std::filesystem::path& path) {
  for (unsigned char c : path.string()) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Why files cannot be made in `folder` (empty when they can, as far as can be told now). With
// `may_create`, a folder that does not exist yet is judged by its nearest existing parent.
std::string unwritable_folder(const std::filesystem::path& folder, bool may_create) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path existing = folder.empty() ? fs::path(".") : folder;
  while (may_create && !fs::exists(existing, ec)) {
    fs::path up = existing.parent_path();
    if (up.empty()) up = ".";
    if (up == existing) break;  // "." or the root
    existing = std::move(up);
  }
  if (!fs::exists(existing, ec)) return fmt::format("no folder {}", log_text(existing.string()));
  if (!fs::is_directory(existing, ec)) {
    return fmt::format("{} is not a folder", log_text(existing.string()));
  }
  if (::access(existing.c_str(), W_OK | X_OK) != 0) {
    return fmt::format("cannot write in {}: {}", log_text(existing.string()), std::strerror(errno));
  }
  return {};
}

// The check of an output option's value: a file whose folder exists and can be written, or a
// folder that exists or can be made.
velmora_core::ValueCheck output_path(bool folder) {
  return velmora_core::ValueCheck([folder](const std::string& text) -> std::string {
    const std::filesystem::path path = text;
    if (text.empty()) return "an empty path";
    if (!plain_path(path)) return "paths may not hold control characters";
    if (folder) return unwritable_folder(path, true);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      return fmt::format("{} is a folder", log_text(text));
    }
    return unwritable_folder(path.parent_path(), false);
  });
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
    if (taken[static_cast<std::size_t>(*motor)]) continue;
    taken[static_cast<std::size_t>(*motor)] = true;
    columns.push_back(*motor);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!taken[i]) columns.push_back(static_cast<int>(i));
  }
  return columns;
}

// Joint groups of the plot, by joint name; each gets a panel of its own.
enum class JointGroup { LEGS, WAIST_AND_HEAD, ARMS };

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
    out += fmt::format("{}{} using 1:{} with lines lw 1.5 lc rgb '{}' dt {} title {}",
                       i ? ", \\\n     " : "", csv, column, kPalette[i % kColours],
                       1 + i / kColours, gnuplot_string(title));
  }
  return out + "\n";
}

// Plots the base height and tilt, then the joints, one panel per joint group, into `png`. The
// CSV holds time, base height, tilt, then the joints of `joint_names` in that order.
void write_plot(const std::filesystem::path& csv, const std::filesystem::path& png,
                const std::string& title, const std::vector<std::string>& joint_names) {
  const std::pair<JointGroup, const char*> kGroups[] = {
      {JointGroup::LEGS, "legs"},
      {JointGroup::WAIST_AND_HEAD, "waist and head"},
      {JointGroup::ARMS, "arms"}};
  std::vector<std::pair<const char*, std::vector<std::pair<int, std::string>>>> panels;
  for (const auto& [group, name] : kGroups) {
    std::vector<std::pair<int, std::string>> lines;
    for (std::size_t j = 0; j < joint_names.size(); ++j) {
      if (joint_group(joint_names[j]) == group) {
        lines.emplace_back(static_cast<int>(j) + 4, joint_names[j]);
      }
    }
    if (!lines.empty()) panels.emplace_back(name, std::move(lines));
  }
  const std::string data = gnuplot_string(csv);
  std::string text = fmt::format(
      "set terminal pngcairo noenhanced size 1200,{} font ',10'\n"
      "set output {}\n"
      "set datafile separator ','\n"
      "set multiplot layout {},1 title {}\n"
      "set grid\n"
      "set xlabel 'time (s)'\n"
      "set ylabel 'base height (m)'\n"
      "set y2label 'tilt (deg)'\n"
      "set y2tics\n"
      "set ytics nomirror\n"
      "set key outside right top\n"
      "plot {} using 1:2 with lines lw 2 lc rgb 'black' title 'base height', "
      "{} using 1:3 axes x1y2 with lines lw 1.5 lc rgb '#d62728' title 'tilt'\n"
      "unset y2label\n"
      "unset y2tics\n"
      "set ytics mirror\n"
      "set ylabel 'joint position (rad)'\n"
      "set key outside right top font ',8'\n",
      300 * (panels.size() + 1), gnuplot_string(velmora_qvx::base::temporary_png(png)),
      panels.size() + 1, gnuplot_string(title), data, data);
  for (const auto& [name, lines] : panels) {
    text += fmt::format("set title '{}'\n", name);
    text += plot_lines(data, lines);
  }
  text += "unset multiplot\n";
  velmora_qvx::base::render_png(png, text);
}

namespace bridges = velmora_qvx::webots;

// Every bridge the program runs: its name, the robot name of its world and its table (the tasks
// a script may assign).
struct BridgeEntry {
  const char* name;
  const char* world;
  const bridges::BridgeTable& (*table)();
};

constexpr BridgeEntry kBridges[] = {
    {"WebotsQV1", "QV1", bridges::webots_qv1_table},
    {"WebotsQV2", "QV2T1", bridges::webots_qv2_table},
    {"WebotsQVMini1", "QVMini1", bridges::webots_qvmini1_table},
    {"WebotsQVTiny1", "QVTiny1", bridges::webots_qvtiny1_table},
    {"WebotsQV1Simple", "QV1Simple", bridges::webots_qv1_simple_table},
    {"WebotsQV1LowerLimb", "QV1LowerLimb", bridges::webots_qv1_lower_limb_table},
    {"WebotsQV1Nohla", "QV1Nohla", bridges::webots_qv1_nohla_table},
    {"WebotsQV1Nowhla", "QV1Nowhla", bridges::webots_qv1_nowhla_table},
};

std::vector<std::string> bridge_names() {
  std::vector<std::string> names;
  for (const auto& entry : kBridges) names.emplace_back(entry.name);
  return names;
}

const BridgeEntry* find_bridge(const std::string& name) {
  for (const auto& entry : kBridges) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// The task names `--at` takes, in the bridge's task order.
std::vector<std::string> task_names(const BridgeEntry& bridge) {
  std::vector<std::string> names;
  for (const auto& task : bridge.table().tasks) names.emplace_back(task.member);
  return names;
}

std::unique_ptr<bridges::SimBridge> make_bridge(
    const std::string& name, double sim_dt, std::shared_ptr<SimBackend> world,
    const velmora_qvx::algorithm::StandInNetworkFolder* stand_in,
    const std::optional<std::filesystem::path>& networks) {
  namespace qv1 = bridges::qv1;
  if (name == "WebotsQV1") return std::make_unique<qv1::WebotsQV1>(sim_dt, world);
  if (name == "WebotsQV2") return std::make_unique<bridges::qv2::WebotsQV2>(sim_dt, world);
  if (name == "WebotsQVMini1") {
    return std::make_unique<bridges::qvmini1::WebotsQVMini1>(sim_dt, world);
  }
  if (name == "WebotsQVTiny1") {
    return std::make_unique<bridges::qvtiny1::WebotsQVTiny1>(sim_dt, world);
  }
  qv1::NowhlaBridgeOptions options;
  options.network_directory = networks;
  if (stand_in) {
    // The system's walkers on the zero networks; the airtime and nowhla encoder walkers read
    // training checkpoints, which this program does not write: stand-in walkers take their place.
    const auto stand_ins = bridges::stand_in_walker_factory(stand_in->folder());
    options.network_directory = stand_in->folder();
    options.actuators.directory = stand_in->folder() / "actuators";
    const auto system = qv1::cpg_stack_walker_factory(options);
    options.walkers = [stand_ins, system](const bridges::WalkerRequest& request) {
      const std::string field =
          request.bridge_table->walkers[static_cast<std::size_t>(request.slot)].field;
      const bool checkpoint = field == "rl_airtime_algorithm_model" ||
                              field == "rl_walk_encoder_algorithm_model" ||
                              field == "rl_stair_encoder_algorithm_model";
      return checkpoint ? stand_ins(request) : system(request);
    };
  } else if (networks) {
    options.actuators.directory = *networks / "actuators";
  }
  if (name == "WebotsQV1Simple")
    return std::make_unique<qv1::WebotsQV1Simple>(sim_dt, world, options);
  if (name == "WebotsQV1LowerLimb") {
    return std::make_unique<qv1::WebotsQV1LowerLimb>(sim_dt, world, options);
  }
  if (name == "WebotsQV1Nohla") {
    options.walkers = {};  // the system's nohla walker, on the networks of the folder
    return std::make_unique<qv1::WebotsQV1Nohla>(sim_dt, world, options);
  }
  if (name == "WebotsQV1Nowhla")
    return std::make_unique<qv1::WebotsQV1Nowhla>(sim_dt, world, options);
  throw std::invalid_argument("unknown bridge (see --list-bridges)");
}

// One scripted gamepad event: at a time, assign a task or set the sticks.
struct ScriptEvent {
  double time_s = 0.0;
  std::string task;                // empty: a stick event
  std::array<double, 3> sticks{};  // left x, left y, right x (frame signs: -y forward)
  std::string text;                // the option as given, for messages
};

// The whole of `text` as a finite number; nullopt otherwise.
std::optional<double> whole_number(std::string_view text) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// The events of `--at` and `--stick`, in time order. std::invalid_argument naming the item that
// is malformed.
std::vector<ScriptEvent> parse_script(const std::vector<std::string>& at,
                                      const std::vector<std::string>& sticks) {
  std::vector<ScriptEvent> events;
  const auto bad = [](const char* option, const std::string& item, const char* what) {
    return std::invalid_argument(fmt::format("{} {}: {}", option, log_text(item), what));
  };
  const auto split_time = [&](const char* option, const std::string& item, std::string& rest) {
    const auto colon = item.find(':');
    if (colon == std::string::npos) throw bad(option, item, "expected TIME:...");
    rest = item.substr(colon + 1);
    const auto t = whole_number(std::string_view(item).substr(0, colon));
    if (!t || *t < 0.0) throw bad(option, item, "the time is no number of seconds >= 0");
    return *t;
  };
  for (const auto& item : at) {
    ScriptEvent e;
    e.text = "--at " + item;
    e.time_s = split_time("--at", item, e.task);
    if (e.task.empty()) throw bad("--at", item, "no task");
    events.push_back(e);
  }
  for (const auto& item : sticks) {
    ScriptEvent e;
    e.text = "--stick " + item;
    std::string values;
    e.time_s = split_time("--stick", item, values);
    std::size_t start = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      const auto comma = values.find(',', start);
      if ((k < 2) != (comma != std::string::npos)) {
        throw bad("--stick", item, "expected three deflections LX,LY,RX");
      }
      const auto v = whole_number(std::string_view(values).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!v || !(*v >= -1.0 && *v <= 1.0)) {
        throw bad("--stick", item, "a deflection is no number in [-1, 1]");
      }
      e.sticks[k] = *v;
      start = comma + 1;
    }
    events.push_back(e);
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.time_s < b.time_s; });
  return events;
}

// Why the run could not carry the script out (empty when it can): a task the bridge has not, or
// an event after the run's last step, which starts at `last_step_s`.
std::string script_problem(const std::vector<ScriptEvent>& script, const BridgeEntry& bridge,
                           double last_step_s) {
  const auto tasks = task_names(bridge);
  for (const auto& e : script) {
    if (!e.task.empty() && std::find(tasks.begin(), tasks.end(), e.task) == tasks.end()) {
      std::string names;
      for (const auto& name : tasks) names += (names.empty() ? "" : ", ") + name;
      return fmt::format("{}: {} has no task {} (its tasks: {})", log_text(e.text), bridge.name,
                         log_text(e.task), names);
    }
    if (e.time_s > last_step_s + 1e-9) {
      return fmt::format("{}: the run's last step starts at {} s", log_text(e.text), last_step_s);
    }
  }
  return {};
}

void press(velmora_core::PeripheralJoystick& pad, unsigned code) {
  pad.apply_event(EV_KEY, code, 1, 0, 0);
  pad.apply_event(EV_KEY, code, 0, 0, 0);
}

// Feeds one event to the script pad: a task through L1/R1 and Cross (Circle for IDLE), as an
// operator would; sticks as axis values.
void apply(const ScriptEvent& e, bridges::SimBridge& bridge,
           velmora_core::PeripheralJoystick& pad) {
  constexpr int range = 1000;
  if (e.task.empty()) {
    pad.apply_event(EV_ABS, ABS_X, static_cast<int>(std::lround(e.sticks[0] * range)), -range,
                    range);
    pad.apply_event(EV_ABS, ABS_Y, static_cast<int>(std::lround(e.sticks[1] * range)), -range,
                    range);
    pad.apply_event(EV_ABS, ABS_RX, static_cast<int>(std::lround(e.sticks[2] * range)), -range,
                    range);
    return;
  }
  const auto index = bridge.task_index(e.task);
  if (!index) {
    throw std::invalid_argument(fmt::format("{} has no task {}", bridge.bridge_table().enumeration,
                                            velmora_qvx::base::log_text(e.task)));
  }
  for (int k = bridge.task_selected; k < *index; ++k) press(pad, BTN_TR);
  for (int k = bridge.task_selected; k > *index; --k) press(pad, BTN_TL);
  press(pad, BTN_SOUTH);
}

double tilt_deg(const SimBackend& sim) {
  const auto q = sim.inertial_unit_quaternion();
  const double c = std::clamp(1.0 - 2.0 * (q[0] * q[0] + q[1] * q[1]), -1.0, 1.0);
  return std::acos(c) * 180.0 / 3.141592653589793;
}

}  // namespace

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{
      "Runs a robot in the MuJoCo world of the simulator frame: holding its default "
      "pose, or under a simulation bridge."};
  std::string robot_name;
  std::string bridge_name;
  double sim_dt = 1.0;
  double duration = 5.0;
  double sample_s = 0.01;
  std::string csv_path;
  std::string png_path;
  std::string record_dir;
  std::string networks_dir;
  std::vector<std::string> at;
  std::vector<std::string> sticks;
  bool fixed_base = false;
  bool list = false;
  bool list_bridges = false;
  std::string list_tasks;
  bool gamepad = false;
  bool stand_in_networks = false;
  app.add_flag("--list", list, "print the robot names that have a world and exit");
  app.add_flag("--list-bridges", list_bridges, "print the bridge names and exit");
  app.add_option("--list-tasks", list_tasks,
                 "print the tasks of this bridge (the names --at takes) and exit")
      ->check(velmora_core::is_member(bridge_names()));
  app.add_option("robot", robot_name,
                 "robot name (QV1, QV1T2, QV2, QVMini1, QVTiny1, QV1LowerLimb, ...)");
  app.add_option("--bridge", bridge_name, "run this simulation bridge (see --list-bridges)");
  app.add_option("--at", at,
                 "TIME:TASK: assign a bridge task (see --list-tasks) at a simulated time (s) "
                 "before the run ends");
  app.add_option("--stick", sticks,
                 "TIME:LX,LY,RX: stick deflections from a simulated time on (-1..1; LY -1 is "
                 "full forward)");
  app.add_flag("--gamepad", gamepad, "take tasks and sticks from the gamepad instead of a script");
  app.add_flag("--stand-in-networks", stand_in_networks,
               "run the walking bridges on networks made here: zero actors (the walkers command "
               "their default poses and do not balance; stand-in walkers for the walkers that read "
               "training checkpoints) "
               "and actuator networks that apply the PD law");
  app.add_option("--networks", networks_dir,
                 "folder of the trained networks (<robot>/nohla/, actuators/)");
  app.add_option("--record", record_dir,
                 "write the bridge's record tables into this folder at the end (made when the "
                 "bridge recorded something)")
      ->check(output_path(true));
  app.add_option("--sim-dt", sim_dt, "simulator step in ms")
      ->check(velmora_core::range(1.0, 1000.0));
  app.add_option("--duration", duration, "simulated time in s")
      ->check(velmora_core::range(0.001, 3600.0));
  app.add_option("--sample", sample_s, "trace sampling period in s")
      ->check(velmora_core::range(0.001, 60.0));
  app.add_option("--csv", csv_path,
                 "write the trace (time, base height, tilt, joint positions) here")
      ->check(output_path(false));
  app.add_option("--png", png_path, "plot base height, tilt and joint positions into this PNG")
      ->check(output_path(false));
  app.add_flag("--fixed-base", fixed_base,
               "weld the base in the air instead of standing on the floor");
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  // A wrong argument found after parsing: one line, status 2, before anything runs.
  const auto refuse = [](const std::string& reason) {
    fmt::print(stderr, "velmora-sim: error: {}\n", reason);
    return 2;
  };

  try {
    if (list) {
      for (const auto& name : sim_world_robot_names()) fmt::print("{}\n", name);
      return 0;
    }
    if (list_bridges) {
      for (const auto& name : bridge_names()) fmt::print("{}\n", name);
      return 0;
    }
    if (!list_tasks.empty()) {
      for (const auto& name : task_names(*find_bridge(list_tasks))) fmt::print("{}\n", name);
      return 0;
    }
    const bool bridge_mode = !bridge_name.empty();
    const BridgeEntry* entry = bridge_mode ? find_bridge(bridge_name) : nullptr;
    if (bridge_mode && entry == nullptr) {
      return refuse(fmt::format("unknown bridge '{}' (see --list-bridges)", log_text(bridge_name)));
    }
    if (!bridge_mode && robot_name.empty()) {
      return refuse("a robot name or a bridge is needed (see --list, --list-bridges)");
    }
    if (bridge_mode && !robot_name.empty()) {
      return refuse("give a robot name or a bridge, not both");
    }
    if (!networks_dir.empty() && !plain_path(networks_dir)) {
      return refuse("paths may not hold control characters");
    }
    std::vector<ScriptEvent> script;
    try {
      script = parse_script(at, sticks);
    } catch (const std::invalid_argument& e) {
      return refuse(e.what());
    }
    if (!bridge_mode && (!script.empty() || !record_dir.empty())) {
      return refuse("--at, --stick and --record need a bridge");
    }
    if (gamepad && !script.empty()) {
      return refuse("--at and --stick script the gamepad: give them or --gamepad, not both");
    }
    if (entry != nullptr) {
      const auto steps = std::llround(duration * 1000.0 / sim_dt);
      if (const auto problem = script_problem(script, *entry, (steps - 1) * sim_dt / 1000.0);
          !problem.empty()) {
        return refuse(problem);
      }
    }
    const std::string world_name = bridge_mode ? entry->world : robot_name;
    const SimWorld world = load_sim_world(world_name);
    MujocoOptions options;
    options.fixed_base = fixed_base;
    auto backend = make_mujoco_backend(world, options);

    // Zero walkers (they hold the default pose) and actuator networks that apply the hip rolls'
    // PD law, in a folder that lives as long as the run.
    std::unique_ptr<velmora_qvx::algorithm::StandInNetworkFolder> stand_in;
    if (stand_in_networks) {
      stand_in = std::make_unique<velmora_qvx::algorithm::StandInNetworkFolder>(
          bridges::write_stand_in_networks);
    }
    std::optional<std::filesystem::path> networks;
    if (!networks_dir.empty()) networks = std::filesystem::absolute(networks_dir);
    std::unique_ptr<WebotsRobot> robot;
    bridges::SimBridge* bridge = nullptr;
    if (bridge_mode) {
      auto made = make_bridge(bridge_name, sim_dt, backend, stand_in.get(), networks);
      bridge = made.get();
      robot = std::move(made);
    } else {
      robot = std::make_unique<HoldPoseRobot>(sim_dt, backend);
    }
    velmora_core::PeripheralJoystick script_pad;
    if (bridge_mode) {
      if (gamepad) {
        robot->joystick.attach(&velmora_core::peripheral_joystick());
        velmora_core::peripheral_joystick().start();
      } else {
        robot->joystick.attach(&script_pad);
      }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    const auto total_steps =
        static_cast<std::int64_t>(std::llround(duration * 1000.0 / robot->sim_dt));
    const std::int64_t every =
        std::max<std::int64_t>(1, std::llround(sample_s * 1000.0 / robot->sim_dt));
    const bool tracing = !csv_path.empty() || !png_path.empty();
    // The trace's joints: a bridge's own, in its joint order; otherwise every motor of the world
    // in the robot's joint order.
    std::vector<int> columns;
    std::vector<std::string> column_names;
    if (bridge) {
      for (const auto& name : robot->joints_name) {
        columns.push_back(*robot->simulator().find_motor(name));
        column_names.push_back(name);
      }
    } else {
      const auto names = robot->simulator().motor_names();
      columns = trace_columns(world, robot->simulator());
      for (const int i : columns) column_names.push_back(names[static_cast<std::size_t>(i)]);
    }
    std::string trace;
    if (tracing) {
      trace = "time,base_height,tilt_deg";
      for (const auto& name : column_names) trace += "," + name;
      trace += '\n';
    }
    double min_height = std::numeric_limits<double>::infinity();
    double max_height = -min_height;
    // The stand hold: from the step the stand model finished its move on.
    std::optional<double> hold_from;
    double hold_to = 0.0;
    double hold_min = std::numeric_limits<double>::infinity(), hold_max = -hold_min;
    double hold_tilt = 0.0, hold_error = 0.0;
    std::size_t next_event = 0;
    const auto wall_start = std::chrono::steady_clock::now();
    if (!robot->start()) return 1;
    SimBackend& sim = robot->simulator();
    for (std::int64_t s = 0; s < total_steps; ++s) {
      while (bridge && next_event < script.size() &&
             script[next_event].time_s <= sim.time_s() + 1e-9) {
        apply(script[next_event++], *bridge, script_pad);
      }
      if (!robot->step()) return 1;
      // The state the step reached (the frame reads the devices at the start of the next step).
      const double height = sim.base_position_world()[2];
      const double tilt = tilt_deg(sim);
      min_height = std::min(min_height, height);
      max_height = std::max(max_height, height);
      if (bridge) {
        const auto& stand = bridge->stand_algorithm_model();
        const bool standing =
            bridge->task_row(bridge->task_assigned).kind == bridges::BridgeTaskKind::STAND;
        if (standing && stand.stage == velmora_core::AlgorithmStage::STAGE_FINISH) {
          if (!hold_from) hold_from = sim.time_s();
          hold_to = sim.time_s();
          hold_min = std::min(hold_min, height);
          hold_max = std::max(hold_max, height);
          hold_tilt = std::max(hold_tilt, tilt);
          double error = 0.0;
          for (int i = 0; i < robot->num_of_joints; ++i) {
            error = std::max(
                error,
                std::abs(robot->joint_position_sensors[static_cast<std::size_t>(i)].getValue() -
                         stand.joint_target_position[static_cast<std::size_t>(i)]));
          }
          hold_error = error;
        }
      }
      if (tracing && (s + 1) % every == 0) {
        trace += fmt::format("{},{},{}", sim.time_s(), height, tilt);
        for (const int i : columns) trace += fmt::format(",{}", sim.position_sensor_value(i));
        trace += '\n';
      }
      if (g_stop) break;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double simulated = sim.time_s();
    const std::string name = bridge_mode ? bridge_name : robot_name;
    fmt::print(
        "{}: {} steps of {} ms, {:.3f} s simulated in {:.3f} s wall ({:.1f} sim-s per wall-s)\n",
        name, robot->steps_done(), robot->sim_dt, simulated, wall,
        wall > 0 ? simulated / wall : 0.0);
    fmt::print("base height: min {:.4f} m, max {:.4f} m\n", min_height, max_height);
    if (hold_from) {
      fmt::print(
          "after the stand move, from {:.3f} s to {:.3f} s: base height {:.4f} .. {:.4f} m, tilt "
          "at most "
          "{:.2f} deg, final joint error at most {:.4f} rad\n",
          *hold_from, hold_to, hold_min, hold_max, hold_tilt, hold_error);
    }
    if (bridge && !record_dir.empty()) {
      const auto files = robot->write_record_tables(record_dir);
      if (files.empty()) {
        fmt::print("record: {} recorded nothing; nothing written to {}\n", bridge_name, record_dir);
      }
      for (const auto& file : files) fmt::print("record: {}\n", file.string());
    }

    if (tracing) {
      std::filesystem::path csv = csv_path;
      const bool temporary_csv = csv_path.empty();
      if (temporary_csv) {
        const std::filesystem::path png = png_path;
        csv = png.parent_path() / fmt::format(".{}.tmp{}.csv", png.filename().string(), ::getpid());
      }
      write_file_atomically(csv, trace);
      if (!csv_path.empty()) fmt::print("trace: {}\n", csv.string());
      if (!png_path.empty()) {
        std::string title = bridge_mode ? bridge_name : robot_name + " holding its default pose";
        for (const auto& item : at) title += " " + item;
        try {
          write_plot(csv, png_path, title, column_names);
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
    // Errors quote the names given and file contents: escaped and bounded.
    fmt::print(stderr, "velmora-sim: {}\n", velmora_qvx::base::log_text(e.what()));
    return 1;
  }
}
