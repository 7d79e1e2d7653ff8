/*
 * Runs a learned walking policy as a staged controller that turns measured robot state into joint
 * position targets. The constructor checks the configuration, sizes the buffers and loads the
 * networks. run() passes through a warm-up, then evaluates the policy on one call in every
 * `decimation` and repeats the last targets in between. On a policy tick update_buffer conditions
 * the measurements, encoder_run, where the variant has one, replaces velocity and height with
 * estimates, and actor_run builds the observation and computes the targets that emit copies out.
 * The previous action, histories, filters and gait clock carry over between ticks, so this order
 * matters.
 */
#include "velmora_qvx/algorithm/nohla_rl_walker.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "velmora_core/logger.hpp"
#include "velmora_core/nn/networks.hpp"
#include "velmora_core/nn/script_network.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/tools/low_pass_filter.hpp"

namespace velmora_qvx::algorithm {

using velmora_core::AlgorithmStage;
using velmora_core::FlagState;
using velmora_core::FunctionResult;
using velmora_core::Logger;
using velmora_core::WalkCommand;
using velmora_core::WalkMeasurement;
namespace fs = std::filesystem;

namespace {

constexpr const char* kModel = "AlgorithmQV1NohlaRLWalkControlModel";
constexpr const char* kDecimationError =
    "AlgorithmQV1NohlaRLWalkControlModel: Decimation factor must be greater than 1!!!";

// Logs before throwing, so the message is recorded even when the caller swallows the exception.
[[noreturn]] void config_error(const std::string& message) {
  Logger::instance().print_error(message);
  throw ControlModelConfigError(message);
}

// Loads a TorchScript network, in evaluation mode, and checks, on a zero row, that it maps
// (1, inputs) float rows to (1, outputs) float rows.
velmora_core::nn::ScriptNetwork load_network(const fs::path& file, const char* role, int64_t inputs,
                                             int64_t outputs) {
  // With the error_code form, a path that cannot be examined counts as missing instead of raising
  // a filesystem exception. Absence has its own exception type, so a caller can tell it from a
  // file that exists but does not load.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    throw NetworkFileMissing(
        fmt::format("Load {} model error: {}: no such file", role, base::log_text(file.string())));
  }
  try {
    return velmora_core::nn::ScriptNetwork::load(file, inputs, outputs,
                                                 velmora_core::nn::ScriptNetwork::Mode::evaluation);
  } catch (const std::runtime_error& e) {
    // The text names the file and why.
    const auto message = fmt::format("Load {} model error: {}", role, base::log_text(e.what()));
    Logger::instance().print_error(message);
    throw NetworkLoadError(message);
  }
}

// The steady clock does not follow wall-clock adjustments, so the warm-up cannot be cut short or
// stretched by them. Its origin is arbitrary; only differences between readings mean anything.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Holds the networks behind a pointer. The encoder stays empty for a variant without one, and
// warm_up and run test for that before using it.
struct NohlaRLWalker::Networks {
  std::optional<velmora_core::nn::ScriptNetwork> actor;
  std::optional<velmora_core::nn::ScriptNetwork> encoder;
  std::vector<float> scratch;  // results of the warm-up passes, discarded
  std::string error;

  // One forward pass of `network` on `input` (a (1, n_in) row); its (1, n_out) result into
  // `output`. False, logged, when the pass fails or returns another shape.
  bool forward(velmora_core::nn::ScriptNetwork& network, const char* role,
               std::vector<float>& input, float* output, std::size_t n_out) {
    if (network.forward(input, std::span<float>(output, n_out), error)) return true;
    Logger::instance().print_error(
        fmt::format("walking policy: the {} network pass failed: {}", role, base::log_text(error)));
    return false;
  }
};

