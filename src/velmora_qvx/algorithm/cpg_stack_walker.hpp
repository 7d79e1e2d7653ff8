// The CPG-stack walking policy: one engine behind the six walkers whose gait timing comes from
// the gait generator and whose actor reads the last ten observation frames (the lower-limb
// walker and its three copies, the simple walker and its DIC variant). Everything in which they
// differ is a row of `CpgStackVariant` (cpg_stack_variants.hpp); nothing else is copied.
//
// Each call of run() is one of:
//   - a warm-up tick (STAGE_WARM_UP): the actor is loaded if it is not yet (a failed load is
//     logged, rate-limited, and the tick FAILs; the next warm-up tick tries again), runs once on
//     its current input and the default pose is returned; once `warmup_period` s have passed
//     since the first warm-up tick, the stack and the previous action are zeroed and the policy
//     moves to STAGE_RUN. The start time is kept for the walker's life, so a later warm-up
//     (STAGE_INIT or STAGE_START set by the owner) ends on its first tick;
//   - a policy tick (the 1st, (d+1)-th, ... call after the warm-up, d = `decimation`): the gait
//     generator steps (twice per tick on the lower-limb walkers, once on the simple ones), the
//     command goes through the dead band, the gait pattern follows the command (stand or walk),
//     the previous action is seeded on the first policy tick after STAGE_INIT, the command is
//     clipped to its ranges, one frame is pushed onto the stack, the actor runs, its action is
//     clipped to the joint ranges widened by a margin and the targets are default + action;
//   - a hold tick: the targets of the last policy tick again, nothing read.
//
// Dead band and patterns (planar speed = |(vx, vy)|, compared in single precision): a command
// is a walk command when the planar speed exceeds 0.1 m/s or the yaw rate 0.1 rad/s; a command
// inside the band is zeroed. The simple walkers also count a measured planar base speed above
// 0.2 m/s as walking (for the pattern only). Stand-like commands put the generator into its
// stand pattern at once, or, on the lower-limb walker with a hold time, once they have lasted
// that long (0.8 s, summed in single precision: the 41st policy tick at 0.02 s).
//
// Observation frame (n controlled joints), in the variant's order of the first three pieces:
//   command (x scale_command) | base angular rate (x scale_ang_vel) | gravity in the base frame
//   (x scale_gravity), then joint offsets from the default pose (x scale_dof_pos), joint rates
//   (x scale_dof_vel), previous action, gait x of both feet, gait y of both feet (unscaled).
// Lower-limb: 9 + 3 x 12 + 4 = 49 values; simple: 43. The stack holds 10 frames, oldest first.
//
// Numbers as the networks were trained against: measurements, scales and the stack in single
// precision; the clip bounds, the clipped action and the targets in double precision (the
// action enters the next frame rounded to single). libtorch only loads and runs the actor.
//
// The actor is a TorchScript file taking the stack (1, 10 x frame) to (1, n), read from the
// installed network directory (share/velmora_qvx/networks/<model_dir>/<file>; the environment
// setting VELMORA_QVX_NETWORKS_DIR or `network_directory` replaces it) or from an absolute
// `actor_model_file_path`; never from the working directory.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora_core/algorithm_base.hpp"
#include "velmora_qvx/algorithm/gait_generator.hpp"

namespace velmora_qvx::algorithm {

// Which piece opens the observation frame.
enum class CpgFrameOrder {
  COMMAND_FIRST,           // command, angular rate, gravity
  ANGULAR_VELOCITY_FIRST,  // angular rate, gravity, command
};

// The constants of one walker. Tables are in controlled-joint order.
struct CpgStackVariant {
  const char* class_name;  // for messages
  const char* module;      // the walker module this variant stands for, e.g. "..._cpg_stack_2"
  const char* model_dir;   // network folder under the network directory
  const char* default_model_file;  // actor file name there
  std::span<const int> robot_joints;
  std::span<const double> default_pose;  // rad
  std::span<const double> torque;        // N·m reached at `angle_deg` of error: kp = τ / θ
  std::span<const double> angle_deg;
  double kd_factor;                     // kd = kp / 10 x kd_factor
  std::span<const double> limit_lower;  // rad, before the margin
  std::span<const double> limit_upper;
  std::span<const int> margin_deg;
  CpgFrameOrder frame_order;
  float scale_lin_vel, scale_ang_vel, scale_gravity, scale_dof_pos, scale_dof_vel, scale_action;
  int gait_steps_per_policy_tick;         // 2: one before and one after the dead band; 1: after
  double foot_height_target;              // handed to the gait generator (m)
  std::optional<double> stand_hold_time;  // s a stand-like command must last; none: at once
  bool measured_speed_gate;               // measured planar base speed > 0.2 m/s counts as walk
  const char* ac_profile;                 // "" when the variant has none
};

struct CpgStackWalkSettings {
  double dt = 0.01;  // s between two calls of run: the owner's period; positive and finite
  // Calls of run per policy tick; a fraction is truncated. Absent or 0: (1 / 50) / dt,
  // truncated. Below 1 is refused.
  std::optional<double> decimation{};
  double warmup_period = 1.0;  // s of wall-clock time
  // Absolute path of the actor file; absent: the variant's file in the network directory.
  std::optional<std::filesystem::path> actor_model_file_path{};
  // Absolute directory that replaces the installed network directory.
  std::optional<std::filesystem::path> network_directory{};
  // Wall clock in seconds (only differences are used); empty: the monotonic clock.
  std::function<double()> clock{};
};

class CpgStackWalker : public velmora_core::AlgorithmBase, public velmora_core::WalkControlModel {
 public:
  ~CpgStackWalker() override;

