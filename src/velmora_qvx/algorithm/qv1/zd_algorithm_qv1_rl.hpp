// The actor-critic walking policies driven by a sinusoidal gait clock: one engine behind
// AlgorithmQV1RLAC (actor only) and AlgorithmQV1RLACEncoder (a base-state encoder over sliding
// histories of its inputs added). Neither owns a network: a subclass supplies them in
// load_model(), together with its joint tables and observation profiles (the nowhla walking and
// stair policies).
//
// One call of run() is one policy tick; the owner decides the rate by how often it calls:
//   first call   load_model (once), init_buffer (once), [encoder step], store the measurements,
//                actor_init: the clock starts at 0, the observation is formed, the last action is
//                seeded from `init_output`, and `init_output` itself is returned as the targets;
//   later calls  [encoder step], store the measurements, actor_run: the clock advances by dt,
//                the observation is formed, the actor runs, its output is clipped to
//                +-3.14 / scale factor, and the targets are default pose + scale x action.
// Each once-only step is marked done only after it succeeded, so a failed one is tried again by
// the next call. The encoder step runs before the measurements are stored: it sees this call's
// base velocities but the orientation and joints of the previous call.
//
// Every quantity is a single-precision float, rounded where the tensor arithmetic the networks
// were trained against rounds it (a double clock time turned into a float phase, double factors
// rounded to float before they multiply); libtorch is used only to run the networks.
//
// Observation parts (widths; N = num_of_joints_controlled, M = surround height samples):
//   base linear velocity 3, base angular velocity 3, projected gravity 3, clipped commands 3,
//   joint offsets from the default pose N, joint velocities N, last action N, sin(2 pi phase) 2,
//   cos(2 pi phase) 2, phase ratio 2, base height - target 1, averaged linear velocity 3,
//   averaged angular velocity 3, gait cycle period 1, base height - target - height sample M.
// A profile is an ordered list of parts; "QV1T1" is the first thirteen, 25 + 3N values.
// Encoder frame parts: base angular velocity 3, projected gravity 3, leg joint offsets L, leg
// joint velocities L; "QV1T1-blv-bho" is the current frame of the four (30 values for L = 12);
// a history profile lays each part's last H frames end to end, oldest first.
//
// Bad input never reaches the state: a call whose vectors have the wrong length or hold a value
// that is not finite returns FAIL, changes nothing and sends nothing (one log line per second at
// most). A failing step (no network, unknown profile, a network pass that fails) returns FAIL
// with a log line; nothing is thrown.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_core/algorithm_base.hpp"
#include "velmora_core/nn/networks.hpp"
#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1.hpp"
#include "velmora_qvx/algorithm/walk_policy_support.hpp"
#include "velmora_qvx/base/log_text.hpp"

