// The nohla walking policy: one engine behind the QV1 walker (23 joints, 321-value observation,
// base-state encoder) and its QV2 copy (21 joints, 295 values, no encoder).
//
// Each call of run() is one of:
//   - a warm-up tick (STAGE_WARM_UP): both networks run once on their zero inputs and the
//     default pose is returned; once `warmup_period` s of wall-clock time have passed since the
//     first warm-up tick, the buffers are zeroed again and the policy moves to STAGE_RUN;
//   - a policy tick (the 1st, (d+1)-th, (2d+1)-th ... call after the warm-up, d = `decimation`,
//     so the policy runs at about 100 Hz whatever the control rate): the velocity command goes
//     through a dead band and a clip, the joint rates through a low-pass filter, the encoder
//     (QV1) replaces the base velocity and height by its estimate over the last 50 policy ticks,
//     the observation is assembled, the actor runs, and the targets are 0.5 x action + default;
//   - a hold tick: the targets of the last policy tick again, with no tensor work.
//
// Every quantity is kept as single-precision floats in the policy's own buffers, with the
// rounding points of the tensor arithmetic the networks were trained against (ratios formed in
// double and rounded once, thresholds compared in float); libtorch is used only to load and run
// the networks. The observation layout is the contract with the actor file:
//
//   offset        length  content                                     scale
//   0             3       base linear velocity x, y, z                2.0
//   3             3       base angular rate roll, pitch, yaw          0.25
//   6             3       gravity direction in the base frame         1.0
//   9             3       command forward, lateral, yaw rate          2.0, 2.0, 0.25
//   12            n       joint angle minus default angle             1.0
//   12+n          n       filtered joint rate                         0.05
//   12+2n         n       previous action (clipped network output)    -
//   12+3n         2       sin(2 pi phase), both gait channels         -
//   14+3n         2       cos(2 pi phase)                             -
//   16+3n         2       stance ratio                                -
//   18+3n         1       base height - 0.85, clipped to [-1, 1]      5.0
//   19+3n         2       averaged base velocity x, y                 2.0
//   21+3n         1       averaged yaw rate                           0.25
//   22+3n         5n      joint offsets of the five previous ticks    1.0
//   22+8n         5n      filtered joint rates of those ticks         0.05
// (n = 23: 321 values; n = 21: 295.) The encoder window is 50 frames of 3n + 3 values, oldest
// first: joint offsets, joint rates x 0.05, previous action, gravity direction.
//
// Networks are TorchScript files, loaded and checked at construction: the actor maps a (1, obs)
// row to (1, n), the encoder (1, 3600) to (1, 4). By default they are read from the installed
// data directory (share/velmora_qvx/networks/<robot>/nohla/), which the VELMORA_QVX_NETWORKS_DIR
// environment setting or `network_directory` replaces; never from the working directory.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora_core/algorithm_base.hpp"
#include "velmora_qvx/algorithm/walk_policy_support.hpp"

namespace velmora_qvx::algorithm {

struct NohlaWalkSettings {
  double dt = 0.0;  // s between two calls of run: the owner's period; positive and finite
  // Calls of run per policy tick. Absent or 0: the integer part of 0.01 / dt.
  std::optional<double> decimation{};
  double warmup_period = 1.0;  // s of wall-clock time
  // Absolute paths of the network files; absent: the default files of the network directory.
  std::optional<std::filesystem::path> actor_model_file_path{};
  std::optional<std::filesystem::path> encoder_model_file_path{};
  // Absolute directory that replaces the installed network directory (it holds
  // <robot>/nohla/actor.pt and encoder.pt).
  std::optional<std::filesystem::path> network_directory{};
  // Wall clock in seconds (only differences are used); empty: the monotonic clock.
  std::function<double()> clock{};
};

// The constants of one walker variant.
struct NohlaWalkerTable {
  int joints;             // controlled joints
  int actor_obs;          // observation length
  bool encoder;           // whether the variant has the base-state encoder
  const char* robot_dir;  // "qv1" or "qv2": its networks' folder
  std::span<const int> robot_joints;
  std::span<const double> default_pose;
  std::span<const double> kp;
  std::span<const double> kd;
  std::span<const double> whole_body_pose;
};

class NohlaRLWalker : public velmora_core::AlgorithmBase, public velmora_core::WalkControlModel {
 public:
  ~NohlaRLWalker() override;

  // Called every tick: one call of the policy's stage machine (see above). FAIL, with a logged
  // reason and no target, when a measurement has the wrong length or a network pass fails;
  // it never throws.
  velmora_core::FunctionResult run(const velmora_core::WalkMeasurement& measurement,
                                   velmora_core::WalkCommand& command) override;

  // The network files a walker of `table` built with `settings` loads: the actor, then the
  // encoder when the variant has one. ControlModelConfigError (logged) for a relative path.
  static std::vector<std::filesystem::path> network_files(const NohlaWalkerTable& table,
                                                          const NohlaWalkSettings& settings);