// The order of steps matters: the decimation needs dt, the averaging and filter weights need the
// policy period formed from both, and the encoder's expected input width is read from a window
// that init_encoder must already have sized.
NohlaRLWalker::NohlaRLWalker(const NohlaWalkerTable& table, const NohlaWalkSettings& settings)
    : joints_(table.joints), networks_(std::make_unique<Networks>()) {
  const int n = table.joints;

  joint_default_position_real_robot_whole_body.assign(table.whole_body_pose.begin(),
                                                      table.whole_body_pose.end());
  num_of_joints = n;
  set_pd_torque_drive_flags(n);
  index_of_joints_real_robot.assign(table.robot_joints.begin(), table.robot_joints.end());
  pd_control_kp_real_robot.assign(table.kp.begin(), table.kp.end());
  pd_control_kd_real_robot.assign(table.kd.begin(), table.kd.end());

  // The period and the decimation: a zero or non-finite period, or a decimation below 1, is a
  // configuration error for the caller, never the end of the process.
  dt = checked_period(settings.dt, kModel);
  double d = 0.0;
  // An explicit non-zero decimation wins and is truncated, so 2.7 becomes 2 and 0.5 becomes 0,
  // which is rejected below. Absent or zero, it is derived from the control frequency: a frequency
  // of 50 with a dt of 0.005 would give 4.
  if (settings.decimation && *settings.decimation != 0.0) {
    // NaN compares unequal to zero and so reaches this test; the range checks below would let it
    // through, since every ordered comparison with NaN is false.
    if (!std::isfinite(*settings.decimation)) config_error(kDecimationError);
    d = std::trunc(*settings.decimation);
  } else {
    d = std::trunc(1.0 / control_frequency / dt);
  }
  if (d < 1.0) config_error(kDecimationError);
  // Checked while still a double, because converting a value outside the range of int is undefined
  // behaviour.
  if (d > INT_MAX) {
    config_error(fmt::format("AlgorithmQV1NohlaRLWalkControlModel: decimation {} is too large", d));
  }
  decimation = static_cast<int>(d);
  decimation_count = 0;
  warmup_period = settings.warmup_period;
  clock_ = settings.clock ? settings.clock : std::function<double()>(monotonic_seconds);

  num_of_joints_controlled = n;
  index_of_joints_controlled.resize(n);
  // The identity mapping: each joint of the table is controlled, in table order.
  for (int i = 0; i < n; ++i) index_of_joints_controlled[i] = i;
  joint_default_position.assign(table.default_pose.begin(), table.default_pose.end());
  joint_default_position_tensor.resize(n);
  for (int i = 0; i < n; ++i) {
    joint_default_position_tensor[i] = static_cast<float>(table.default_pose[i]);
  }
  num_actor_obs = table.actor_obs;
  num_actor_act = n;
  measured_joint_position.assign(n, 0.0f);
  measured_joint_position_offset.assign(n, 0.0f);
  measured_joint_velocity.assign(n, 0.0f);

  // The time between two policy ticks, not between two calls of run(): a dt of 0.005 with a
  // decimation of 4 gives 0.02. The gait clock, the averages and the joint-rate filter all advance
  // at this pace.
  gait_clock_dt = dt * decimation;
  // The averaging weights are ratios formed in double and stored as floats.
  base_linear_velocity_avg_factor = {static_cast<float>(2.0 * gait_clock_dt / gait_clock_period),
                                     static_cast<float>(gait_clock_dt / gait_clock_period), 0.0f};
  // Only yaw gets a non-zero weight; the zero entries leave their averages at the starting value,
  // and actor_run reads none of those.
  base_angular_velocity_avg_factor = {0.0f, 0.0f,
                                      static_cast<float>(gait_clock_dt / gait_clock_period)};

  init_actor();
  has_encoder_ = table.encoder;
  // init_encoder returns early unless has_encoder_ is set, so both flags come before it.
  flag_use_encoder = table.encoder ? FlagState::SET : FlagState::CLEAR;
  init_encoder();
  // Designed for the policy period because update_buffer applies the filter once per policy tick.
  filter_for_dof_vel_gamma = tools::low_pass_weights(50.0, 0.707, gait_clock_dt).gamma;
  target_joint_position_offset.assign(n, 0.0f);
  target_joint_position.assign(n, 0.0f);

  // The networks: loaded and checked here, so that no tick ever meets a missing one.
  const auto files = network_files(table, settings);
  actor_model_file_path = files[0];
  networks_->actor = load_network(actor_model_file_path, "actor", num_actor_obs, n);
  if (table.encoder) {
    encoder_model_file_path = files[1];
    networks_->encoder = load_network(encoder_model_file_path, "encoder",
                                      static_cast<int64_t>(nn_encoder_input.size()), kEncoderOut);
  }
  // Large enough for the result of either network, since warm_up uses the same buffer for both.
  networks_->scratch.assign(std::max(n, kEncoderOut), 0.0f);
}