namespace velmora_qvx::algorithm::qv1 {

// One policy tick's measurements and command. Joint vectors have `num_of_joints` entries in the
// model's joint order (rad, rad/s); the base velocities are in the base frame.
struct ACWalkMeasurement {
  std::span<const double> init_output{};          // targets to hold on the first call
  std::array<double, 3> commands{0.0, 0.0, 0.0};  // forward m/s, lateral m/s, yaw rate rad/s
  std::array<double, 3> base_measured_xyz_to_world{0.0, 0.0, 0.0};        // m; [2] the height
  std::array<double, 4> base_measured_quat_to_world{0.0, 0.0, 0.0, 1.0};  // x, y, z, w
  std::array<double, 3> base_measured_xyz_vel_to_world{0.0, 0.0, 0.0};    // m/s
  std::array<double, 3> base_measured_rpy_vel_to_world{0.0, 0.0, 0.0};    // rad/s
  std::span<const double> joint_measured_position_urdf{};
  std::span<const double> joint_measured_velocity_urdf{};
  // Terrain heights around the base (m), or absent.
  std::optional<std::span<const double>> measured_surround_heights{};
};

// The joint position targets (rad, `num_of_joints`); with the encoder also its estimate, twice:
// as kept by the model and as the network returned it (equal values).
struct ACWalkCommand {
  std::vector<double> joint_pd_control_target{};
  std::vector<double> encoder_output{};
  std::vector<double> encoder_output_raw{};
};

// Construction settings. The networks of a subclass are read from `model_file_path` when given
// (absolute), else from <network_directory>/<its folder>/<its file>, the directory being the
// installed network directory unless `network_directory` (absolute) replaces it.
struct ACWalkSettings {
  double dt = 0.01;  // s between two calls of run; positive and finite
  std::optional<std::filesystem::path> model_file_path{};
  std::optional<std::filesystem::path> network_directory{};
};

enum class ActorPart {
  BASE_LINEAR_VELOCITY,
  BASE_ANGULAR_VELOCITY,
  BASE_PROJECTED_GRAVITY,
  COMMANDS,
  JOINT_POSITION,
  JOINT_VELOCITY,
  ACTION,
  GAIT_PHASE_SIN,
  GAIT_PHASE_COS,
  GAIT_PHASE_RATIO,
  BASE_HEIGHT_OFFSET,
  BASE_LINEAR_VELOCITY_AVG,
  BASE_ANGULAR_VELOCITY_AVG,
  GAIT_CYCLE,
  SURROUND_HEIGHTS_OFFSET,
};

struct ActorProfile {
  std::string_view name;
  std::span<const ActorPart> parts;
};

enum class EncoderPart {
  BASE_ANGULAR_VELOCITY,
  BASE_PROJECTED_GRAVITY,
  LEG_JOINT_POSITION,
  LEG_JOINT_VELOCITY
};

struct EncoderProfile {
  std::string_view name;
  std::span<const EncoderPart> parts;
  bool history;  // each part's last H frames, oldest first, instead of the current frame
};

class AlgorithmQV1RLAC : public AlgorithmQV1BaseControlModel,
                         public velmora_core::ControlModel<ACWalkMeasurement, ACWalkCommand> {
 public:
  // ControlModelConfigError (logged) when dt is not a positive, finite period.
  explicit AlgorithmQV1RLAC(const ACWalkSettings& settings = {});
  ~AlgorithmQV1RLAC() override;

  // Called every policy tick: no allocation once the buffers have their sizes, no blocking, no
  // I/O (the first call loads the networks). FAIL, logged, with nothing sent on a failure.
  velmora_core::FunctionResult run(const ACWalkMeasurement& measurement,
                                   ACWalkCommand& command) override;

  //---- profile, lifecycle, period ----
  std::string ac_profile = "QV1T1";
  velmora_core::FlagState flag_model_inited = velmora_core::FlagState::CLEAR;
  velmora_core::FlagState flag_buffer_inited = velmora_core::FlagState::CLEAR;
  velmora_core::FlagState flag_actor_inited = velmora_core::FlagState::CLEAR;
  double dt = 0.01;

  //---- commands: [minimum, maximum] ----
  std::array<float, 2> target_linear_velocity_x_range{-0.5f, 0.5f};
  std::array<float, 2> target_linear_velocity_y_range{-0.5f, 0.5f};
  std::array<float, 2> target_angular_velocity_range{-0.5f, 0.5f};

  //---- gait clock ----
  double gait_clock_time = 0.0;  // s
  double gait_clock_dt = 0.01;   // s per call: dt
  double gait_clock_period = 1.0;
  std::array<float, 2> gait_phase{0.0f, 0.0f};  // cycles, [0, 1)
  std::array<float, 2> gait_phase_theta{0.0f, 0.5f};
  std::array<float, 2> gait_phase_ratio_stand{0.0f, 0.0f};
  std::array<float, 2> gait_phase_ratio_walk{0.35f, 0.35f};
  // The ratio the observation shows: one of the two presets above, chosen by the owner.
  const std::array<float, 2>* gait_phase_ratio = &gait_phase_ratio_stand;

  //---- base state: the last stored measurements and the averages ----
  double base_height_target = 0.9;  // m
  std::array<float, 3> gravity_vector{0.0f, 0.0f, -1.0f};
  std::array<float, 3> base_xyz_to_world{};
  std::array<float, 4> base_quat_to_world{};
  std::array<float, 3> base_xyz_vel_to_self{};
  std::array<float, 3> base_rpy_vel_to_self{};
  std::vector<float> joint_measured_position;  // empty until the first call
  std::vector<float> joint_measured_velocity;
  std::vector<float> surround_heights;  // valid while surround_heights_present
  bool surround_heights_present = false;
  double base_linear_velocity_avg_factor = 0.02;
  double base_angular_velocity_avg_factor = 0.01;
  std::array<float, 3> base_linear_velocity_avg{};
  std::array<float, 3> base_angular_velocity_avg{};

  //---- actor observation parts ----
  std::array<float, 3> nn_actor_input_base_linear_velocity{};
  std::array<float, 3> nn_actor_input_base_angular_velocity{};
  std::array<float, 3> nn_actor_input_base_projected_gravity{};
  std::array<float, 3> nn_actor_input_commands{};
  std::vector<float> nn_actor_input_measured_joint_position;
  std::vector<float> nn_actor_input_measured_joint_velocity;
  std::vector<float> nn_actor_input_action;
  std::array<float, 2> nn_actor_input_gait_phase_sin{};
  std::array<float, 2> nn_actor_input_gait_phase_cos{};
  std::array<float, 2> nn_actor_input_gait_phase_ratio{};
  std::array<float, 1> nn_actor_input_gait_cycle{};
  std::array<float, 1> nn_actor_input_base_height_offset{};
  std::array<float, 3> nn_actor_input_base_linear_velocity_avg{};
  std::array<float, 3> nn_actor_input_base_angular_velocity_avg{};
  std::vector<float> nn_actor_input_surround_heights_offset;
  std::vector<float> nn_actor_input;  // the observation the actor receives

  //---- actor and action ----
  std::optional<velmora_core::nn::ActorCriticMLP> nn_actor;  // supplied by load_model
  std::vector<float> nn_actor_output_raw;                    // the network's output
  std::vector<float> nn_actor_output;         // clipped: the action and the next last action
  float nn_actor_output_scale_factor = 1.0f;  // rad per network unit; set before the first call
  std::vector<float> nn_actor_output_scale;
  std::vector<float> nn_actor_output_clip_min;
  std::vector<float> nn_actor_output_clip_max;
  std::vector<float> nn_actor_output_scaled;   // the scaled action: offsets from the default pose
  std::vector<float> joint_pd_control_target;  // the targets of the last call (rad)

 protected:
  // The network hook, called by the first run: puts the networks in place. False, after
  // logging, when they cannot be; this class has none and returns true.
  virtual bool load_model();
  // The actor profiles this class knows.
  virtual std::span<const ActorProfile> actor_profiles() const;

  // Before the first init_buffer: false, logged, when the tables do not hang together.
  virtual bool check_tables();
  // Once, on the first call: the joint-sized buffers for N and the stored measurements.
  virtual void init_buffer();
  // Every call, before the measurements are stored (the encoder step). False on a failure.
  virtual bool before_actor_input() { return true; }
  // Copies what this call produced into the command.
  virtual void emit(ACWalkCommand& command) const;

  // Logs one failure line at most once a second.
  void fail_log(const std::string& message);
  // Surround height samples a profile of this model needs on every call; 0: any number.
  std::size_t expected_surround_heights_ = 0;

  // This call's measurements, converted to floats (the stored state is updated from them).
  struct Inputs {
    std::vector<float> init_output;
    std::array<float, 3> commands{};
    std::array<float, 3> xyz{};
    std::array<float, 4> quat{};
    std::array<float, 3> xyz_vel{};
    std::array<float, 3> rpy_vel{};
    std::vector<float> joint_position;
    std::vector<float> joint_velocity;
    std::vector<float> surround_heights;
    bool has_surround_heights = false;
  };
  Inputs inputs_;

  // The float copy of `joint_default_position`.
  std::vector<float> joint_default_position_tensor;

  // Writes `joint_measured_*`[idx] - default[idx] and the velocities into the two rows.
  void joint_offsets(std::span<const int> index, std::span<float> position,
                     std::span<float> velocity) const;

 private:
  bool accept(const ACWalkMeasurement& m);
  void actor_input();
  void gait_phase_update();
  void actor_common_parts();
  bool actor_init();
  bool actor_run();
  bool actor_obs();
  bool actor_nn();
  void sync_default_position();

  base::LogRateLimit fail_limit_;
  bool networks_missing_ = false;

 protected:
  std::string forward_error_;
};

class AlgorithmQV1RLACEncoder : public AlgorithmQV1RLAC {
 public:
  explicit AlgorithmQV1RLACEncoder(const ACWalkSettings& settings = {});
  ~AlgorithmQV1RLACEncoder() override;

