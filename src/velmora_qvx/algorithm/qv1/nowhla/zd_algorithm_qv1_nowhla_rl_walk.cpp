/*
 * Configures the walking and stair policies for 20 joints and loads their networks. The joint
 * tables are filled first, then a policy table supplies the profile, the network widths and the
 * checkpoint name; the stair policy reuses the walking class with another table. load_model later
 * builds the actor-critic and the encoder from those settings, and the encoder filter blends new
 * estimates with the last ones.
 */
#include "velmora_qvx/algorithm/qv1/nowhla/zd_algorithm_qv1_nowhla_rl_walk.hpp"

#include <fmt/format.h>

#include "velmora_core/logger.hpp"
#include "velmora_core/nn/checkpoint.hpp"

namespace velmora_qvx::algorithm::qv1::nowhla {

using velmora_core::FlagState;
namespace nn = velmora_core::nn;

namespace {

constexpr std::array<int, 20> kRobotJoints{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                           10, 11, 18, 19, 20, 21, 25, 26, 27, 28};
constexpr std::array<double, 20> kDefaultPose{
    0.0, 0.0,  -0.2618, 0.5236, -0.2618, 0.0,  // left leg
    0.0, 0.0,  -0.2618, 0.5236, -0.2618, 0.0,  // right leg
    0.0, 0.2,  0.0,     -0.3,                  // left shoulder and elbow
    0.0, -0.2, 0.0,     -0.3};                 // right shoulder and elbow

constexpr ActorPart kWalkPri[] = {ActorPart::BASE_LINEAR_VELOCITY,
                                  ActorPart::BASE_HEIGHT_OFFSET,
                                  ActorPart::BASE_ANGULAR_VELOCITY,
                                  ActorPart::BASE_PROJECTED_GRAVITY,
                                  ActorPart::COMMANDS,
                                  ActorPart::JOINT_POSITION,
                                  ActorPart::JOINT_VELOCITY,
                                  ActorPart::ACTION,
                                  ActorPart::GAIT_PHASE_SIN,
                                  ActorPart::GAIT_PHASE_COS,
                                  ActorPart::GAIT_PHASE_RATIO,
                                  ActorPart::GAIT_CYCLE};
// The parts of kWalkPri followed by two averaged velocities. That makes a longer input than
// QV1T1-walk-pri, the profile kWalkTable selects for its 80-input actor.
constexpr ActorPart kWalk[] = {ActorPart::BASE_LINEAR_VELOCITY,
                               ActorPart::BASE_HEIGHT_OFFSET,
                               ActorPart::BASE_ANGULAR_VELOCITY,
                               ActorPart::BASE_PROJECTED_GRAVITY,
                               ActorPart::COMMANDS,
                               ActorPart::JOINT_POSITION,
                               ActorPart::JOINT_VELOCITY,
                               ActorPart::ACTION,
                               ActorPart::GAIT_PHASE_SIN,
                               ActorPart::GAIT_PHASE_COS,
                               ActorPart::GAIT_PHASE_RATIO,
                               ActorPart::GAIT_CYCLE,
                               ActorPart::BASE_LINEAR_VELOCITY_AVG,
                               ActorPart::BASE_ANGULAR_VELOCITY_AVG};
// The parts of kWalkPri plus the surrounding heights, which explain the wider stair actor: 80 +
// 121 = 201 inputs.
constexpr ActorPart kMhPri[] = {ActorPart::BASE_LINEAR_VELOCITY,
                                ActorPart::BASE_HEIGHT_OFFSET,
                                ActorPart::BASE_ANGULAR_VELOCITY,
                                ActorPart::BASE_PROJECTED_GRAVITY,
                                ActorPart::COMMANDS,
                                ActorPart::JOINT_POSITION,
                                ActorPart::JOINT_VELOCITY,
                                ActorPart::ACTION,
                                ActorPart::GAIT_PHASE_SIN,
                                ActorPart::GAIT_PHASE_COS,
                                ActorPart::GAIT_PHASE_RATIO,
                                ActorPart::GAIT_CYCLE,
                                ActorPart::SURROUND_HEIGHTS_OFFSET};
constexpr ActorProfile kWalkProfiles[] = {{"QV1T1-walk", kWalk}, {"QV1T1-walk-pri", kWalkPri}};
constexpr ActorProfile kStairProfiles[] = {{"QV1T1-mh-pri", kMhPri}};

constexpr EncoderPart kEncoderParts[] = {
    EncoderPart::BASE_ANGULAR_VELOCITY, EncoderPart::BASE_PROJECTED_GRAVITY,
    EncoderPart::LEG_JOINT_POSITION, EncoderPart::LEG_JOINT_VELOCITY};
// The two profiles read the same parts and differ only in the last field. The constructor selects
// the second one together with a history length of 5.
constexpr EncoderProfile kEncoderProfiles[] = {{"QV1T1-blv-bho", kEncoderParts, false},
                                               {"QV1T1-history-blv-bho", kEncoderParts, true}};

// Fields in order: name used in messages, checkpoint file, selected profile, actor inputs, critic
// inputs, number of surrounding heights, and the profiles on offer.
const NowhlaPolicyTable kWalkTable{"AlgorithmQV1NowhlaRLWalkEncoderControlModel",
                                   "model_3500.pt",
                                   "QV1T1-walk-pri",
                                   80,
                                   521,
                                   0,
                                   kWalkProfiles};
const NowhlaPolicyTable kStairTable{"AlgorithmQV1NowhlaRLStairEncoderControlModel",
                                    "model_1600.pt",
                                    "QV1T1-mh-pri",
                                    201,
                                    205,
                                    121,
                                    kStairProfiles};

// One frame holds 3 + 3 + 12 + 12 = 30 values (angular velocity, projected gravity, leg joint
// positions and velocities); five frames make 150. A change of history length or parts has to be
// carried over here.
constexpr int kEncoderObs = 150;
constexpr int kEncoderOut = 4;
const std::vector<int> kHidden{512, 256, 128};

}  // namespace

AlgorithmQV1NowhlaRLACEncoder::AlgorithmQV1NowhlaRLACEncoder(const ACWalkSettings& settings)
    : AlgorithmQV1RLACEncoder(settings) {
  const auto n = kRobotJoints.size();
  num_of_joints = static_cast<int>(n);
  num_of_joints_controlled = static_cast<int>(n);
  // Here the controlled list counts model joints 0-19 and the real-robot list holds the robot
  // numbers, whereas the base and stand models of this configuration keep the robot numbers in the
  // controlled list.
  index_of_joints_controlled.resize(n);
  for (std::size_t i = 0; i < n; ++i) index_of_joints_controlled[i] = static_cast<int>(i);
  index_of_joints_real_robot.assign(kRobotJoints.begin(), kRobotJoints.end());
  set_position_drive_flags(n);
  // Has to follow set_position_drive_flags, so that these two lists end up with PD position
  // control set and plain position control clear whatever that call wrote.
  flag_joint_pd_position_control.assign(n, FlagState::SET);
  flag_joint_position_control.assign(n, FlagState::CLEAR);
  joint_default_position.assign(kDefaultPose.begin(), kDefaultPose.end());
}

AlgorithmQV1NowhlaRLWalkEncoderControlModel::AlgorithmQV1NowhlaRLWalkEncoderControlModel(
    const ACWalkSettings& settings)
    : AlgorithmQV1NowhlaRLWalkEncoderControlModel(kWalkTable, settings) {}

AlgorithmQV1NowhlaRLWalkEncoderControlModel::AlgorithmQV1NowhlaRLWalkEncoderControlModel(
    const NowhlaPolicyTable& table, const ACWalkSettings& settings)
    : AlgorithmQV1NowhlaRLACEncoder(settings), table_(table) {
  ac_profile = table.ac_profile;
  base_height_target = 0.9;
  encoder_profile = "QV1T1-history-blv-bho";
  nn_encoder_input_history_length = 5;
  // While these zeros stand, the output filter returns only factor * estimate, so the filtered
  // values climb from zero instead of starting at the first estimate.
  encoder_output_last.assign(kEncoderOut, 0.0f);
  expected_surround_heights_ = table.surround_heights;
  // An explicit model_file_path wins, and network_directory is then not looked at. Otherwise the
  // file is qv1/nowhla/ plus the table's file name, under the given directory or the default one.
  model_file_path =
      settings.model_file_path
          ? checked_absolute(*settings.model_file_path, table.name, "model_file_path")
          : (settings.network_directory
                 ? checked_absolute(*settings.network_directory, table.name, "network_directory")
                 : default_network_directory()) /
                "qv1" / "nowhla" / table.model_file;
}

// The constructor only records the path, so the networks come from this call. A std::exception
// while reading or building becomes a logged warning and false; a failed load leaves the networks
// held before in place, as both are first built as locals.
bool AlgorithmQV1NowhlaRLWalkEncoderControlModel::load_model() {
  nn::use_one_inference_thread();  // the policy runs inside the control tick
  try {
    const nn::Checkpoint checkpoint(model_file_path);
    // The widths and kHidden describe the saved network, critic included, so a checkpoint with
    // other layer sizes needs the table or kHidden changed too.
    nn::ActorCriticMLP actor(table_.num_actor_obs, table_.num_critic_obs, num_of_joints_controlled,
                             kHidden, kHidden);
    checkpoint.load("model_state_dict", actor);
    nn::Encoder encoder(kEncoderObs, kEncoderOut, kHidden);
    checkpoint.load("encoder_state_dict", encoder);
    // Both or neither: a policy never runs with one network that did not load.
    nn_actor.emplace(std::move(actor));
    nn_encoder.emplace(std::move(encoder));
    return true;
  } catch (const std::exception& e) {
    velmora_core::Logger::instance().print_warning(
        fmt::format("{}: {}", table_.name, base::log_text(e.what())));
    return false;
  }
}

std::span<const ActorProfile> AlgorithmQV1NowhlaRLWalkEncoderControlModel::actor_profiles() const {
  return table_.actor_profiles;
}

std::span<const EncoderProfile> AlgorithmQV1NowhlaRLWalkEncoderControlModel::encoder_profiles()
    const {
  return kEncoderProfiles;
}

// Blends each estimate with the previous output: with a factor of 0.25, an estimate of 1.0 and a
// last value of 0.6 the result is 0.25 + 0.45 = 0.7. A factor of 1 passes the estimate through and
// 0 holds the last value. The method does not store its result, so encoder_output_last has to be
// updated outside it.
std::array<float, 4> AlgorithmQV1NowhlaRLWalkEncoderControlModel::encoder_output_filter(
    std::span<const float, 4> e) const {
  // The order must match the encoder's four outputs: velocity x, y, z, then height offset.
  const std::array<float, 4> f{
      encoder_filter_factor_base_lin_vel_x, encoder_filter_factor_base_lin_vel_y,
      encoder_filter_factor_base_lin_vel_z, encoder_filter_factor_base_height_offset};
  std::array<float, 4> out{};
  for (std::size_t k = 0; k < 4; ++k) {
    // An entry missing from a short or empty history counts as zero instead of being read past the
    // end.
    const float last = k < encoder_output_last.size() ? encoder_output_last[k] : 0.0f;
    out[k] = f[k] * e[k] + (1.0f - f[k]) * last;
  }
  return out;
}

AlgorithmQV1NowhlaRLStairEncoderControlModel::AlgorithmQV1NowhlaRLStairEncoderControlModel(
    const ACWalkSettings& settings)
    : AlgorithmQV1NowhlaRLWalkEncoderControlModel(kStairTable, settings) {
  // Set after the walking constructor has finished, so this value stays; the height target,
  // encoder profile and history length are taken over from there.
  nn_actor_output_scale_factor = 1.0f;
}

}  // namespace velmora_qvx::algorithm::qv1::nowhla