// Defined here because destroying the unique_ptr needs the complete Networks type.
NohlaRLWalker::~NohlaRLWalker() = default;

// Returns the actor first and the encoder second, the latter only for a variant that has one; the
// constructor indexes the result by that order. An explicit file path takes precedence over the
// directory layout, separately for each network.
std::vector<fs::path> NohlaRLWalker::network_files(const NohlaWalkerTable& table,
                                                   const NohlaWalkSettings& settings) {
  const fs::path directory =
      settings.network_directory
          ? checked_absolute(*settings.network_directory, kModel, "network_directory")
          : default_network_directory();
  const fs::path variant_dir = directory / table.robot_dir / "nohla";
  std::vector<fs::path> files{
      settings.actor_model_file_path
          ? checked_absolute(*settings.actor_model_file_path, kModel, "actor_model_file_path")
          : variant_dir / "actor.pt"};
  if (table.encoder) {
    files.push_back(
        settings.encoder_model_file_path
            ? checked_absolute(*settings.encoder_model_file_path, kModel, "encoder_model_file_path")
            : variant_dir / "encoder.pt");
  }
  return files;
}

// Called at construction and again when the warm-up ends. A zero previous action stands for the
// default pose, because targets are offsets from it.
void NohlaRLWalker::init_actor() {
  const std::size_t n = joints_;
  nn_actor_input.assign(num_actor_obs, 0.0f);
  nn_actor_input_history_measured_joint_position_offset.assign(kHistoryLength * n, 0.0f);
  nn_actor_input_history_measured_joint_velocity.assign(kHistoryLength * n, 0.0f);
  nn_actor_output_raw.assign(n, 0.0f);
  nn_actor_output.assign(n, 0.0f);
}

void NohlaRLWalker::init_encoder() {
  if (!has_encoder_) return;  // a variant without encoder keeps no window
  // A frame holds three values per joint plus the three gravity components, so 12 joints would
  // make it 39 floats.
  nn_encoder_input.assign(kEncoderFrames * (3 * joints_ + 3), 0.0f);
  nn_encoder_output.fill(0.0f);
}

// Each failing path returns before emit, so the command is left as the caller passed it.
FunctionResult NohlaRLWalker::run(const WalkMeasurement& m, WalkCommand& command) {
  const std::size_t n = joints_;
  // Sizes are checked before any state changes, because the loops further down index these inputs
  // by joint without bounds checks. An empty init_output is accepted and read as zeros by
  // init_buffer.
  if (m.joint_measured_position_urdf.size() != n || m.joint_measured_velocity_urdf.size() != n ||
      (!m.init_output.empty() && m.init_output.size() != n)) {
    Logger::instance().print_error(fmt::format(
        "walking policy: expected {} joint positions, velocities and initial outputs, got {}, "
        "{} and {}",
        n, m.joint_measured_position_urdf.size(), m.joint_measured_velocity_urdf.size(),
        m.init_output.size()));
    return FunctionResult::FAIL;
  }

  // INIT also clears the buffer flag, so the next policy tick seeds the previous action from
  // init_output. START leaves that flag as it is.
  if (stage == AlgorithmStage::STAGE_INIT) {
    flag_buffer_inited = FlagState::CLEAR;
    decimation_count = 0;
    stage = AlgorithmStage::STAGE_WARM_UP;
  }
  if (stage == AlgorithmStage::STAGE_START) {
    decimation_count = 0;
    stage = AlgorithmStage::STAGE_WARM_UP;
  }
  // The default pose is commanded throughout the warm-up, including on the call that completes it;
  // the policy takes over on the following call.
  if (stage == AlgorithmStage::STAGE_WARM_UP) {
    if (!warm_up()) return FunctionResult::FAIL;
    target_joint_position = joint_default_position_tensor;
    emit(command);
    return FunctionResult::SUCCESS;
  }

  // The counter is tested before it grows: the first call after the warm-up is a policy tick.
  if (decimation_count % decimation != 0) {
    ++decimation_count;
    emit(command);
    return FunctionResult::SUCCESS;
  }
  // Advanced before the networks run, so a tick whose pass fails still uses up its slot, and the
  // calls up to the next policy tick resend the older targets.
  ++decimation_count;

  // Has to wait until the warm-up is over, because init_actor zeroes the previous action that is
  // seeded here.
  if (flag_buffer_inited == FlagState::CLEAR) {
    init_buffer(m.init_output);
    flag_buffer_inited = FlagState::SET;
  }
  update_buffer(m);
  std::array<float, 3> position{};
  std::array<float, 3> velocity{};
  for (int k = 0; k < 3; ++k) {
    position[k] = static_cast<float>(m.base_measured_xyz_to_world[k]);
    velocity[k] = static_cast<float>(m.base_measured_xyz_vel_to_self[k]);
  }
  // The measured values stand unless an encoder runs, which overwrites the velocity and the height
  // but leaves horizontal position alone.
  if (flag_use_encoder == FlagState::SET && networks_->encoder &&
      !encoder_run(position, velocity)) {
    return FunctionResult::FAIL;
  }
  // Stored only once the encoder has succeeded; actor_run reads the members, not the locals.
  base_xyz_to_world = position;
  base_xyz_vel_to_self = velocity;
  if (!actor_run()) return FunctionResult::FAIL;
  emit(command);
  return FunctionResult::SUCCESS;
}

