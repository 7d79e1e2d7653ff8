// The learned walking and stair policies of the QV1 nowhla configuration: 20 joints (both legs,
// each arm's shoulder pitch, roll, yaw and elbow), the actor-critic walker with its base-state
// encoder (zd_algorithm_qv1_rl.hpp) on that body, and one checkpoint per policy holding the
// actor-critic ("model_state_dict") and the encoder ("encoder_state_dict") in the layout of
// velmora_core/nn/networks.hpp:
//
//   policy  file            actor profile     actor in  critic in  actions  encoder
//   walk    model_3500.pt   "QV1T1-walk-pri"  80        521        20       150 -> 4
//   stair   model_1600.pt   "QV1T1-mh-pri"    201       205        20       150 -> 4
//   (hidden layers [512, 256, 128] in every network)
//
// Actor profiles: "QV1T1-walk-pri" = base linear velocity 3, base height offset 1, base angular
// velocity 3, projected gravity 3, commands 3, joint offsets 20, joint velocities 20, last
// action 20, phase sin 2, cos 2, ratio 2, gait cycle 1 (80); "QV1T1-walk" = those and the two
// velocity averages (86); "QV1T1-mh-pri" = "QV1T1-walk-pri" and 121 surround height offsets
// (201). Encoder profiles: "QV1T1-history-blv-bho" = the last 5 frames of base angular velocity
// (15), projected gravity (15), leg joint offsets (60) and leg joint velocities (60), each block
// oldest frame first (150); "QV1T1-blv-bho" = the current frame of the four (30). The estimate:
// base linear velocity x, y, z and base height offset.
//
// The checkpoint is read on the first call of run, weights only, every shape checked. A file that
// is missing or does not fit is logged once (naming the file and the shapes); the policy then
// keeps no network, is not loaded again, and every call returns FAIL with nothing sent.
#pragma once

#include <array>
#include <filesystem>
#include <span>

#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1_rl.hpp"

namespace velmora_qvx::algorithm::qv1::nowhla {

// The actor-critic walker with encoder on the nowhla body: 20 joints, action i drives joint i,
// robot joints [0..11, 18..21, 25..28], PD position drive, the whole-body pose at these joints.
// It has no networks of its own.
class AlgorithmQV1NowhlaRLACEncoder : public AlgorithmQV1RLACEncoder {
 public:
  explicit AlgorithmQV1NowhlaRLACEncoder(const ACWalkSettings& settings = {});
};

// The constants of one nowhla policy.
struct NowhlaPolicyTable {
  const char* name;        // the class, in log lines
  const char* model_file;  // in <network directory>/qv1/nowhla/
  const char* ac_profile;
  int num_actor_obs;
  int num_critic_obs;
  std::size_t surround_heights;  // samples needed on every call; 0: none
  std::span<const ActorProfile> actor_profiles;
};

class AlgorithmQV1NowhlaRLWalkEncoderControlModel : public AlgorithmQV1NowhlaRLACEncoder {
 public:
  // ControlModelConfigError (logged) for a period that is not positive and finite or a relative
  // path. Reads no file.
  explicit AlgorithmQV1NowhlaRLWalkEncoderControlModel(const ACWalkSettings& settings = {});

  // The checkpoint read by the first call of run.
  std::filesystem::path model_file_path;

  // Weights of the new value per estimate channel (x, y, z velocity, height offset).
  float encoder_filter_factor_base_lin_vel_x = 1.0f;
  float encoder_filter_factor_base_lin_vel_y = 1.0f;
  float encoder_filter_factor_base_lin_vel_z = 1.0f;
  float encoder_filter_factor_base_height_offset = 1.0f;

  // The estimate `encoder_output` smoothed against `encoder_output_last`: per channel
  // f * new + (1 - f) * last. Changes nothing; run does not call it.
  std::array<float, 4> encoder_output_filter(std::span<const float, 4> encoder_output) const;

 protected:
  AlgorithmQV1NowhlaRLWalkEncoderControlModel(const NowhlaPolicyTable& table,
                                              const ACWalkSettings& settings);
  bool load_model() override;
  std::span<const ActorProfile> actor_profiles() const override;
  std::span<const EncoderProfile> encoder_profiles() const override;

 private:
  const NowhlaPolicyTable& table_;
};

// The walk policy with the stair checkpoint and an actor that also sees 121 terrain heights
// around the base, which run needs on every call.
class AlgorithmQV1NowhlaRLStairEncoderControlModel
    : public AlgorithmQV1NowhlaRLWalkEncoderControlModel {
 public:
  explicit AlgorithmQV1NowhlaRLStairEncoderControlModel(const ACWalkSettings& settings = {});
};

}  // namespace velmora_qvx::algorithm::qv1::nowhla