  // Called every tick: one call of the stage machine (see above). FAIL, with a logged reason
  // and the command left as it was, when a measurement has the wrong length, an input of a
  // policy tick is not finite (the tick is not counted), the actor cannot be loaded, or a pass
  // fails or answers a non-finite action; it never throws.
  velmora_core::FunctionResult run(const velmora_core::WalkMeasurement& measurement,
                                   velmora_core::WalkCommand& command) override;

  const CpgStackVariant& variant() const { return *variant_; }
  bool actor_loaded() const;

  //---- rate, decimation, warm-up ----
  double control_frequency = 50.0;
  double dt = 0.0;
  int decimation = 1;
  long long decimation_count = 0;
  double warmup_period = 1.0;
  std::optional<double> warmup_start_time;
  std::filesystem::path actor_model_file_path;  // the file the actor is (to be) loaded from
  std::string ac_profile;
  velmora_core::FlagState flag_buffer_inited = velmora_core::FlagState::CLEAR;

  //---- scales ----
  float nn_obs_scale_lin_vel = 1.0f;
  float nn_obs_scale_ang_vel = 1.0f;
  std::array<float, 3> nn_obs_scale_command{};
  float nn_obs_scale_gravity = 1.0f;
  float nn_obs_scale_dof_pos = 1.0f;
  float nn_obs_scale_dof_vel = 1.0f;
  float nn_act_scale_action = 1.0f;

  //---- sizes ----
  static constexpr int num_envs = 1;
  int num_actor_obs = 0;
  int num_actor_obs_stack = 10;
  int num_actor_act = 0;

  //---- command: forward m/s, lateral m/s, yaw rad/s, as the last policy tick clipped it ----
  std::array<float, 3> commands{};
  std::array<float, 2> command_linear_velocity_x_range{-0.75f, 0.75f};
  std::array<float, 2> command_linear_velocity_y_range{-0.5f, 0.5f};
  std::array<float, 2> command_angular_velocity_yaw_range{-1.0f, 1.0f};

  //---- joints (controlled order) ----
  std::vector<float> joint_default_position_tensor;
  std::vector<float> measured_joint_position;
  std::vector<float> measured_joint_position_offset;
  std::vector<float> measured_joint_velocity;

  //---- base ----
  double base_height_target = 0.875;
  std::array<float, 3> gravity_vector{0.0f, 0.0f, -1.0f};
  std::array<float, 3> base_rpy_vel_to_self{};
  std::array<float, 4> base_quat_to_world{};
  std::array<float, 3> base_project_gravity{};

  //---- gait ----
  double swing_feet_height_target = 0.0;
  GaitGenerator gait_generator;
  // Lower-limb walker only: how long the command has been stand-like (s, single precision),
  // and whether it counted as a stand command on the last policy tick.
  float hold_time_of_flags_of_stand_command = 0.0f;
  double required_time_of_flags_of_stand_command = 0.0;
  bool flags_of_stand_command = false;

  //---- actor ----
  int nn_actor_input_length = 0;
  std::vector<float> nn_actor_input;       // the stack, oldest frame first
  std::vector<float> nn_actor_output_raw;  // the network's result
  std::vector<double> nn_actor_output;     // clipped: the next frame's previous action
  std::vector<float> nn_actor_output_scale;
  std::vector<double> nn_actor_output_clip_min, nn_actor_output_clip_max;
  std::vector<double> target_joint_position_offset;
  std::vector<double> target_joint_position;

  //---- steps, public for tests ----
  // The walk flag of one command (and a measured base velocity where the variant gates on it).
  bool _get_flags_of_walk_command(const std::array<float, 3>& c,
                                  const std::array<float, 3>* measured_velocity = nullptr) const;
  // The stand flag; on the walker with a hold time it advances or clears the hold time, so it
  // runs once per policy tick.
  bool _get_flags_of_stand_command(const std::array<float, 3>& c);
  // Zeroes a command inside the dead band (by multiplying, so -0.0 and NaN stay as they are).
  void _command_refinement(std::array<float, 3>& c) const;
  void _update_gait_generator_pattern(const std::array<float, 3>& c,
                                      const std::array<float, 3>& measured_velocity);
  // Recreates the stack, the action and the bounds (the margins applied once).
  void _init_actor();

 protected:
  // Validates the settings (ControlModelConfigError after logging); loads nothing.
  CpgStackWalker(const CpgStackVariant& variant, const CpgStackWalkSettings& settings);

 private:
  struct Actor;

  bool load_actor();
  bool warm_up();
  bool inputs_finite(const velmora_core::WalkMeasurement& m) const;
  std::chrono::steady_clock::time_point log_time() const;
  void init_buffer(std::span<const double> init_output);
  void update_buffer(const velmora_core::WalkMeasurement& m, const std::array<float, 3>& c);
  bool actor_run();
  void emit(velmora_core::WalkCommand& command) const;

  const CpgStackVariant* variant_;
  int joints_;
  std::function<double()> clock_;
  std::unique_ptr<Actor> actor_;
  std::vector<float> frame_;
  GaitBatch<float> gait_x_, gait_y_;
};

}  // namespace velmora_qvx::algorithm