  static constexpr int kHistoryLength = 5;
  static constexpr int kEncoderFrames = 50;
  static constexpr int kEncoderOut = 4;

  //---- rate, decimation, warm-up ----
  double control_frequency = 100.0;
  double dt = 0.0;
  int decimation = 1;
  long long decimation_count = 0;
  double warmup_period = 1.0;
  std::optional<double> warmup_start_time;
  std::filesystem::path actor_model_file_path;
  std::filesystem::path encoder_model_file_path;  // empty for a variant without encoder
  int num_actor_obs = 0;
  int num_actor_act = 0;
  velmora_core::FlagState flag_buffer_inited = velmora_core::FlagState::CLEAR;
  velmora_core::FlagState flag_use_encoder = velmora_core::FlagState::CLEAR;

  //---- scales ----
  float nn_obs_scale_lin_vel = 2.0f;
  float nn_obs_scale_ang_vel = 0.25f;
  std::array<float, 3> nn_obs_scale_command{2.0f, 2.0f, 0.25f};
  float nn_obs_scale_gravity = 1.0f;
  float nn_obs_scale_dof_pos = 1.0f;
  float nn_obs_scale_dof_vel = 0.05f;
  float nn_obs_scale_height = 5.0f;
  float nn_act_scale_action = 0.5f;

  //---- command: forward m/s, lateral m/s, yaw rad/s, as the last policy tick clipped it ----
  std::array<float, 3> commands{};
  std::array<float, 2> command_linear_velocity_x_range{-0.5f, 0.5f};
  std::array<float, 2> command_linear_velocity_y_range{-0.5f, 0.5f};
  std::array<float, 2> command_angular_velocity_yaw_range{-0.5f, 0.5f};

  //---- joints (controlled order) ----
  std::vector<float> joint_default_position_tensor;
  std::vector<float> measured_joint_position;
  std::vector<float> measured_joint_position_offset;
  std::vector<float> measured_joint_velocity;  // low-pass filtered
  // Input weight of the joint-rate filter (cut-off 50 Hz, damping 0.707, the policy period).
  double filter_for_dof_vel_gamma = 0.0;

  //---- gait clock ----
  double gait_clock_time = 0.0;  // s, advanced every policy tick, never wrapped
  double gait_clock_dt = 0.0;    // the policy period, dt x decimation
  double gait_clock_period = 0.7;
  std::array<float, 2> gait_phase{};
  std::array<float, 2> gait_phase_ratio_stand{0.0f, 0.0f};
  std::array<float, 2> gait_phase_ratio_walk{0.35f, 0.35f};
  // The stance ratio the observation shows: points at the walk ratio (owners may point it at
  // another pair of this policy).
  const std::array<float, 2>* gait_phase_ratio = &gait_phase_ratio_walk;
  std::array<float, 2> gait_phase_theta{0.35f, 0.85f};

  //---- base ----
  double base_height_target = 0.85;
  std::array<float, 3> gravity_vector{0.0f, 0.0f, -1.0f};
  std::array<float, 3> base_linear_velocity_avg{};
  std::array<float, 3> base_angular_velocity_avg{};
  std::array<float, 3> base_linear_velocity_avg_factor{};
  std::array<float, 3> base_angular_velocity_avg_factor{};
  std::array<float, 3> base_xyz_vel_to_self{};
  std::array<float, 3> base_rpy_vel_to_self{};
  std::array<float, 3> base_xyz_to_world{};
  std::array<float, 4> base_quat_to_world{};
  std::array<float, 3> base_project_gravity{};

  //---- actor ----
  std::vector<float> nn_actor_input;  // the observation of the last policy tick
  std::vector<float>
      nn_actor_input_history_measured_joint_position_offset;  // 5 ticks, oldest first
  std::vector<float> nn_actor_input_history_measured_joint_velocity;
  std::vector<float> nn_actor_output_raw;  // the network's result
  std::vector<float> nn_actor_output;      // clipped to [-100, 100]: the next previous action
  float nn_actor_output_clip = 100.0f;
  std::vector<float> target_joint_position_offset;
  std::vector<float> target_joint_position;

  //---- encoder (empty for a variant without it) ----
  std::vector<float> nn_encoder_input;  // 50 frames, oldest first
  std::array<float, kEncoderOut> nn_encoder_output{};

 protected:
  // Validates the settings and loads the networks: ControlModelConfigError or
  // NetworkLoadError, after logging, when that fails.
  NohlaRLWalker(const NohlaWalkerTable& table, const NohlaWalkSettings& settings);

 private:
  struct Networks;

  void init_actor();
  void init_encoder();
  void init_buffer(std::span<const double> init_output);
  void update_buffer(const velmora_core::WalkMeasurement& m);
  bool encoder_run(std::array<float, 3>& base_position, std::array<float, 3>& base_velocity);
  bool actor_run();
  bool warm_up();
  void emit(velmora_core::WalkCommand& command) const;

  int joints_;
  bool has_encoder_ = false;
  std::function<double()> clock_;
  std::unique_ptr<Networks> networks_;
};

}  // namespace velmora_qvx::algorithm
