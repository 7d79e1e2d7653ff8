/*
 * Joins the nowhla encoder policies and the actuator networks to the simulation bridge. The
 * constructor gets the walkers from a factory, installs them with the stand model, then sets the
 * networks as the output stage's torque model. When a walker runs, the adapter translates the
 * bridge's measurements into the policy's, calls it and, if that succeeds, copies out the joint
 * targets, the encoder estimates and the inputs kept for recording.
 */
#include "velmora_qvx/webots/qv1/zd_webots_qv1_nowhla.hpp"

#include <algorithm>
#include <string_view>
#include "velmora_qvx/algorithm/qv1/nowhla/zd_algorithm_qv1_nowhla.hpp"
#include "velmora_qvx/algorithm/qv1/nowhla/zd_algorithm_qv1_nowhla_rl_walk.hpp"

#include "velmora_qvx/webots/bridge_tables.hpp"

namespace velmora_qvx::webots::qv1 {

namespace {

using algorithm::qv1::nowhla::AlgorithmQV1NowhlaRLWalkEncoderControlModel;

// The nowhla encoder policies as bridge models: the bridge's inputs under the policy's keywords
// (the base-frame velocities go in as the policy keeps them), the encoder estimate out, and the
// inputs the policy kept for the recorder.
class NowhlaEncoderWalker final : public BridgeWalkingModel {
 public:
  // The stair policy comes in through the same pointer type, so one adapter serves both.
  explicit NowhlaEncoderWalker(std::unique_ptr<AlgorithmQV1NowhlaRLWalkEncoderControlModel> p)
      : policy_(std::move(p)) {}

  velmora_core::AlgorithmBase& algorithm() override { return *policy_; }
  std::array<double, 3> command_maximum() const override {
    return {policy_->target_linear_velocity_x_range[1], policy_->target_linear_velocity_y_range[1],
            policy_->target_angular_velocity_range[1]};
  }
  void use_walk_gait_phase_ratio() override {
    // The pointer aims at a member of the same policy, so it stays valid as long as the policy
    // does.
    policy_->gait_phase_ratio = &policy_->gait_phase_ratio_walk;
  }
  velmora_core::FunctionResult run(const BridgeWalkInput& input,
                                   BridgeWalkOutput& output) override {
    const auto& m = input.measurement;
    algorithm::qv1::ACWalkMeasurement in;
    in.init_output = m.init_output;
    in.commands = m.commands;
    in.base_measured_xyz_to_world = m.base_measured_xyz_to_world;
    in.base_measured_quat_to_world = m.base_measured_quat_to_world;
    in.base_measured_xyz_vel_to_world = m.base_measured_xyz_vel_to_self;
    in.base_measured_rpy_vel_to_world = m.base_measured_rpy_vel_to_self;
    in.joint_measured_position_urdf = m.joint_measured_position_urdf;
    in.joint_measured_velocity_urdf = m.joint_measured_velocity_urdf;
    // An empty height list leaves the field at its default instead of passing on an empty value.
    if (!input.measured_surround_heights.empty()) {
      in.measured_surround_heights = input.measured_surround_heights;
    }
    const auto result = policy_->run(in, command_);
    // A failed run returns before output and inputs_ are touched, so last_inputs() still gives
    // those of the last good run.
    if (result != velmora_core::FunctionResult::SUCCESS) return result;
    // The copies below read four values from each estimate, so another size fails here, before
    // output is changed.
    if (command_.encoder_output.size() != 4 || command_.encoder_output_raw.size() != 4) {
      return velmora_core::FunctionResult::FAIL;
    }
    output.joint_targets.assign(command_.joint_pd_control_target.begin(),
                                command_.joint_pd_control_target.end());
    output.encoder_output.emplace();
    output.encoder_output_raw.emplace();
    std::copy_n(command_.encoder_output.begin(), 4, output.encoder_output->begin());
    std::copy_n(command_.encoder_output_raw.begin(), 4, output.encoder_output_raw->begin());
    inputs_.joint_measured_position = policy_->joint_measured_position;
    inputs_.joint_measured_velocity = policy_->joint_measured_velocity;
    inputs_.base_xyz_vel_to_self = policy_->base_xyz_vel_to_self;
    inputs_.base_rpy_vel_to_self = policy_->base_rpy_vel_to_self;
    inputs_.base_xyz_to_world = policy_->base_xyz_to_world;
    inputs_.base_quat_to_world = policy_->base_quat_to_world;
    ran_ = true;
    return result;
  }
  // Null until a run has succeeded; afterwards the pointer refers to storage that the next good
  // run overwrites.
  const WalkPolicyInputs* last_inputs() const override { return ran_ ? &inputs_ : nullptr; }

 private:
  std::unique_ptr<AlgorithmQV1NowhlaRLWalkEncoderControlModel> policy_;
  algorithm::qv1::ACWalkCommand command_;
  WalkPolicyInputs inputs_;
  bool ran_ = false;
};

}  // namespace

WalkerFactory nowhla_walker_factory(const WalkingBridgeOptions& options) {
  // options is captured by value because the factory may be called after the caller's object is
  // gone.
  return [options](const WalkerRequest& request) -> std::unique_ptr<BridgeWalkingModel> {
    algorithm::qv1::ACWalkSettings settings;
    settings.dt = request.dt;
    settings.network_directory = options.network_directory;
    // The field name in the requested row selects the policy; slot must be a valid index into
    // walkers.
    const std::string_view field =
        request.bridge_table->walkers[static_cast<std::size_t>(request.slot)].field;
    if (field == "rl_walk_encoder_algorithm_model") {
      return std::make_unique<NowhlaEncoderWalker>(
          std::make_unique<AlgorithmQV1NowhlaRLWalkEncoderControlModel>(settings));
    }
    if (field == "rl_stair_encoder_algorithm_model") {
      return std::make_unique<NowhlaEncoderWalker>(
          std::make_unique<algorithm::qv1::nowhla::AlgorithmQV1NowhlaRLStairEncoderControlModel>(
              settings));
    }
    if (options.stand_in_walkers) return options.stand_in_walkers(request);
    return no_trained_walker()(request);
  };
}

// With a 1 ms step the walkers get a period of 0.001 * 1 * 20 = 0.02 s and a decimation of 1.
WebotsQV1Nowhla::WebotsQV1Nowhla(double sim_dt, std::shared_ptr<SimBackend> simulator,
                                 NowhlaBridgeOptions options)
    : SimBridge(webots_qv1_nowhla_table(), sim_dt, std::move(simulator)) {
  BridgeModels models;
  // The stand controller counts its calls (a 100-call move); it has no period to give.
  models.stand = std::make_unique<algorithm::qv1::nowhla::AlgorithmQV1NowhlaStandControlModel>();
  // The bridge runs each policy every 20th step: the policy's period is 20 steps, and it runs
  // on every call it gets.
  models.walkers = build_walkers(bridge_table(),
                                 options.walkers ? options.walkers : nowhla_walker_factory(options),
                                 0.001 * this->sim_dt * kRunDecimation, 1);
  install_models(std::move(models));
  auto networks = std::make_unique<NowhlaActuatorNetworks>(options.actuators, num_of_joints);
  // The raw pointer is taken before the move, which empties the local one. The base owns the
  // model, and networks_ stays valid while actuator_torque_model holds it.
  networks_ = networks.get();
  actuator_torque_model = std::move(networks);
}

}  // namespace velmora_qvx::webots::qv1