// Exercises the networks on the current inputs and discards the results, so that the slow first
// passes typical of TorchScript fall before the policy is in control.
bool NohlaRLWalker::warm_up() {
  auto& nets = *networks_;
  if (!nets.forward(*nets.actor, "actor", nn_actor_input, nets.scratch.data(), joints_)) {
    return false;
  }
  if (nets.encoder &&
      !nets.forward(*nets.encoder, "encoder", nn_encoder_input, nets.scratch.data(), kEncoderOut)) {
    return false;
  }
  // The clock starts after the first successful passes, so their duration does not count. Even a
  // warm-up period of zero therefore requires one good pass of each network.
  if (!warmup_start_time) warmup_start_time = clock_();
  if (clock_() - *warmup_start_time >= warmup_period) {
    // Nothing of the warm-up passes survives: the histories and the window start empty.
    init_actor();
    init_encoder();
    stage = AlgorithmStage::STAGE_RUN;
    Logger::instance().print_info("Warmup done. Running algorithm...");
  }
  return true;
}

void NohlaRLWalker::init_buffer(std::span<const double> init_output) {
  base_xyz_to_world[2] = static_cast<float>(base_height_target);
  // The previous action whose target is the initial output.
  for (int i = 0; i < joints_; ++i) {
    const float init = init_output.empty() ? 0.0f : static_cast<float>(init_output[i]);
    // Inverts the target formula of actor_run. With an initial output of 0.3, a default of 0.1 and
    // a scale of 0.25, the action is 0.8, and 0.8 x 0.25 + 0.1 returns 0.3.
    nn_actor_output[i] = (init - joint_default_position_tensor[i]) / nn_act_scale_action;
  }
}

void NohlaRLWalker::update_buffer(const WalkMeasurement& m) {
  // Dead band on the single-precision command: small components are noise, and a planar speed
  // of 0.1 m/s or less means standing. Both tests are strict; the yaw rate keeps its value in
  // the second.
  std::array<float, 3> c{};
  for (int k = 0; k < 3; ++k) {
    c[k] = static_cast<float>(m.commands[k]);
    if (std::abs(c[k]) < 0.02f) c[k] = 0.0f;
  }
  const auto planar = static_cast<float>(
      std::sqrt(static_cast<double>(c[0]) * c[0] + static_cast<double>(c[1]) * c[1]));
  // Components of 0.06 and 0.07 make a speed of about 0.092 and become zero, while 0.08 and 0.08
  // make about 0.113 and pass. The negated comparison also sends a NaN speed to standing.
  if (!(planar > 0.1f)) c[0] = c[1] = 0.0f;
  commands = {
      std::clamp(c[0], command_linear_velocity_x_range[0], command_linear_velocity_x_range[1]),
      std::clamp(c[1], command_linear_velocity_y_range[0], command_linear_velocity_y_range[1]),
      std::clamp(c[2], command_angular_velocity_yaw_range[0],
                 command_angular_velocity_yaw_range[1])};

  for (int k = 0; k < 4; ++k) {
    base_quat_to_world[k] = static_cast<float>(m.base_measured_quat_to_world[k]);
  }
  // Uses the quaternion just stored, so it must follow that loop; the result is the gravity vector
  // seen from the robot's base.
  base_project_gravity = velmora_core::nn::quat_rotate_inverse(base_quat_to_world, gravity_vector);
  for (int k = 0; k < 3; ++k) {
    base_rpy_vel_to_self[k] = static_cast<float>(m.base_measured_rpy_vel_to_self[k]);
  }
  // The joint-rate filter: input weight and its complement formed in double, each rounded to
  // float, the blend in float.
  const auto gamma = static_cast<float>(filter_for_dof_vel_gamma);
  const auto keep = static_cast<float>(1.0 - filter_for_dof_vel_gamma);
  for (int i = 0; i < joints_; ++i) {
    measured_joint_position[i] = static_cast<float>(m.joint_measured_position_urdf[i]);
    measured_joint_position_offset[i] =
        measured_joint_position[i] - joint_default_position_tensor[i];
    const auto rate = static_cast<float>(m.joint_measured_velocity_urdf[i]);
    // The old filtered value is the filter's state. With a gamma of 0.2, a new rate of 1.0 and a
    // state of 0.5, the result is 0.6. Rates measured on calls between policy ticks never enter
    // it.
    measured_joint_velocity[i] = rate * gamma + measured_joint_velocity[i] * keep;
  }
}