  // The only profile this class knows: the one its default names.
  std::string encoder_profile = "QV1T1-blv-bho";
  std::vector<float> encoder_output_last;  // the estimate of the last call

  int num_of_joints_leg = 12;
  std::vector<int> index_of_joints_leg{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

  //---- the frame of one call ----
  std::array<float, 3> nn_encoder_input_base_linear_velocity{};
  std::array<float, 3> nn_encoder_input_base_angular_velocity{};
  std::array<float, 3> nn_encoder_input_base_projected_gravity{};
  std::vector<float> nn_encoder_input_measured_joint_position;
  std::vector<float> nn_encoder_input_measured_joint_velocity;
  std::vector<float> nn_encoder_input_measured_leg_joint_position;
  std::vector<float> nn_encoder_input_measured_leg_joint_velocity;

  //---- histories: H frames each, oldest first, laid end to end ----
  int nn_encoder_input_history_length = 10;
  std::vector<float> nn_encoder_input_history_base_angular_velocity;
  std::vector<float> nn_encoder_input_history_base_projected_gravity;
  std::vector<float> nn_encoder_input_history_measured_joint_position;
  std::vector<float> nn_encoder_input_history_measured_joint_velocity;
  std::vector<float> nn_encoder_input_history_measured_leg_joint_position;
  std::vector<float> nn_encoder_input_history_measured_leg_joint_velocity;

  std::vector<float> nn_encoder_input;
  std::optional<velmora_core::nn::Encoder> nn_encoder;  // supplied by load_model
  std::vector<float> nn_encoder_output;

 protected:
  virtual std::span<const EncoderProfile> encoder_profiles() const;
  bool check_tables() override;
  void init_buffer() override;
  bool before_actor_input() override;
  void emit(ACWalkCommand& command) const override;

 private:
  bool encoder_run();
  void encoder_history();
  bool encoder_obs();
  bool encoder_nn();
};

}  // namespace velmora_qvx::algorithm::qv1
