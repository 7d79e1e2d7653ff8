// What a simulation bridge needs of a learned walking policy, whichever body it walks: its
// per-joint drive flags and PD gains (its AlgorithmBase tables), the upper bounds of its command
// ranges, one call per bridge step, and, for the encoder walkers, the gait ratio switch, the
// encoder estimate and the copies of the inputs of its last run.
//
// `WalkControlModelAdapter` fits every policy of the system that is a `WalkControlModel` (the
// nohla walkers, the CPG-stack and airtime walkers); `StandInWalker` (stand_in_walker.hpp) is a
// policy of any body's interface whose network the program gives.
#pragma once

#include <array>
#include <concepts>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "velmora_core/algorithm_base.hpp"

namespace velmora_qvx::webots {

// One bridge step's inputs of a walking policy. Measured arrays are in the bridge's joint order
// (rad, rad/s); the base arrays in the frames and units each bridge measures them in.
struct BridgeWalkInput {
  velmora_core::WalkMeasurement measurement;
  // Whether the bridge passes the base linear velocity at all (the airtime and lower-limb
  // policies take none).
  bool with_linear_velocity = false;
  // Terrain heights around the robot (m); empty for a policy that takes none.
  std::span<const double> measured_surround_heights{};
};

// The result of one call: the joint targets (rad) and, from an encoder walker, its estimate of the
// base velocity x, y, z (m/s, base frame) and height offset (m), filtered and raw.
struct BridgeWalkOutput {
  std::vector<double> joint_targets;
  std::optional<std::array<double, 4>> encoder_output;
  std::optional<std::array<double, 4>> encoder_output_raw;
};

// The inputs of a policy's last run as the policy keeps them (single precision), which the
// nowhla bridge's recorder puts beside the measurements.
struct WalkPolicyInputs {
  std::vector<float> joint_measured_position;
  std::vector<float> joint_measured_velocity;
  std::array<float, 3> base_xyz_vel_to_self{};
  std::array<float, 3> base_rpy_vel_to_self{};
  std::array<float, 3> base_xyz_to_world{};
  std::array<float, 4> base_quat_to_world{};
};

class BridgeWalkingModel {
 public:
  virtual ~BridgeWalkingModel() = default;
  // The policy's tables: drive flags and, where it has them, `pd_control_kp_real_robot` and
  // `pd_control_kd_real_robot`.
  virtual velmora_core::AlgorithmBase& algorithm() = 0;
  // Upper bounds of the forward, lateral and yaw command ranges (m/s, m/s, rad/s).
  virtual std::array<double, 3> command_maximum() const = 0;
  // Makes the walking gait ratio the one the policy's observation shows (encoder walkers).
  virtual void use_walk_gait_phase_ratio() {}
  // One call. FAIL (logged by the policy) leaves `output` as it was.
  virtual velmora_core::FunctionResult run(const BridgeWalkInput& input,
                                           BridgeWalkOutput& output) = 0;
  // The inputs of the last run, or null when the policy keeps none or has not run.
  virtual const WalkPolicyInputs* last_inputs() const { return nullptr; }
};

// A policy with the command ranges as [min, max] pairs.
template <class T>
concept WalkPolicyWithRanges = std::derived_from<T, velmora_core::AlgorithmBase> &&
    std::derived_from<T, velmora_core::WalkControlModel> && requires(const T& t) {
  { t.command_linear_velocity_x_range[1] } -> std::convertible_to<double>;
  { t.command_linear_velocity_y_range[1] } -> std::convertible_to<double>;
  { t.command_angular_velocity_yaw_range[1] } -> std::convertible_to<double>;
};

// Owns a walking policy of the system and hands it the bridge's calls.
template <WalkPolicyWithRanges Policy>
class WalkControlModelAdapter final : public BridgeWalkingModel {
 public:
  explicit WalkControlModelAdapter(std::unique_ptr<Policy> policy) : policy_(std::move(policy)) {}

  Policy& policy() { return *policy_; }
  velmora_core::AlgorithmBase& algorithm() override { return *policy_; }
  std::array<double, 3> command_maximum() const override {
    return {static_cast<double>(policy_->command_linear_velocity_x_range[1]),
            static_cast<double>(policy_->command_linear_velocity_y_range[1]),
            static_cast<double>(policy_->command_angular_velocity_yaw_range[1])};
  }
  velmora_core::FunctionResult run(const BridgeWalkInput& input,
                                   BridgeWalkOutput& output) override {
    const auto result = policy_->run(input.measurement, command_);
    if (result == velmora_core::FunctionResult::SUCCESS) {
      output.joint_targets.assign(command_.joint_pd_control_target.begin(),
                                  command_.joint_pd_control_target.end());
    }
    return result;
  }

 private:
  std::unique_ptr<Policy> policy_;
  velmora_core::WalkCommand command_;
};

}  // namespace velmora_qvx::webots