bool NohlaRLWalker::encoder_run(std::array<float, 3>& base_position,
                                std::array<float, 3>& base_velocity) {
  // Drop the oldest frame, append this tick's: joint offsets, rates, the previous action (the
  // actor has not run yet this tick) and the gravity direction.
  const std::size_t n = joints_;
  const std::size_t frame = 3 * n + 3;
  std::copy(nn_encoder_input.begin() + frame, nn_encoder_input.end(), nn_encoder_input.begin());
  // Frames run from oldest to newest, so this tick's frame takes the last slot.
  float* f = nn_encoder_input.data() + (kEncoderFrames - 1) * frame;
  for (std::size_t i = 0; i < n; ++i) {
    f[i] = measured_joint_position_offset[i] * nn_obs_scale_dof_pos;
    f[n + i] = measured_joint_velocity[i] * nn_obs_scale_dof_vel;
    f[2 * n + i] = nn_actor_output[i];
  }
  for (std::size_t k = 0; k < 3; ++k) f[3 * n + k] = base_project_gravity[k] * nn_obs_scale_gravity;
  if (!networks_->forward(*networks_->encoder, "encoder", nn_encoder_input,
                          nn_encoder_output.data(), kEncoderOut)) {
    return false;
  }
  // The estimates are in observation units: velocity x 2.0, (height - 0.85) x 5.0.
  for (int k = 0; k < 3; ++k) base_velocity[k] = nn_encoder_output[k] / nn_obs_scale_lin_vel;
  // Undoes the observation scaling: a fourth output of -0.25 becomes -0.05, and adding 0.85 gives
  // a height of 0.80.
  base_position[2] =
      nn_encoder_output[3] / nn_obs_scale_height + static_cast<float>(base_height_target);
  return true;
}

