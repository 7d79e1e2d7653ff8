/*
 * Runs a neural walking policy for ten leg joints inside the control tick. Each call to run checks
 * the measurement, then moves through the stages: warm-up loads the network and holds the default
 * pose, after which every decimation-th tick computes new targets and the ticks between resend the
 * last ones. On a policy tick the measurement becomes member buffers, these become the
 * observation, and the network's clipped action is scaled and added to the default pose. The
 * action also feeds the next observation, so the order of these steps matters.
 */
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple_rl_walk.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "velmora_core/logger.hpp"
#include "velmora_core/nn/checkpoint.hpp"

namespace velmora_qvx::algorithm::qv1::simple {

using velmora_core::AlgorithmStage;
using velmora_core::FlagState;
using velmora_core::FunctionResult;
using velmora_core::Logger;
using velmora_core::WalkCommand;
using velmora_core::WalkMeasurement;
namespace fs = std::filesystem;
namespace nn = velmora_core::nn;

namespace {

constexpr const char* kModel = "AlgorithmQV1SimpleRLAirtimeControlModel";

// Reference gains per leg joint (hip roll, hip yaw, hip pitch, knee, ankle pitch): the stiffness
// gives these at an error of 45 degrees.
constexpr std::array<double, 5> kReferenceGain{60.0, 45.0, 130.0, 130.0, 16.0};
// Action bounds before widening, left leg then right leg (rad).
constexpr std::array<float, 10> kUpper{0.79f, 0.7f, 0.7f, 1.92f, 0.52f,
                                       0.09f, 0.7f, 0.7f, 1.92f, 0.52f};
// Hip roll is mirrored between the legs: the left range is -0.09 to 0.79 and the right -0.79 to
// 0.09. The other joints have equal ranges on both sides.
constexpr std::array<float, 10> kLower{-0.09f, -0.7f, -1.75f, -0.09f, -1.05f,
                                       -0.79f, -0.7f, -1.75f, -0.09f, -1.05f};

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// True for an empty span, which lets absent initial outputs pass.
bool finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

// Throws on bad settings but does not read the checkpoint; that waits for the first warm-up tick.
AlgorithmQV1SimpleRLAirtimeControlModel::AlgorithmQV1SimpleRLAirtimeControlModel(
    const AirtimeWalkSettings& settings) {
  dt = checked_period(settings.dt, kModel);
  // The decimation truncated; one below 1 would divide the tick counter by zero or never run.
  const double d = std::trunc(settings.decimation);
  // Tested after truncation, so 0.9 becomes 0 and is refused while 4.7 becomes 4. The upper bound
  // keeps the cast to int defined.
  if (!std::isfinite(d) || d < 1.0 || d > INT_MAX) {
    const auto message =
        fmt::format("{}: decimation must be at least 1, got {}", kModel, settings.decimation);
    Logger::instance().print_error(message);
    throw ControlModelConfigError(message);
  }
  decimation = static_cast<int>(d);
  // The default clock is monotonic, so a change of the system time cannot shorten or stretch the
  // warm-up.
  clock_ = settings.clock ? settings.clock : std::function<double()>(monotonic_seconds);
  // An explicit file path is used as it stands; the "qv1/simple/walk_model.pt" tail is appended
  // only to a directory, given or default.
  checkpoint_file_ =
      settings.model_file_path
          ? checked_absolute(*settings.model_file_path, kModel, "model_file_path")
          : (settings.network_directory
                 ? checked_absolute(*settings.network_directory, kModel, "network_directory")
                 : default_network_directory()) /
                "qv1" / "simple" / "walk_model.pt";

  for (int i = 0; i < 10; ++i) {
    joint_default_position_tensor[i] = static_cast<float>(joint_default_position[i]);
  }
  pd_control_kp_real_robot.resize(10);
  pd_control_kd_real_robot.resize(10);
  for (int i = 0; i < 10; ++i) {
    // The index i % 5 gives both legs the same gains. For hip roll, 60 / 0.7854 gives a stiffness
    // of about 76.4, and the damping is a quarter of that, about 19.1.
    pd_control_kp_real_robot[i] = kReferenceGain[i % 5] / (0.25 * std::numbers::pi);
    pd_control_kd_real_robot[i] = pd_control_kp_real_robot[i] / 10 * 2.5;
  }
  set_pd_torque_drive_flags(10);
  init_actor();
}

AlgorithmQV1SimpleRLAirtimeControlModel::~AlgorithmQV1SimpleRLAirtimeControlModel() = default;

// Runs at construction and again when warm-up ends, so the policy starts from cleared buffers.
void AlgorithmQV1SimpleRLAirtimeControlModel::init_actor() {
  nn_actor_input.fill(0.0f);
  nn_actor_input_action.fill(0.0f);
  nn_actor_output_raw.fill(0.0f);
  nn_actor_output.fill(0.0f);
  nn_actor_output_scale.fill(nn_act_scale_action);
  // The bounds widened by 15 degrees each way, in single precision.
  const auto widen = static_cast<float>(0.25 * std::numbers::pi / 3);
  for (int i = 0; i < 10; ++i) {
    // For the left hip roll this gives 0.79 + 0.2618 = 1.0518 at the top and -0.09 - 0.2618 =
    // -0.3518 at the bottom.
    nn_actor_output_clip_max[i] = kUpper[i] + widen;
    nn_actor_output_clip_min[i] = kLower[i] - widen;
  }
}

// A failure can repeat on every control tick, so lines are rate limited; the next line let through
// tells how many were held back.
void AlgorithmQV1SimpleRLAirtimeControlModel::fail_log(const std::string& message) {
  std::size_t suppressed = 0;
  if (!fail_limit_.allow(base::LogRateLimit::Clock::now(), suppressed)) return;
  Logger::instance().print_error(
      suppressed ? fmt::format("{} ({} more since the last line)", message, suppressed) : message);
}

// Does its work once and returns at once afterwards. A failure leaves nn_actor empty, so a later
// call tries the file again.
bool AlgorithmQV1SimpleRLAirtimeControlModel::load_actor() {
  if (nn_actor) return true;
  model_file_path = checkpoint_file_;
  nn::use_one_inference_thread();  // the policy runs inside the control tick
  try {
    const nn::Checkpoint checkpoint(model_file_path);
    nn::ActorCriticMLP actor(num_actor_obs, num_critc_obs, num_action, {512, 256, 128},
                             {512, 256, 128});
    checkpoint.load("model_state_dict", actor);
    nn_actor.emplace(std::move(actor));  // kept only once it has loaded
    return true;
  } catch (const std::exception& e) {
    fail_log(fmt::format("{}: {}", kModel, base::log_text(e.what())));
    return false;
  }
}

// Runs before any state changes, so a refused measurement leaves the stage, buffers and command as
// they were. Sizes are checked first because later code indexes ten entries without checks.
// Initial outputs may be empty, and entries past the tenth are ignored.
bool AlgorithmQV1SimpleRLAirtimeControlModel::accept(const WalkMeasurement& m) {
  if (m.joint_measured_position_urdf.size() != 10 || m.joint_measured_velocity_urdf.size() != 10 ||
      (!m.init_output.empty() && m.init_output.size() < 10)) {
    fail_log(fmt::format(
        "{}: expected 10 joint positions and velocities and at least 10 initial outputs, got "
        "{}, {} and {}",
        kModel, m.joint_measured_position_urdf.size(), m.joint_measured_velocity_urdf.size(),
        m.init_output.size()));
    return false;
  }
  if (!finite(m.joint_measured_position_urdf) || !finite(m.joint_measured_velocity_urdf) ||
      !finite(m.init_output.first(std::min<std::size_t>(m.init_output.size(), 10))) ||
      !finite(m.commands) || !finite(m.base_measured_quat_to_world) ||
      !finite(m.base_measured_rpy_vel_to_self)) {
    fail_log(fmt::format("{}: a measurement or command is not finite; nothing sent", kModel));
    return false;
  }
  return true;
}

FunctionResult AlgorithmQV1SimpleRLAirtimeControlModel::run(const WalkMeasurement& m,
                                                            WalkCommand& command) {
  if (!accept(m)) return FunctionResult::FAIL;
  // Falls through to the warm-up block in the same call, so the first tick already sends a
  // command. Clearing the flag makes the first policy tick seed the previous action again.
  if (stage == AlgorithmStage::STAGE_INIT) {
    flag_buffer_inited = FlagState::CLEAR;
    decimation_count = 0;
    stage = AlgorithmStage::STAGE_WARM_UP;
  }
  if (stage == AlgorithmStage::STAGE_START) {
    decimation_count = 0;
    stage = AlgorithmStage::STAGE_WARM_UP;
  }
  if (stage == AlgorithmStage::STAGE_WARM_UP) {
    if (!load_actor()) return FunctionResult::FAIL;
    // One pass to warm the library's kernels; its result is not used.
    if (!policy_forward(*nn_actor, nn_actor_input, scratch_, forward_error_)) {
      fail_log(fmt::format("{}: the actor pass failed: {}", kModel, forward_error_));
      return FunctionResult::FAIL;
    }
    // The timer starts after the first successful load and pass, so the time spent loading does
    // not count as warm-up.
    if (!warmup_start_time) warmup_start_time = clock_();
    if (clock_() - *warmup_start_time >= warmup_period) {
      init_actor();
      stage = AlgorithmStage::STAGE_RUN;
    }
    // The tick that ends the warm-up still sends the default pose; the policy takes over on the
    // next one.
    target_joint_position = joint_default_position_tensor;
    emit(command);
    return FunctionResult::SUCCESS;
  }
  // With a decimation of 4 the policy runs at counts 0, 4 and 8, and counts 1 to 3 resend the
  // target it left.
  if (decimation_count % decimation != 0) {
    ++decimation_count;
    emit(command);
    return FunctionResult::SUCCESS;
  }
  ++decimation_count;
  // Must precede update_buffer, which copies the seeded nn_actor_output into the observation's
  // previous action.
  if (flag_buffer_inited == FlagState::CLEAR) {
    init_buffer(m);
    flag_buffer_inited = FlagState::SET;
  }
  update_buffer(m);
  // Makes sure that nn_actor holds a network before actor_nn dereferences it.
  if (!load_actor()) return FunctionResult::FAIL;
  if (!actor_obs() || !actor_nn()) return FunctionResult::FAIL;
  actor_output();
  emit(command);
  return FunctionResult::SUCCESS;
}

// Inverts actor_output: a target of 0.6 on a knee whose default is 0.5236 becomes 0.0764 divided
// by the scale. Without initial outputs the targets count as zero, not as the default pose.
void AlgorithmQV1SimpleRLAirtimeControlModel::init_buffer(const WalkMeasurement& m) {
  // The previous action that would have produced the owner's current targets.
  for (int i = 0; i < 10; ++i) {
    const float init = m.init_output.empty() ? 0.0f : static_cast<float>(m.init_output[i]);
    nn_actor_output[i] = (init - joint_default_position_tensor[i]) / nn_actor_output_scale[i];
  }
}

void AlgorithmQV1SimpleRLAirtimeControlModel::update_buffer(const WalkMeasurement& m) {
  const std::array<const std::array<float, 2>*, 3> ranges{&command_linear_velocity_x_range,
                                                          &command_linear_velocity_y_range,
                                                          &command_angular_velocity_yaw_range};
  for (int k = 0; k < 3; ++k) {
    // Commands beyond the policy's ranges are limited, not refused.
    commands[k] = std::clamp(static_cast<float>(m.commands[k]), (*ranges[k])[0], (*ranges[k])[1]);
  }
  for (int k = 0; k < 4; ++k) {
    base_quat_to_world[k] = static_cast<float>(m.base_measured_quat_to_world[k]);
  }
  // Turns the world's gravity vector into the base's frame, so tilt shows up in the observation.
  // The identity orientation leaves it unchanged. It needs the quaternion copied just above.
  base_project_gravity = nn::quat_rotate_inverse(base_quat_to_world, gravity_vector);
  for (int k = 0; k < 3; ++k) {
    base_rpy_vel_to_self[k] = static_cast<float>(m.base_measured_rpy_vel_to_self[k]);
  }
  for (int i = 0; i < 10; ++i) {
    measured_joint_position[i] = static_cast<float>(m.joint_measured_position_urdf[i]);
    measured_joint_position_offset[i] =
        measured_joint_position[i] - joint_default_position_tensor[i];
    measured_joint_velocity[i] = static_cast<float>(m.joint_measured_velocity_urdf[i]);
  }
  // Keeps the last action, after clipping, before actor_nn overwrites it.
  nn_actor_input_action = nn_actor_output;
}

// Packs the observation in the order the network expects: angular velocity, gravity, commands,
// joint offsets, joint velocities, previous action, that is 3 + 3 + 3 + 10 + 10 + 10 = 39 values.
// Changing the order would still run but feed the network wrong inputs.
bool AlgorithmQV1SimpleRLAirtimeControlModel::actor_obs() {
  if (ac_profile != "QV1T1-airtime") {
    fail_log(fmt::format("{}: Unknown ac_profile: {}", kModel, base::log_text(ac_profile)));
    return false;
  }
  float* o = nn_actor_input.data();
  o = std::copy(base_rpy_vel_to_self.begin(), base_rpy_vel_to_self.end(), o);
  o = std::copy(base_project_gravity.begin(), base_project_gravity.end(), o);
  o = std::copy(commands.begin(), commands.end(), o);
  o = std::copy(measured_joint_position_offset.begin(), measured_joint_position_offset.end(), o);
  o = std::copy(measured_joint_velocity.begin(), measured_joint_velocity.end(), o);
  std::copy(nn_actor_input_action.begin(), nn_actor_input_action.end(), o);
  return true;
}

bool AlgorithmQV1SimpleRLAirtimeControlModel::actor_nn() {
  if (!policy_forward(*nn_actor, nn_actor_input, nn_actor_output_raw, forward_error_)) {
    fail_log(fmt::format("{}: the actor pass failed: {}", kModel, forward_error_));
    return false;
  }
  // The limits apply to the action before scaling, and the clipped value is also what the next
  // observation sees.
  clip_action(nn_actor_output_raw, nn_actor_output_clip_min, nn_actor_output_clip_max,
              nn_actor_output);
  return true;
}

// Actions are offsets from the default pose, so a zero action commands exactly that pose.
void AlgorithmQV1SimpleRLAirtimeControlModel::actor_output() {
  for (int i = 0; i < 10; ++i) {
    target_joint_position_offset[i] = nn_actor_output[i] * nn_actor_output_scale[i];
    target_joint_position[i] = target_joint_position_offset[i] + joint_default_position_tensor[i];
  }
}

// Sizes the caller's vector first, since std::copy does not grow it. Failed ticks return before
// reaching this, leaving the command untouched.
void AlgorithmQV1SimpleRLAirtimeControlModel::emit(WalkCommand& command) const {
  command.joint_pd_control_target.resize(10);
  std::copy(target_joint_position.begin(), target_joint_position.end(),
            command.joint_pd_control_target.begin());
}

}  // namespace velmora_qvx::algorithm::qv1::simple
