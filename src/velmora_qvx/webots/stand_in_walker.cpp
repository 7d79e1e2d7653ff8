/*
 * Runs a TorchScript policy as a walking controller and supplies the per-robot constants it needs.
 * A table function fixes pose, gains, command ranges and drive mode; the constructor copies these
 * into the algorithm's fields and proves the network's shape with one trial pass. After that, run
 * turns measurements into an observation row, and the network's actions into joint targets that
 * persist between network runs. The factory picks a table from the robot and field names and
 * creates a zero network file when none exists. Pose length sets the size of the observation, the
 * network output and the joint vectors, so these must change together.
 */
#include "velmora_qvx/webots/stand_in_walker.hpp"

#include <algorithm>
#include <numbers>
#include <stdexcept>
#include <string_view>

#include <ATen/ops/zeros.h>
#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <torch/csrc/jit/serialization/import.h>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/algorithm/stand_in_networks.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/webots/qv1/nowhla_actuator_networks.hpp"

namespace velmora_qvx::webots {

using velmora_core::FlagState;
using velmora_core::FunctionResult;

namespace {

// An action of 1.0 moves a joint's target 0.25 away from its default position.
constexpr double kActionScale = 0.25;

double deg(double d) { return d * std::numbers::pi / 180.0; }

// The second copy is inserted from the initializer list, not from v, because inserting a vector's
// own range into itself is not allowed. Five values per leg give ten joints, in the same order and
// with the same signs on both sides.
std::vector<double> both_legs(std::initializer_list<double> leg) {
  std::vector<double> v(leg);
  v.insert(v.end(), leg.begin(), leg.end());
  return v;
}

std::vector<double> scaled(const std::vector<double>& v, double factor) {
  std::vector<double> out(v);
  for (double& x : out) x *= factor;
  return out;
}

// The 13 is command 3, quaternion 4, linear velocity 3 and body rates 3. Ten joints give 33
// values, twenty give 53. The columns filled in run must add up to this.
int observation_width(int joints) { return 13 + 2 * joints; }

}  // namespace

//---- tables ------------------------------------------------------------------------------------

StandInWalkerTable simple_airtime_walker_table() {
  // Each gain is a torque divided by the position error at which it is reached, here 45 degrees.
  // The first is 60 / 0.7854 = 76.4, and its damping is a quarter of that, 19.1.
  const double q = 0.25 * std::numbers::pi;
  auto kp = both_legs({60 / q, 45 / q, 130 / q, 130 / q, 16 / q});
  return {"AlgorithmQV1SimpleRLAirtimeControlModel",
          both_legs({0.0, 0.0, -0.2618, 0.5236, -0.2618}),
          {0.5, 0.5, 0.5},
          kp,
          scaled(kp, 2.5 / 10.0),
          StandInDrive::PD_TORQUE,
          false};
}

namespace {
StandInWalkerTable simple_cpg(const char* name, double kd_factor) {
  const double r15 = deg(15), r30 = deg(30);
  auto kp = both_legs({60 / r15, 45 / r15, 130 / r30, 130 / r30, 18 / r30});
  return {name,
          both_legs({0.0, 0.0, -0.2618, 0.5236, -0.2618}),
          {0.75, 0.5, 1.0},
          kp,
          scaled(kp, kd_factor / 10.0),
          StandInDrive::PD_TORQUE,
          false};
}

// Twenty joints: two legs of six, then eight more whose 0.2 entries change sign between the halves
// while the -0.3 entries do not. The gains stay empty, so the constructor copies empty vectors
// into the gain fields. With the encoder the network must return 24 values.
StandInWalkerTable nowhla(const char* name) {
  return {name,
          {0.0, 0.0, -0.2618, 0.5236, -0.2618, 0.0,  0.0, 0.0, -0.2618, 0.5236, -0.2618, 0.0,  //
           0.0, 0.2, 0.0,     -0.3,   0.0,     -0.2, 0.0, -0.3},
          {0.5, 0.5, 0.5},
          {},
          {},
          StandInDrive::PD_POSITION,
          true};
}
}  // namespace

StandInWalkerTable simple_cpg_stack_walker_table() {
  return simple_cpg("AlgorithmQV1SimpleRLCPGStackControlModel", 0.5);
}
// Differs from the plain CPG stack only in damping, which is five times as high: 57.3 instead of
// 11.5 on the first joint.
StandInWalkerTable simple_cpg_stack_dic_walker_table() {
  return simple_cpg("AlgorithmQV1SimpleRLCPGStackDICControlModel", 2.5);
}

StandInWalkerTable lower_limb_cpg_stack_walker_table() {
  const double r15 = deg(15), r30 = deg(30);
  auto kp = both_legs({60 / r15, 45 / r15, 130 / r30, 130 / r30, 18 / r30, 9 / r30});
  // The default pose in single precision, as the walker returns it.
  std::vector<double> pose;
  // The detour through float keeps the rounding: -15 degrees becomes the float nearest -0.261799,
  // not the -0.2618 written in the other tables.
  for (double d : both_legs({0.0, 0.0, -15.0, 30.0, -15.0, 0.0})) {
    pose.push_back(static_cast<double>(static_cast<float>(deg(d))));
  }
  return {"AlgorithmQV1LowerLimbRLCPGStackControlModel",
          pose,
          {0.75, 0.5, 1.0},
          kp,
          scaled(kp, 0.5 / 10.0),
          StandInDrive::PD_TORQUE,
          false};
}

StandInWalkerTable nowhla_walk_encoder_walker_table() {
  return nowhla("AlgorithmQV1NowhlaRLWalkEncoderControlModel");
}
StandInWalkerTable nowhla_stair_encoder_walker_table() {
  return nowhla("AlgorithmQV1NowhlaRLStairEncoderControlModel");
}

//---- the walker ----------------------------------------------------------------------------------

struct StandInWalker::Network {
  torch::jit::Module module;
  at::Tensor observation;
};

// The table is moved into table_ first, so the body must read table_ and not the emptied
// parameter.
StandInWalker::StandInWalker(StandInWalkerTable table, int decimation_calls,
                             const std::filesystem::path& network)
    : decimation(decimation_calls), table_(std::move(table)) {
  const int n = static_cast<int>(table_.default_pose.size());
  // run takes a remainder by decimation, so zero would divide by zero.
  if (decimation < 1) {
    throw std::invalid_argument(
        fmt::format("{}: decimation must be at least 1, got {}", table_.name, decimation));
  }
  num_of_joints = n;
  joint_default_position = table_.default_pose;
  num_of_joints_controlled = n;
  index_of_joints_controlled.resize(static_cast<std::size_t>(n));
  // The identity map: every joint of the pose is controlled, in table order.
  for (int i = 0; i < n; ++i) index_of_joints_controlled[static_cast<std::size_t>(i)] = i;
  if (table_.drive == StandInDrive::PD_TORQUE) {
    set_pd_torque_drive_flags(static_cast<std::size_t>(n));
  } else {
    set_position_drive_flags(static_cast<std::size_t>(n));
    // These two assignments must follow set_position_drive_flags, since they replace the position
    // flags with PD-position ones.
    flag_joint_position_control.assign(static_cast<std::size_t>(n), FlagState::CLEAR);
    flag_joint_pd_position_control.assign(static_cast<std::size_t>(n), FlagState::SET);
  }
  pd_control_kp_real_robot = table_.kp;
  pd_control_kd_real_robot = table_.kd;
  // The first call of run skips the network and returns these targets, so they must hold the pose
  // from the start.
  targets_ = table_.default_pose;
  inputs_.joint_measured_position.assign(static_cast<std::size_t>(n), 0.0f);
  inputs_.joint_measured_velocity.assign(static_cast<std::size_t>(n), 0.0f);

  network_ = std::make_unique<Network>();
  const int width = observation_width(n);
  const int out = n + (table_.encoder ? 4 : 0);
  // Load errors, failures in the trial pass and the shape error below all end in the one handler,
  // which adds the walker's name and the file.
  try {
    network_->module = torch::jit::load(network.string());
    network_->module.eval();
    network_->observation = at::zeros({1, width}, at::kFloat);
    c10::InferenceMode guard;
    // A trial pass on zeros makes a network of the wrong input width fail here instead of in the
    // control loop.
    const auto result = network_->module.forward({network_->observation}).toTensor();
    // run reads the output through a raw pointer up to index n + 3 with an encoder, and relies on
    // this check for its bounds.
    if (result.dim() != 2 || result.size(0) != 1 || result.size(1) != out) {
      throw std::runtime_error(fmt::format("it maps (1, {}) to {}, not (1, {})", width,
                                           fmt::join(result.sizes(), " x "), out));
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{}: network {}: {}", table_.name, network.string(),
                                         velmora_qvx::base::log_text(e.what())));
  }
}