// If the network pass fails, the action, histories and targets keep their earlier values, but the
// gait clock and the velocity averages have already advanced.
bool NohlaRLWalker::actor_run() {
  const std::size_t n = joints_;

  // Gait phase of this tick, taken before the clock advances: t / T in double, the rest in
  // float.
  const auto cycles = static_cast<float>(gait_clock_time / gait_clock_period);
  for (int ch = 0; ch < 2; ++ch) {
    // The channel's offset shifts its phase, and subtracting the floor keeps the fraction: 2.75
    // cycles with an offset of 0.5 give 3.25, hence a phase of 0.25.
    const float x = cycles + gait_phase_theta[ch];
    gait_phase[ch] = x - std::floor(x);
  }
  gait_clock_time += gait_clock_dt;

  const float height_offset =
      std::clamp(base_xyz_to_world[2] - static_cast<float>(base_height_target), -1.0f, 1.0f);
  for (int k = 0; k < 3; ++k) {
    // An exponential average: the weight goes to the new value and the rest to the old. A policy
    // period of 0.02 and a gait period of 0.8 would give weights of 0.05 for x and 0.025 for y.
    base_linear_velocity_avg[k] =
        base_linear_velocity_avg_factor[k] * base_xyz_vel_to_self[k] +
        (1.0f - base_linear_velocity_avg_factor[k]) * base_linear_velocity_avg[k];
    base_angular_velocity_avg[k] =
        base_angular_velocity_avg_factor[k] * base_rpy_vel_to_self[k] +
        (1.0f - base_angular_velocity_avg_factor[k]) * base_angular_velocity_avg[k];
  }

  // The observation (layout in the header).
  float* o = nn_actor_input.data();
  for (int k = 0; k < 3; ++k) {
    o[k] = base_xyz_vel_to_self[k] * nn_obs_scale_lin_vel;
    o[3 + k] = base_rpy_vel_to_self[k] * nn_obs_scale_ang_vel;
    o[6 + k] = base_project_gravity[k] * nn_obs_scale_gravity;
    o[9 + k] = commands[k] * nn_obs_scale_command[k];
  }
  o += 12;
  for (std::size_t i = 0; i < n; ++i) {
    o[i] = measured_joint_position_offset[i] * nn_obs_scale_dof_pos;
    o[n + i] = measured_joint_velocity[i] * nn_obs_scale_dof_vel;
    o[2 * n + i] = nn_actor_output[i];  // the previous action
  }
  o += 3 * n;
  const auto two_pi = static_cast<float>(2.0 * std::numbers::pi);
  for (int ch = 0; ch < 2; ++ch) {
    // Sine and cosine make the phase continuous across its wrap, so 0.99 and 0.01 look close to
    // the network. A phase of 0.25 gives 1 and roughly 0.
    o[ch] = std::sin(two_pi * gait_phase[ch]);
    o[2 + ch] = std::cos(two_pi * gait_phase[ch]);
    o[4 + ch] = (*gait_phase_ratio)[ch];
  }
  o[6] = height_offset * nn_obs_scale_height;
  o[7] = base_linear_velocity_avg[0] * nn_obs_scale_lin_vel;
  o[8] = base_linear_velocity_avg[1] * nn_obs_scale_lin_vel;
  o[9] = base_angular_velocity_avg[2] * nn_obs_scale_ang_vel;
  o += 10;
  const std::size_t history = kHistoryLength * n;
  for (std::size_t i = 0; i < history; ++i) {
    // The histories hold unscaled values, oldest frame first, and are scaled only here; all
    // position offsets come before all rates.
    o[i] = nn_actor_input_history_measured_joint_position_offset[i] * nn_obs_scale_dof_pos;
    o[history + i] = nn_actor_input_history_measured_joint_velocity[i] * nn_obs_scale_dof_vel;
  }

  if (!networks_->forward(*networks_->actor, "actor", nn_actor_input, nn_actor_output_raw.data(),
                          n)) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // The clipped action, not the raw one, drives the targets and is what later observations see
    // as the previous action.
    nn_actor_output[i] =
        std::clamp(nn_actor_output_raw[i], -nn_actor_output_clip, nn_actor_output_clip);
  }

  // The histories take this tick's values after the network has seen the previous five.
  auto push = [n](std::vector<float>& h, const std::vector<float>& now) {
    // Shifts the history by one frame of n values. With 12 joints and five frames, elements 12 to
    // 59 move to 0 to 47 and the new frame fills 48 to 59.
    std::copy(h.begin() + n, h.end(), h.begin());
    std::copy(now.begin(), now.end(), h.end() - n);
  };
  push(nn_actor_input_history_measured_joint_position_offset, measured_joint_position_offset);
  push(nn_actor_input_history_measured_joint_velocity, measured_joint_velocity);

  for (std::size_t i = 0; i < n; ++i) {
    // A zero action holds the default pose. These targets persist in the member and are resent
    // until the next policy tick.
    target_joint_position_offset[i] = nn_actor_output[i] * nn_act_scale_action;
    target_joint_position[i] = target_joint_position_offset[i] + joint_default_position_tensor[i];
  }
  return true;
}

// Resizes the output itself, so the caller may pass an empty command.
void NohlaRLWalker::emit(WalkCommand& command) const {
  command.joint_pd_control_target.resize(joints_);
  std::copy(target_joint_position.begin(), target_joint_position.end(),
            command.joint_pd_control_target.begin());
}

}  // namespace velmora_qvx::algorithm
