// The learned airtime walking policy of the QV1 simple configuration: ten leg joints (hip roll,
// hip yaw, hip pitch, knee, ankle pitch per side), one 39-value observation frame with no gait
// clock and no history, an action clipped to per-joint bounds and added to the default pose.
//
// Each call of run() is one of:
//   - a warm-up tick (after STAGE_INIT or STAGE_START): the checkpoint is read if no network is
//     held yet, the network runs once on its current input, and the default pose is returned;
//     once `warmup_period` s (0.0: at once) have passed since the first warm-up tick, the actor
//     buffers are zeroed and the policy moves to STAGE_RUN;
//   - a policy tick (the 1st, (d+1)-th ... call in STAGE_RUN, d = `decimation`): the observation
//     is formed, the actor runs, the targets are default + clip(action);
//   - a hold tick: the targets of the last policy tick, inputs not looked at.
//
// Observation "QV1T1-airtime" (39 values, unscaled): base angular velocity 3, gravity in the base
// frame 3, commands clipped to +-0.5 3, joint offsets from the default pose 10, joint velocities
// 10, the previous clipped action 10.
//
// The network: walk_model.pt, entry "model_state_dict", an ActorCriticMLP 39 -> [512, 256, 128]
// -> 10 with a critic of 168 inputs (layout in velmora_core/nn/networks.hpp), read weights only
// with every shape checked. While it cannot be read every call fails (logged at most once a
// second, naming the file and the shapes) and the next call tries again.
//
// A call whose vectors have the wrong length or hold a value that is not finite returns FAIL and
// changes nothing.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora_core/algorithm_base.hpp"
#include "velmora_core/nn/networks.hpp"
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple.hpp"
#include "velmora_qvx/algorithm/walk_policy_support.hpp"
#include "velmora_qvx/base/log_text.hpp"

namespace velmora_qvx::algorithm::qv1::simple {

struct AirtimeWalkSettings {
  double dt = 0.01;         // s, the owner's period; positive and finite
  double decimation = 1.0;  // calls per policy tick, truncated; at least 1
  // Absolute path of the checkpoint; absent: <network directory>/qv1/simple/walk_model.pt, the
  // directory being the installed one unless `network_directory` (absolute) replaces it.
  std::optional<std::filesystem::path> model_file_path{};
  std::optional<std::filesystem::path> network_directory{};
  // Wall clock in seconds for the warm-up (only differences are used); empty: monotonic clock.
  std::function<double()> clock{};
};

class AlgorithmQV1SimpleRLAirtimeControlModel : public AlgorithmQV1SimpleBaseControlModel,
                                                public velmora_core::WalkControlModel {
 public:
  // ControlModelConfigError (logged) for a period that is not positive and finite, a decimation
  // below 1 or a relative path. Reads no file.
  explicit AlgorithmQV1SimpleRLAirtimeControlModel(const AirtimeWalkSettings& settings = {});
  ~AlgorithmQV1SimpleRLAirtimeControlModel() override;

  // Called every tick: no allocation once the buffers have their sizes, no blocking; I/O only
  // while no network is held (the warm-up reads the checkpoint). FAIL, logged, with nothing
  // sent on a failure.
  velmora_core::FunctionResult run(const velmora_core::WalkMeasurement& measurement,
                                   velmora_core::WalkCommand& command) override;

  //---- timing ----
  double dt = 0.01;
  int decimation = 1;
  long long decimation_count = 0;
  double warmup_period = 0.0;
  std::optional<double> warmup_start_time;
  velmora_core::FlagState flag_buffer_inited = velmora_core::FlagState::CLEAR;

  //---- network ----
  std::string ac_profile = "QV1T1-airtime";
  int num_actor_obs = 39;
  int num_critc_obs = 168;
  int num_action = 10;
  float nn_act_scale_action = 1.0f;
  std::optional<velmora_core::nn::ActorCriticMLP> nn_actor;
  std::filesystem::path model_file_path;  // the checkpoint, set when it is first read

  //---- commands and state (single precision) ----
  std::array<float, 3> commands{};
  std::array<float, 2> command_linear_velocity_x_range{-0.5f, 0.5f};
  std::array<float, 2> command_linear_velocity_y_range{-0.5f, 0.5f};
  std::array<float, 2> command_angular_velocity_yaw_range{-0.5f, 0.5f};
  std::array<float, 3> gravity_vector{0.0f, 0.0f, -1.0f};
  std::array<float, 4> base_quat_to_world{};
  std::array<float, 3> base_rpy_vel_to_self{};
  std::array<float, 3> base_project_gravity{};
  std::array<float, 10> joint_default_position_tensor{};
  std::array<float, 10> measured_joint_position{};
  std::array<float, 10> measured_joint_velocity{};
  std::array<float, 10> measured_joint_position_offset{};
  std::array<float, 10> target_joint_position_offset{};
  std::array<float, 10> target_joint_position{};

  //---- actor buffers ----
  std::array<float, 39> nn_actor_input{};  // the observation of the last policy tick
  std::array<float, 10> nn_actor_input_action{};
  std::array<float, 10> nn_actor_output_raw{};
  std::array<float, 10> nn_actor_output{};  // clipped: the action and the next previous action
  std::array<float, 10> nn_actor_output_scale{};
  std::array<float, 10> nn_actor_output_clip_max{};
  std::array<float, 10> nn_actor_output_clip_min{};

 private:
  void init_actor();
  bool load_actor();
  void init_buffer(const velmora_core::WalkMeasurement& m);
  void update_buffer(const velmora_core::WalkMeasurement& m);
  bool actor_obs();
  bool actor_nn();
  void actor_output();
  bool accept(const velmora_core::WalkMeasurement& m);
  void fail_log(const std::string& message);
  void emit(velmora_core::WalkCommand& command) const;

  std::filesystem::path checkpoint_file_;
  std::function<double()> clock_;
  std::array<float, 10> scratch_{};
  std::string forward_error_;
  base::LogRateLimit fail_limit_;
};

}  // namespace velmora_qvx::algorithm::qv1::simple