// Defined here because unique_ptr needs the complete Network type to delete it, and the header
// only declares it.
StandInWalker::~StandInWalker() = default;

FunctionResult StandInWalker::run(const BridgeWalkInput& input, BridgeWalkOutput& output) {
  const auto n = table_.default_pose.size();
  const auto& m = input.measurement;
  // A wrong size returns before anything changes: the call is not counted, and the output and the
  // stored inputs keep their values.
  if (m.joint_measured_position_urdf.size() != n || m.joint_measured_velocity_urdf.size() != n) {
    velmora_core::Logger::instance().print_error(
        fmt::format("{}: expected {} joint positions and velocities", table_.name, n));
    return FunctionResult::FAIL;
  }
  // The inputs as the policy keeps them.
  for (std::size_t i = 0; i < n; ++i) {
    // Stored on every accepted call, including those that skip the network, so last_inputs follows
    // the newest measurement.
    inputs_.joint_measured_position[i] = static_cast<float>(m.joint_measured_position_urdf[i]);
    inputs_.joint_measured_velocity[i] = static_cast<float>(m.joint_measured_velocity_urdf[i]);
  }
  for (std::size_t k = 0; k < 3; ++k) {
    inputs_.base_xyz_vel_to_self[k] = static_cast<float>(m.base_measured_xyz_vel_to_self[k]);
    inputs_.base_rpy_vel_to_self[k] = static_cast<float>(m.base_measured_rpy_vel_to_self[k]);
    inputs_.base_xyz_to_world[k] = static_cast<float>(m.base_measured_xyz_to_world[k]);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    inputs_.base_quat_to_world[k] = static_cast<float>(m.base_measured_quat_to_world[k]);
  }
  ran_ = true;

  const long long call = call_count++;
  // With a decimation of 4, call 0 warms up and the network runs on calls 1, 5, 9 and so on. With
  // 1 it runs on every call after the first.
  if (call > 0 && (call - 1) % decimation == 0) {
    // Writes go straight into the tensor allocated by the constructor. c is the running column, so
    // the order of these loops is the network's input layout.
    auto obs = network_->observation.accessor<float, 2>();
    int c = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      const double max = table_.command_maximum[k];
      // With a maximum of 0.5, a command of 0.8 enters the network as 0.5 and -0.8 as -0.5.
      obs[0][c++] = static_cast<float>(std::clamp(m.commands[k], -max, max));
    }
    for (double v : m.base_measured_quat_to_world) obs[0][c++] = static_cast<float>(v);
    for (double v : m.base_measured_xyz_vel_to_self) obs[0][c++] = static_cast<float>(v);
    for (double v : m.base_measured_rpy_vel_to_self) obs[0][c++] = static_cast<float>(v);
    for (std::size_t i = 0; i < n; ++i) {
      // The difference is taken in double and rounded once, rather than built from the floats
      // already stored in inputs_.
      obs[0][c++] = static_cast<float>(m.joint_measured_position_urdf[i] - table_.default_pose[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      obs[0][c++] = static_cast<float>(m.joint_measured_velocity_urdf[i]);
    }
    try {
      c10::InferenceMode guard;
      // contiguous lays the row out without gaps for pointer access, and result must outlive a,
      // which points into it.
      const auto result = network_->module.forward({network_->observation}).toTensor().contiguous();
      const float* a = result.data_ptr<float>();
      for (std::size_t i = 0; i < n; ++i) {
        // For a default of 0.5236, an action of 0.4 gives 0.5236 + 0.1 = 0.6236.
        targets_[i] = table_.default_pose[i] + kActionScale * static_cast<double>(a[i]);
      }
      if (table_.encoder) {
        for (std::size_t k = 0; k < 4; ++k) encoder_[k] = static_cast<double>(a[n + k]);
      }
    } catch (const std::exception& e) {
      velmora_core::Logger::instance().print_error(fmt::format(
          "{}: network run failed: {}", table_.name, velmora_qvx::base::log_text(e.what())));
      // Returns without writing the output. The exceptions come before the loop above, so targets_
      // still holds the previous targets.
      return FunctionResult::FAIL;
    }
  }
  output.joint_targets.assign(targets_.begin(), targets_.end());
  // Both fields get the same four values, which are zeros until the first network run.
  if (table_.encoder) {
    output.encoder_output = encoder_;
    output.encoder_output_raw = encoder_;
  }
  return FunctionResult::SUCCESS;
}

// Slicing the input gives the right output width for any batch size. It always fits, as joints + 4
// is below 13 + 2 * joints.
void StandInWalker::save_zero_network(const std::filesystem::path& file, int joints, bool encoder) {
  algorithm::save_script_network(
      file, fmt::format("    return x[:, 0:{}] * 0.0\n", joints + (encoder ? 4 : 0)));
}

WalkerFactory stand_in_walker_factory(const std::filesystem::path& network_folder) {
  // The folder is captured by value, since the factory may be called after the caller's path is
  // gone.
  return [network_folder](const WalkerRequest& request) -> std::unique_ptr<BridgeWalkingModel> {
    const std::string_view field = request.bridge_table->walkers[request.slot].field;
    const std::string robot = request.bridge_table->robot_name;
    StandInWalkerTable table;
    if (robot == "QV1Simple" && field == "rl_airtime_algorithm_model") {
      table = simple_airtime_walker_table();
    } else if (robot == "QV1Simple" && field == "rl_cpg_stack_algorithm_model") {
      table = simple_cpg_stack_walker_table();
    } else if (robot == "QV1Simple" && field == "rl_cpg_stack_dic_algorithm_model") {
      table = simple_cpg_stack_dic_walker_table();
    } else if (robot == "QV1LowerLimb") {
      table = lower_limb_cpg_stack_walker_table();
    } else if (field == "rl_walk_encoder_algorithm_model") {
      table = nowhla_walk_encoder_walker_table();
    } else if (field == "rl_stair_encoder_algorithm_model") {
      table = nowhla_stair_encoder_walker_table();
    } else {
      throw std::invalid_argument(fmt::format("no stand-in walker for {} of {}", field, robot));
    }
    const int n = static_cast<int>(table.default_pose.size());
    // The name holds only the sizes, so the three ten-joint walkers share stand_in_10_0.pt. A file
    // already there is used as it is, and the constructor checks its shape.
    const auto file = network_folder / fmt::format("stand_in_{}_{}.pt", n, table.encoder ? 4 : 0);
    if (!std::filesystem::exists(file)) StandInWalker::save_zero_network(file, n, table.encoder);
    return std::make_unique<StandInWalker>(std::move(table), request.decimation, file);
  };
}

void write_stand_in_networks(const std::filesystem::path& folder) {
  using algorithm::save_script_network;
  algorithm::write_stand_in_walking_networks(folder);
  // History rows: errors in columns 0-2, velocities in 3-5, newest last.
  save_script_network(folder / "actuators" / qv1::kGroupActuatorNetworkFiles[0],
                      "    return 251.625 * x[:, 2] - 14.72 * x[:, 5]\n");
  // Starts at 1 so that the group 0 network written above is not overwritten.
  for (int g = 1; g < 4; ++g) {
    save_script_network(folder / "actuators" / qv1::kGroupActuatorNetworkFiles[g],
                        "    return x[:, 0] * 0.0\n");
  }
  save_script_network(folder / "actuators" / qv1::kSingleActuatorNetworkFile,
                      "    return x[:, 0] * 0.0\n");
}

}  // namespace velmora_qvx::webots
