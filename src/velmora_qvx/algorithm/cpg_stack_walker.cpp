/*
 * Runs a trained network as a periodic joint-target controller for walking. The owner calls run()
 * once per control period: a warm-up loads the network and holds the default pose, then one call
 * in `decimation` evaluates the network and the others repeat the last targets. On a policy tick
 * the command passes a dead band, the gait generator is stepped and given its pattern, the
 * measurements are copied into members, and actor_run() builds the observation, appends it to the
 * history and turns the clipped output into targets. A failed call leaves the caller's command
 * untouched.
 */
#include "velmora_qvx/algorithm/cpg_stack_walker.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "velmora_core/logger.hpp"
#include "velmora_core/nn/networks.hpp"
#include "velmora_core/nn/script_network.hpp"
#include "velmora_qvx/algorithm/nohla_rl_walker.hpp"
#include "velmora_qvx/algorithm/qv1/qv1_joint_tables.hpp"
#include "velmora_qvx/base/log_text.hpp"

namespace velmora_qvx::algorithm {

using velmora_core::AlgorithmStage;
using velmora_core::FlagState;
using velmora_core::FunctionResult;
using velmora_core::Logger;
using velmora_core::WalkCommand;
using velmora_core::WalkMeasurement;
namespace fs = std::filesystem;

namespace {

// Logs before throwing, so the reason is on record even if a caller swallows the exception. It is
// reached only during construction.
[[noreturn]] void config_error(const std::string& message) {
  Logger::instance().print_error(message);
  throw ControlModelConfigError(message);
}

// A steady clock does not jump when the wall clock is set, but its epoch is arbitrary, so only
// differences between readings mean anything.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The control ticks per policy tick: the given number truncated, or the policy period over the
// control period, formed in this order ((1 / 50) / dt) and truncated. A period of zero, or a
// decimation below 1, has no sound policy rate: a configuration error, never a division by zero
// or a modulo by zero on a tick.
int resolve_decimation(const CpgStackVariant& v, const CpgStackWalkSettings& s,
                       double control_frequency) {
  if (!std::isfinite(s.dt) || s.dt <= 0.0) {
    config_error(fmt::format("{}: dt must be a positive, finite period in seconds, got {}",
                             v.class_name, s.dt));
  }
  double d = 0.0;
  // A decimation of 0 counts as absent and is derived. 2.7 gives 2, while 0.5, a negative number
  // or an infinity ends in the error below.
  if (s.decimation && *s.decimation != 0.0) {
    d = std::isfinite(*s.decimation) ? std::trunc(*s.decimation) : 0.0;
  } else {
    // At 50 Hz and dt 0.003 the ratio is 6.67 and gives 6, so the policy period becomes 0.018 s
    // rather than 0.02 s.
    d = std::trunc(1.0 / control_frequency / s.dt);
  }
  // Written as a negation so that NaN fails too; the upper bound keeps the cast to int defined.
  if (!(d >= 1.0) || d > INT_MAX) {
    config_error(fmt::format(
        "{}: the decimation must be a whole number of ticks from 1, got {} (dt {}, decimation {})",
        v.class_name, d, s.dt, s.decimation ? fmt::format("{}", *s.decimation) : "absent"));
  }
  return static_cast<int>(d);
}

// Runs in the initialiser list, so a bad dt or decimation throws before the constructor body
// starts. The 50.0 has to match control_frequency, with which the body resolves the decimation
// again; otherwise, when no decimation is given, the generator's dt could differ from the real
// policy period.
GaitGeneratorSettings gait_settings(const CpgStackVariant& v, const CpgStackWalkSettings& s) {
  const int decimation = resolve_decimation(v, s, 50.0);
  return {.num_envs = 1,
          .num_feet = 2,
          .dt = s.dt * decimation,  // the policy period
          .frequency = 1.25,
          .foot_height_target = {static_cast<float>(v.foot_height_target)},
          .device = "cpu"};
}

// An empty span counts as finite, which lets an absent init_output through.
bool finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

struct CpgStackWalker::Actor {
  // Empty until load_actor() succeeds; actor_run() relies on the warm-up having filled it.
  std::optional<velmora_core::nn::ScriptNetwork> network;
  std::vector<float> scratch;  // results of the warm-up passes, discarded
  std::string error;
  // Two limiters, so that repeated load failures and repeated bad inputs do not suppress each
  // other's lines.
  base::LogRateLimit load_log;
  base::LogRateLimit input_log;
};

// Keeps the address of v, not a copy, so the row has to outlive the walker. The order in the body
// matters: _init_actor() sizes its buffers from num_actor_obs and fills in the action scale, so
// both are set before it is called.
CpgStackWalker::CpgStackWalker(const CpgStackVariant& v, const CpgStackWalkSettings& settings)
    : gait_generator(gait_settings(v, settings)),
      variant_(&v),
      joints_(static_cast<int>(v.robot_joints.size())),
      actor_(std::make_unique<Actor>()) {
  const int n = joints_;
  dt = settings.dt;
  decimation = resolve_decimation(v, settings, control_frequency);
  decimation_count = 0;
  warmup_period = settings.warmup_period;
  clock_ = settings.clock ? settings.clock : std::function<double()>(monotonic_seconds);
  ac_profile = v.ac_profile;

  joint_default_position_real_robot_whole_body.assign(qv1::kQV1WholeBodyStandPose.begin(),
                                                      qv1::kQV1WholeBodyStandPose.end());
  num_of_joints = n;
  set_pd_torque_drive_flags(n);
  index_of_joints_real_robot.assign(v.robot_joints.begin(), v.robot_joints.end());
  pd_control_kp_real_robot.resize(n);
  pd_control_kd_real_robot.resize(n);
  for (int i = 0; i < n; ++i) {
    // The stiffness yields the listed torque at the listed error angle, and the damping is a tenth
    // of it times kd_factor. For 60 at 15 degrees kp is 229.2, and kd is 11.46 at factor 0.5 or
    // 57.3 at 2.5.
    const double kp = v.torque[i] / (v.angle_deg[i] * std::numbers::pi / 180.0);
    pd_control_kp_real_robot[i] = kp;
    pd_control_kd_real_robot[i] = kp / 10.0 * v.kd_factor;
  }
  num_of_joints_controlled = n;
  index_of_joints_controlled.resize(n);
  // The identity, since the row's tables are already cut down to the controlled joints; the
  // robot's own numbering stays in index_of_joints_real_robot.
  for (int i = 0; i < n; ++i) index_of_joints_controlled[i] = i;
  joint_default_position.assign(v.default_pose.begin(), v.default_pose.end());
  joint_default_position_tensor.resize(n);
  for (int i = 0; i < n; ++i)
    joint_default_position_tensor[i] = static_cast<float>(v.default_pose[i]);

  nn_obs_scale_lin_vel = v.scale_lin_vel;
  nn_obs_scale_ang_vel = v.scale_ang_vel;
  nn_obs_scale_command = {v.scale_lin_vel, v.scale_lin_vel, v.scale_ang_vel};
  nn_obs_scale_gravity = v.scale_gravity;
  nn_obs_scale_dof_pos = v.scale_dof_pos;
  nn_obs_scale_dof_vel = v.scale_dof_vel;
  nn_act_scale_action = v.scale_action;

  // Three triples (command, angular velocity, gravity), three values per joint and four gait
  // values: 49 for 12 joints, 43 for 10. actor_run() has to write exactly this many.
  num_actor_obs = 9 + 3 * n + 4;
  num_actor_act = n;
  measured_joint_position.assign(n, 0.0f);
  measured_joint_position_offset.assign(n, 0.0f);
  measured_joint_velocity.assign(n, 0.0f);
  _init_actor();

  swing_feet_height_target = v.foot_height_target;
  // Without a hold time the 0.0 is not compared with anything: the stand test returns before it
  // reads this member.
  required_time_of_flags_of_stand_command = v.stand_hold_time.value_or(0.0);
  target_joint_position_offset.assign(n, 0.0);
  target_joint_position.assign(n, 0.0);
  frame_.assign(num_actor_obs, 0.0f);
  gait_x_.resize(1, 2);
  gait_y_.resize(1, 2);

  // An explicit file wins, and network_directory is then not even checked. Nothing is opened here;
  // a missing file shows up in the warm-up.
  if (settings.actor_model_file_path) {
    if (!settings.actor_model_file_path->is_absolute()) {
      config_error(fmt::format("{}: actor_model_file_path must be an absolute path, got \"{}\"",
                               v.class_name,
                               base::log_text(settings.actor_model_file_path->string())));
    }
    actor_model_file_path = *settings.actor_model_file_path;
  } else {
    fs::path directory = default_network_directory();
    if (settings.network_directory) {
      if (!settings.network_directory->is_absolute()) {
        config_error(fmt::format("{}: network_directory must be an absolute path, got \"{}\"",
                                 v.class_name,
                                 base::log_text(settings.network_directory->string())));
      }
      directory = *settings.network_directory;
    }
    actor_model_file_path = directory / v.model_dir / v.default_model_file;
  }
}

// Defined here because destroying an Actor needs its full type.
CpgStackWalker::~CpgStackWalker() = default;

bool CpgStackWalker::actor_loaded() const { return actor_->network.has_value(); }

// Called by the constructor and again when the warm-up ends, so that the observation history and
// the previous action start from zeros.
void CpgStackWalker::_init_actor() {
  const int n = joints_;
  nn_actor_input_length = num_actor_obs * num_actor_obs_stack;
  nn_actor_input.assign(nn_actor_input_length, 0.0f);
  nn_actor_output_raw.assign(n, 0.0f);
  nn_actor_output.assign(n, 0.0);
  nn_actor_output_scale.assign(n, nn_act_scale_action);
  // The limits pass through single precision, then widen by the margin in double.
  nn_actor_output_clip_min.resize(n);
  nn_actor_output_clip_max.resize(n);
  for (int i = 0; i < n; ++i) {
    // These bounds apply to the network's action, which is clipped before the scale and the
    // default pose come in. For the knee they are 1.92 + 0.5236 = 2.4436 and -0.09 - 0.5236 =
    // -0.6136.
    const double margin = variant_->margin_deg[i] * std::numbers::pi / 180.0;
    nn_actor_output_clip_max[i] = static_cast<float>(variant_->limit_upper[i]) + margin;
    nn_actor_output_clip_min[i] = static_cast<float>(variant_->limit_lower[i]) - margin;
  }
}

//---- commands and patterns -------------------------------------------------------------------

namespace {

// The squares are summed in double and the root is rounded back to float, so a command of exactly
// 0.1f along one axis still equals 0.1f and stays in the dead band.
float planar(float a, float b) {
  return static_cast<float>(std::sqrt(static_cast<double>(a) * a + static_cast<double>(b) * b));
}

}  // namespace

// Without `measured` this is the exact opposite of the stand-like test for finite commands. A
// planar command of (0.08, 0.08) has length 0.113 and walks; (0.05, 0.05), with 0.071, does not.
bool CpgStackWalker::_get_flags_of_walk_command(const std::array<float, 3>& c,
                                                const std::array<float, 3>* measured) const {
  const bool s1 = planar(c[0], c[1]) > 0.1f;
  const bool s2 = std::abs(c[2]) > 0.1f;
  const bool s3 = variant_->measured_speed_gate && measured != nullptr &&
                  planar((*measured)[0], (*measured)[1]) > 0.2f;
  return s1 || s2 || s3;
}

// With a hold time this changes state: every stand-like call adds a policy period, so it has to be
// called once per policy tick, or the time would be counted twice.
bool CpgStackWalker::_get_flags_of_stand_command(const std::array<float, 3>& c) {
  const bool stand_like = planar(c[0], c[1]) <= 0.1f && std::abs(c[2]) <= 0.1f;
  if (!variant_->stand_hold_time) return stand_like;
  // One policy period per stand-like tick, summed in single precision; any other tick clears.
  const float flag = stand_like ? 1.0f : 0.0f;
  hold_time_of_flags_of_stand_command += flag * static_cast<float>(dt * decimation);
  hold_time_of_flags_of_stand_command *= flag;
  flags_of_stand_command = hold_time_of_flags_of_stand_command >=
                           static_cast<float>(required_time_of_flags_of_stand_command);
  return flags_of_stand_command;
}

void CpgStackWalker::_command_refinement(std::array<float, 3>& c) const {
  // The command alone decides the dead band: a measured base speed keeps the gait walking but
  // never lets a dead-band command through to the policy.
  const float keep = _get_flags_of_walk_command(c) ? 1.0f : 0.0f;
  // All or nothing for the triple: (0.05, 0, 0.5) passes unchanged because of its yaw rate, while
  // (0.05, 0, 0.05) becomes zero.
  for (auto& v : c) v *= keep;
}

void CpgStackWalker::_update_gait_generator_pattern(const std::array<float, 3>& c,
                                                    const std::array<float, 3>& measured) {
  // With one environment, each list holds environment 0 or nothing; both setters run every
  // policy tick, the walk pattern last.
  static constexpr std::array<std::int64_t, 1> kEnv0{0};
  const std::span<const std::int64_t> env0(kEnv0);
  // While a hold time is still running, neither list holds environment 0. With the speed gate, a
  // zero command at a measured 0.3 m/s puts it in both.
  const bool stand = _get_flags_of_stand_command(c);
  gait_generator.set_stand_pattern(stand ? env0 : env0.first(0));
  const bool walk = _get_flags_of_walk_command(c, &measured);
  gait_generator.set_walk_pattern(walk ? env0 : env0.first(0));
}

//---- tick ------------------------------------------------------------------------------------

FunctionResult CpgStackWalker::run(const WalkMeasurement& m, WalkCommand& command) {
  const std::size_t n = joints_;
  // Checked before any state changes. An empty init_output is accepted and later read as zeros.
  if (m.joint_measured_position_urdf.size() != n || m.joint_measured_velocity_urdf.size() != n ||
      (!m.init_output.empty() && m.init_output.size() < n)) {
    Logger::instance().print_error(fmt::format(
        "{}: expected {} joint positions and velocities and at least {} initial outputs, got {}, "
        "{} and {}",
        variant_->class_name, n, n, m.joint_measured_position_urdf.size(),
        m.joint_measured_velocity_urdf.size(), m.init_output.size()));
    return FunctionResult::FAIL;
  }

  if (stage == AlgorithmStage::STAGE_INIT) {
    // Makes the first policy tick seed the previous action from init_output. STAGE_START below
    // leaves this flag as it is.
    flag_buffer_inited = FlagState::CLEAR;
    decimation_count = 0;
    stage = AlgorithmStage::STAGE_WARM_UP;
  }
  if (stage == AlgorithmStage::STAGE_START) {
    decimation_count = 0;
    stage = AlgorithmStage::STAGE_WARM_UP;
  }
  // The call on which warm_up() switches to STAGE_RUN still sends the default pose; the first
  // policy tick comes on the next call.
  if (stage == AlgorithmStage::STAGE_WARM_UP) {
    if (!warm_up()) return FunctionResult::FAIL;
    for (std::size_t i = 0; i < n; ++i) target_joint_position[i] = joint_default_position_tensor[i];
    emit(command);
    return FunctionResult::SUCCESS;
  }

  // The counter is tested before it grows: the first call after the warm-up is a policy tick.
  if (decimation_count % decimation != 0) {
    // Between policy ticks the last targets go out again and the new measurements are not used.
    // With a decimation of 10, calls 0, 10 and 20 evaluate the network.
    ++decimation_count;
    emit(command);
    return FunctionResult::SUCCESS;
  }
  // A non-finite command or measurement would reach the joints as NaN targets: refused before
  // the tick counts, so the next call is a policy tick again.
  if (!inputs_finite(m)) return FunctionResult::FAIL;
  ++decimation_count;

  // Rows with two gait steps call step() here and again below within one policy tick; any value
  // above 1 adds just this one call.
  if (variant_->gait_steps_per_policy_tick > 1) gait_generator.step();
  std::array<float, 3> c{};
  std::array<float, 3> measured_velocity{};
  for (int k = 0; k < 3; ++k) {
    c[k] = static_cast<float>(m.commands[k]);
    measured_velocity[k] = static_cast<float>(m.base_measured_xyz_vel_to_self[k]);
  }
  _command_refinement(c);
  gait_generator.step();
  _update_gait_generator_pattern(c, measured_velocity);
  // Has to follow the warm-up, whose _init_actor() zeroes the previous action, and precede
  // actor_run(), which puts that action into the observation.
  if (flag_buffer_inited == FlagState::CLEAR) {
    init_buffer(m.init_output);
    flag_buffer_inited = FlagState::SET;
  }
  update_buffer(m, c);
  // The tick is already counted, so after a failure the next decimation - 1 calls send the earlier
  // targets again.
  if (!actor_run()) return FunctionResult::FAIL;
  emit(command);
  return FunctionResult::SUCCESS;
}

base::LogRateLimit::Clock::time_point CpgStackWalker::log_time() const {
  // The walker's own clock paces its repeated lines, so an injected clock paces them too.
  return base::LogRateLimit::Clock::time_point(
      std::chrono::duration_cast<base::LogRateLimit::Clock::duration>(
          std::chrono::duration<double>(clock_())));
}

// Checks what the tick will use: the measured linear velocity matters only to rows with the speed
// gate, and init_output only until the previous action is seeded. The limiter sits behind actor_,
// so this const method can still advance it.
bool CpgStackWalker::inputs_finite(const WalkMeasurement& m) const {
  const bool ok = finite(m.joint_measured_position_urdf) &&
                  finite(m.joint_measured_velocity_urdf) && finite(m.commands) &&
                  finite(m.base_measured_quat_to_world) &&
                  finite(m.base_measured_rpy_vel_to_self) &&
                  (!variant_->measured_speed_gate || finite(m.base_measured_xyz_vel_to_self)) &&
                  (flag_buffer_inited == FlagState::SET || finite(m.init_output));
  std::size_t suppressed = 0;
  if (!ok && actor_->input_log.allow(log_time(), suppressed)) {
    Logger::instance().print_error(fmt::format(
        "{}: a command or measurement is not finite; nothing sent{}", variant_->class_name,
        suppressed ? fmt::format(" ({} more since the last line)", suppressed) : ""));
  }
  return ok;
}

bool CpgStackWalker::load_actor() {
  if (actor_->network) return true;
  try {
    // Assigned only when load() returns, so an exception leaves the network empty and the next
    // warm-up call tries again.
    actor_->network = velmora_core::nn::ScriptNetwork::load(actor_model_file_path,
                                                            nn_actor_input_length, joints_);
    actor_->scratch.assign(joints_, 0.0f);
    return true;
  } catch (const std::exception& e) {
    // Tried again on every warm-up tick (the file may appear); said at most once a second.
    std::size_t suppressed = 0;
    if (actor_->load_log.allow(log_time(), suppressed)) {
      Logger::instance().print_error(
          fmt::format("Load actor model error: {}{}", base::log_text(e.what()),
                      suppressed ? fmt::format(" ({} more since the last line)", suppressed) : ""));
    }
    return false;
  }
}

bool CpgStackWalker::warm_up() {
  if (!load_actor()) return false;
  // The result goes to scratch, so the warm-up changes neither the previous action nor the
  // targets.
  if (!actor_->network->forward(nn_actor_input, actor_->scratch, actor_->error)) {
    Logger::instance().print_error(fmt::format(
        "{}: the actor pass failed: {}", variant_->class_name, base::log_text(actor_->error)));
    return false;
  }
  // Time starts at the first successful pass, so waiting for the file does not use up the warm-up.
  // With a period of 0 the first good call already ends it.
  if (!warmup_start_time) warmup_start_time = clock_();
  if (clock_() - *warmup_start_time >= warmup_period) {
    // Clears the history of an earlier run before the policy reads it.
    _init_actor();
    stage = AlgorithmStage::STAGE_RUN;
    Logger::instance().print_info("Warmup done. Running algorithm...");
  }
  return true;
}

void CpgStackWalker::init_buffer(std::span<const double> init_output) {
  // The previous action whose target is the initial output; not clipped.
  for (int j = 0; j < joints_; ++j) {
    const int k = index_of_joints_controlled[j];
    const float init = init_output.empty() ? 0.0f : static_cast<float>(init_output[k]);
    // Inverts target = action * scale + default. With a knee default of 0.5236, scale 1 and an
    // initial output of 0.2 the action is -0.3236. An empty init_output gives -0.5236, which
    // stands for a target of 0 and not for the default pose.
    nn_actor_output[j] = (init - joint_default_position_tensor[k]) / nn_actor_output_scale[j];
  }
}

void CpgStackWalker::update_buffer(const WalkMeasurement& m, const std::array<float, 3>& c) {
  // Only the observation sees the clamped command; the gait pattern was already chosen from the
  // unclamped one.
  commands = {
      std::clamp(c[0], command_linear_velocity_x_range[0], command_linear_velocity_x_range[1]),
      std::clamp(c[1], command_linear_velocity_y_range[0], command_linear_velocity_y_range[1]),
      std::clamp(c[2], command_angular_velocity_yaw_range[0],
                 command_angular_velocity_yaw_range[1])};
  for (int k = 0; k < 4; ++k) {
    base_quat_to_world[k] = static_cast<float>(m.base_measured_quat_to_world[k]);
  }
  // Turns gravity_vector from the world into the base frame, which tells the network how the base
  // is tilted.
  base_project_gravity = velmora_core::nn::quat_rotate_inverse(base_quat_to_world, gravity_vector);
  for (int k = 0; k < 3; ++k) {
    base_rpy_vel_to_self[k] = static_cast<float>(m.base_measured_rpy_vel_to_self[k]);
  }
  // Entry i is the walker's joint i, not the robot's: in the 10-joint rows entry 5 is robot joint
  // 6.
  for (int i = 0; i < joints_; ++i) {
    measured_joint_position[i] = static_cast<float>(m.joint_measured_position_urdf[i]);
    measured_joint_position_offset[i] =
        measured_joint_position[i] - joint_default_position_tensor[i];
    measured_joint_velocity[i] = static_cast<float>(m.joint_measured_velocity_urdf[i]);
  }
}

bool CpgStackWalker::actor_run() {
  const std::size_t n = joints_;
  // The frame (layout in the header), then the stack one frame on.
  gait_generator.get_x_norm(all_envs, gait_x_);
  gait_generator.get_y_norm(all_envs, gait_y_);
  float* o = frame_.data();
  // Captures o by reference and moves it on, so the order of the put3 calls is the layout of the
  // first nine values.
  auto put3 = [&o](const std::array<float, 3>& v, const std::array<float, 3>& scale) {
    for (int k = 0; k < 3; ++k) o[k] = v[k] * scale[k];
    o += 3;
  };
  const std::array<float, 3> ang{nn_obs_scale_ang_vel, nn_obs_scale_ang_vel, nn_obs_scale_ang_vel};
  const std::array<float, 3> grav{nn_obs_scale_gravity, nn_obs_scale_gravity, nn_obs_scale_gravity};
  if (variant_->frame_order == CpgFrameOrder::COMMAND_FIRST) {
    put3(commands, nn_obs_scale_command);
    put3(base_rpy_vel_to_self, ang);
    put3(base_project_gravity, grav);
  } else {
    put3(base_rpy_vel_to_self, ang);
    put3(base_project_gravity, grav);
    put3(commands, nn_obs_scale_command);
  }
  // Three blocks of n behind the nine base values. For 12 joints the position offsets start at 9,
  // the velocities at 21, the previous actions at 33 and the gait values at 45.
  for (std::size_t i = 0; i < n; ++i) {
    o[i] = measured_joint_position_offset[i] * nn_obs_scale_dof_pos;
    o[n + i] = measured_joint_velocity[i] * nn_obs_scale_dof_vel;
    o[2 * n + i] = static_cast<float>(nn_actor_output[i]);  // the previous action
  }
  o += 3 * n;
  o[0] = gait_x_(0, 0);
  o[1] = gait_x_(0, 1);
  o[2] = gait_y_(0, 0);
  o[3] = gait_y_(0, 1);
  // Drops the oldest frame and puts the new one at the end. The ranges overlap, which std::copy
  // permits here because the destination begins before the source.
  std::copy(nn_actor_input.begin() + num_actor_obs, nn_actor_input.end(), nn_actor_input.begin());
  std::copy(frame_.begin(), frame_.end(), nn_actor_input.end() - num_actor_obs);

  if (!actor_->network->forward(nn_actor_input, nn_actor_output_raw, actor_->error)) {
    Logger::instance().print_error(fmt::format(
        "{}: the actor pass failed: {}", variant_->class_name, base::log_text(actor_->error)));
    return false;
  }
  // Has to come before the clip, since a NaN would pass through this min and max unchanged. Both
  // failure returns leave nn_actor_output and the targets as they were, though the history has
  // already moved on by a frame.
  if (!std::all_of(nn_actor_output_raw.begin(), nn_actor_output_raw.end(),
                   [](float v) { return std::isfinite(v); })) {
    Logger::instance().print_error(fmt::format(
        "{}: the actor answered a non-finite action; nothing sent", variant_->class_name));
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    nn_actor_output[i] =
        std::min(std::max(static_cast<double>(nn_actor_output_raw[i]), nn_actor_output_clip_min[i]),
                 nn_actor_output_clip_max[i]);
    // The scale is applied after the clip and stored apart, so nn_actor_output keeps the clipped,
    // unscaled action that the next frame needs.
    target_joint_position_offset[i] = nn_actor_output[i] * nn_actor_output_scale[i];
    target_joint_position[i] = target_joint_position_offset[i] + joint_default_position_tensor[i];
  }
  return true;
}

// Writes position targets only, one per controlled joint in the row's order; the gains stay in the
// walker's members.
void CpgStackWalker::emit(WalkCommand& command) const {
  command.joint_pd_control_target.resize(joints_);
  std::copy(target_joint_position.begin(), target_joint_position.end(),
            command.joint_pd_control_target.begin());
}

}  // namespace velmora_qvx::algorithm
