// The yq walking policy of the QV1: 23 model joints (legs, waist, shoulders and elbows), a
// TorchScript actor clocked by a 0.64 s gait cycle that moves 21 of them; the ankle rolls are
// observed but held at their default position.
//
// Each call of run() is a policy tick (the 1st, (d+1)-th ... call, d = `decimation`) or a hold
// tick, which returns the last targets. A policy tick forms one 77-value frame
//
//   offset  width  content                                   scale
//   0       1      sin(2 pi phase)                           -
//   1       1      cos(2 pi phase)                           -
//   2       3      command forward, lateral, yaw rate        0.5, 0.5, 0.25
//   5       3      base angular velocity                     0.25
//   8       2      base roll and pitch                       -
//   10      23     joint position minus default              1.0
//   33      23     joint velocity                            0.05
//   56      21     previous raw action                       -
//
// and gives the actor the frame, 51 zeros and the up to ten earlier frames, oldest first: a row
// of 128 + 77 k values, k growing from 0 to 10 over the first policy ticks. The action is
// clipped to [-10, 10], scaled by 0.5 and added to the default pose. The phase is the policy
// tick count times dt over 0.64 s, wrapped into [0, 1) so that it keeps its precision however
// long the policy runs.
//
// The actor (yq_rl_walk.pt in <network directory>/qv1/yq/, or `actor_model_file_path`) runs on
// the CPU, the only device here. While it cannot be loaded every call fails with nothing sent
// and the next call tries again; the reason is logged once ("Load actor model error: ..."),
// again only when it changes. A hold tick before the first policy tick that succeeded fails
// too: there are no targets to hold. A call whose vectors have the wrong length or hold a value
// that is not finite returns FAIL and changes nothing.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora_core/algorithm_base.hpp"
#include "velmora_qvx/algorithm/walk_policy_support.hpp"
#include "velmora_qvx/base/log_text.hpp"

namespace velmora_core::nn {
class ScriptNetwork;
}

namespace velmora_qvx::algorithm::qv1::yq {

// One call's measurements and command, in the model's 23-joint order.
struct YQWalkMeasurement {
  std::span<const double> joint_measured_position_urdf{};  // rad
  std::span<const double> joint_measured_velocity_urdf{};  // rad/s
  std::span<const double> init_output{};                   // accepted, not used
  std::array<double, 3> commands{0.0, 0.0, 0.0};      // forward m/s, lateral m/s, yaw rate rad/s
  std::array<double, 3> base_rpy{0.0, 0.0, 0.0};      // rad; yaw not used
  std::array<double, 3> base_ang_vel{0.0, 0.0, 0.0};  // rad/s
};

struct YQWalkSettings {
  double dt = 0.02;         // s the gait clock advances per policy tick; positive and finite
  double decimation = 1.0;  // calls per policy tick, truncated; at least 1
  std::optional<std::filesystem::path> actor_model_file_path{};  // absolute
  std::optional<std::filesystem::path> network_directory{};      // absolute
};

class AlgorithmQV1YQRLWalkControlModel
    : public velmora_core::AlgorithmBase,
      public velmora_core::ControlModel<YQWalkMeasurement, velmora_core::WalkCommand> {
 public:
  static constexpr int kJoints = 23;
  static constexpr int kActions = 21;
  static constexpr int kFrame = 77;
  static constexpr int kPrivLatent = 51;
  static constexpr int kHistoryLen = 10;

  // ControlModelConfigError (logged) for a period that is not positive and finite, a decimation
  // below 1 or a relative path. Reads no file.
  explicit AlgorithmQV1YQRLWalkControlModel(const YQWalkSettings& settings = {});
  ~AlgorithmQV1YQRLWalkControlModel() override;

  // Called every tick: no allocation once the first policy tick has run, no blocking; I/O only
  // while no actor is held. FAIL, logged, with nothing sent on a failure.
  velmora_core::FunctionResult run(const YQWalkMeasurement& measurement,
                                   velmora_core::WalkCommand& command) override;

  // The gait phase of the current tick count, in cycles, in [0, 1).
  double _get_phase() const;

  double dt = 0.02;
  int decimation = 1;
  long long decimation_count = 0;
  long long global_timestep = 0;  // completed policy ticks
  static constexpr int history_len = kHistoryLen;
  std::array<double, kActions> last_action{};  // raw actor output of the last policy tick
  double obs_scale_lin_vel = 0.5;
  double obs_scale_ang_vel = 0.25;
  std::array<float, 3> obs_scale_command{0.5f, 0.5f, 0.25f};
  double obs_scale_dof_pos = 1.0;
  double obs_scale_dof_vel = 0.05;
  double act_scale_action = 0.5;
  int act_clip_max = 10;
  int act_clip_min = -10;
  std::optional<std::filesystem::path> actor_model_file_path;
  const char* device = "cpu";
  std::array<double, kJoints> target_joint_position{};  // targets of the last policy tick

  // The actor input of the last policy tick (128 + 77 k values).
  std::span<const float> obs_buf() const { return {obs_buf_.data(), obs_width_}; }
  // Frames held in the history (at most `history_len`).
  int history_frames() const { return history_count_; }
  bool actor_loaded() const { return actor_ != nullptr; }

 private:
  bool _load_actor();
  bool accept(const YQWalkMeasurement& m);
  void emit(velmora_core::WalkCommand& command) const;

  std::filesystem::path default_actor_file_;
  std::unique_ptr<velmora_core::nn::ScriptNetwork> actor_;
  // History ring: frame (head_ + i) % len is the i-th oldest.
  std::array<std::array<double, kFrame>, kHistoryLen> history_{};
  int history_head_ = 0;
  int history_count_ = 0;
  std::array<double, kFrame> obs_prop_{};
  std::array<float, kFrame + kPrivLatent + kHistoryLen * kFrame> obs_buf_{};
  std::size_t obs_width_ = 0;
  std::array<float, kActions> raw_actions_{};
  bool have_targets_ = false;
  std::string error_;
  std::string last_load_error_;
  base::LogRateLimit fail_limit_;
};

}  // namespace velmora_qvx::algorithm::qv1::yq
