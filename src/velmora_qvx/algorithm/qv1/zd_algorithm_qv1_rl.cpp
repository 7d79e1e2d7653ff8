/*
 * Runs a walking policy as an actor network, optionally preceded by an encoder network, and turns
 * its output into joint position targets. Each call validates and copies the measurement into
 * inputs_, lets the encoder hook work on the state stored by the call before, stores the new
 * state, assembles the actor's input row and sends targets. The first call that gets through sends
 * the starting pose without an actor pass; later calls advance the gait clock and run the network.
 * Profiles selected by name decide which parts enter each input row and in what order.
 */
#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1_rl.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "velmora_core/logger.hpp"

namespace velmora_qvx::algorithm::qv1 {

using velmora_core::FlagState;
using velmora_core::FunctionResult;
using velmora_core::Logger;

namespace {

// The order here is the layout of the actor's input row, so it has to match what the network was
// trained on. With 32 controlled joints the first four parts take values 0 to 11, joint positions
// 12 to 43, joint velocities 44 to 75 and the previous action 76 to 107.
constexpr ActorPart kQV1T1Parts[] = {
    ActorPart::BASE_LINEAR_VELOCITY,
    ActorPart::BASE_ANGULAR_VELOCITY,
    ActorPart::BASE_PROJECTED_GRAVITY,
    ActorPart::COMMANDS,
    ActorPart::JOINT_POSITION,
    ActorPart::JOINT_VELOCITY,
    ActorPart::ACTION,
    ActorPart::GAIT_PHASE_SIN,
    ActorPart::GAIT_PHASE_COS,
    ActorPart::GAIT_PHASE_RATIO,
    ActorPart::BASE_HEIGHT_OFFSET,
    ActorPart::BASE_LINEAR_VELOCITY_AVG,
    ActorPart::BASE_ANGULAR_VELOCITY_AVG,
};
constexpr ActorProfile kActorProfiles[] = {{"QV1T1", kQV1T1Parts}};

constexpr EncoderPart kFrameParts[] = {
    EncoderPart::BASE_ANGULAR_VELOCITY, EncoderPart::BASE_PROJECTED_GRAVITY,
    EncoderPart::LEG_JOINT_POSITION, EncoderPart::LEG_JOINT_VELOCITY};
// The last field selects the history form. False feeds only the current frame: with 12 leg joints
// that is 3 + 3 + 12 + 12 = 30 values. True would feed each part's whole history, grouped by part
// and not by frame.
constexpr EncoderProfile kEncoderProfiles[] = {{"QV1T1-blv-bho", kFrameParts, false}};

// False as soon as one value is NaN or infinite; an empty range counts as finite.
template <class Span>
bool all_finite(const Span& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Writes in.size() values without checking `out`, so a vector destination must be resized first.
template <class Out, class In>
void to_float(Out& out, const In& in) {
  for (std::size_t k = 0; k < in.size(); ++k) out[k] = static_cast<float>(in[k]);
}

// Copies `part` into `out` at offset `at` and moves `at` past it. The row must already have its
// full width, since nothing grows here: two parts of 3 values take `at` from 0 to 3 to 6.
void append(std::vector<float>& out, std::size_t& at, std::span<const float> part) {
  std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  at += part.size();
}

// Drops the oldest frame of `history` and appends `frame` as the newest.
void push_frame(std::vector<float>& history, std::span<const float> frame) {
  // The ranges overlap, which std::copy allows because the destination begins before the source.
  // With 3 frames of 3 values, values 3 to 8 move to 0 to 5 and the new frame fills 6 to 8.
  std::copy(history.begin() + static_cast<std::ptrdiff_t>(frame.size()), history.end(),
            history.begin());
  std::copy(frame.begin(), frame.end(), history.end() - static_cast<std::ptrdiff_t>(frame.size()));
}

}  // namespace

//---- AlgorithmQV1RLAC ------------------------------------------------------------------------

AlgorithmQV1RLAC::AlgorithmQV1RLAC(const ACWalkSettings& settings) {
  // The whole-body tables of the base stay; the joints are driven by a PD torque law.
  set_pd_torque_drive_flags(static_cast<std::size_t>(num_of_joints));
  dt = checked_period(settings.dt, "AlgorithmQV1RLAC");
  // The gait clock moves by one control period per actor_run, so its speed is right only if run()
  // is called at that period.
  gait_clock_dt = dt;
  const std::size_t n = static_cast<std::size_t>(num_of_joints_controlled);
  // Sized from the base tables here and again in init_buffer, which goes by the tables as they
  // stand at the first run.
  nn_actor_input_measured_joint_position.assign(n, 0.0f);
  nn_actor_input_measured_joint_velocity.assign(n, 0.0f);
  nn_actor_input_action.assign(n, 0.0f);
  nn_actor_output_raw.assign(n, 0.0f);
  nn_actor_output.assign(n, 0.0f);
}

AlgorithmQV1RLAC::~AlgorithmQV1RLAC() = default;

// Loads nothing and reports success. With this version and no nn_actor set, the first call still
// sends the starting pose, because actor_init needs no network, and later calls fail in actor_nn.
bool AlgorithmQV1RLAC::load_model() { return true; }

// The span views a constant with static storage, so it stays valid for as long as the program
// runs.
std::span<const ActorProfile> AlgorithmQV1RLAC::actor_profiles() const { return kActorProfiles; }

// Failures can repeat at the control rate, so messages pass through a rate limit. Those held back
// are counted and reported with the next printed line, for example "(49 more since the last
// line)".
void AlgorithmQV1RLAC::fail_log(const std::string& message) {
  std::size_t suppressed = 0;
  if (!fail_limit_.allow(base::LogRateLimit::Clock::now(), suppressed)) return;
  if (suppressed == 0) {
    Logger::instance().print_error(message);
  } else {
    Logger::instance().print_error(
        fmt::format("{} ({} more since the last line)", message, suppressed));
  }
}

FunctionResult AlgorithmQV1RLAC::run(const ACWalkMeasurement& m, ACWalkCommand& command) {
  // Validation comes before any state changes, so a rejected call neither moves the gait clock nor
  // uses up the first-call steps below.
  if (!accept(m)) return FunctionResult::FAIL;
  if (flag_model_inited == FlagState::CLEAR) {
    // A model whose networks did not load stays without them: it is not loaded again, and every
    // call fails (the reason was logged once, by load_model).
    networks_missing_ = !load_model();
    flag_model_inited = FlagState::SET;
  }
  if (networks_missing_) return FunctionResult::FAIL;
  if (flag_buffer_inited == FlagState::CLEAR) {
    // Checked at the first run and not in the constructor, because check_tables is virtual and
    // derived constructors may still be filling the tables. The flag is set only after success, so
    // inconsistent tables are checked again on the next call.
    if (!check_tables()) return FunctionResult::FAIL;
    init_buffer();
    flag_buffer_inited = FlagState::SET;
  }
  // Has to come before actor_input: the encoder reads the orientation and joints of the previous
  // call, which actor_input overwrites.
  if (!before_actor_input()) return FunctionResult::FAIL;
  actor_input();
  if (flag_actor_inited == FlagState::CLEAR) {
    // Until actor_init has succeeded once, each call that gets this far starts with it again, so
    // actor_run can rely on the row and targets it prepared.
    if (!actor_init()) return FunctionResult::FAIL;
    flag_actor_inited = FlagState::SET;
  } else if (!actor_run()) {
    return FunctionResult::FAIL;
  }
  // Reached only when every step succeeded; on FAIL the caller's command is left as it was.
  emit(command);
  return FunctionResult::SUCCESS;
}

bool AlgorithmQV1RLAC::accept(const ACWalkMeasurement& m) {
  const auto j = static_cast<std::size_t>(num_of_joints);
  if (m.joint_measured_position_urdf.size() != j || m.joint_measured_velocity_urdf.size() != j ||
      m.init_output.size() != j) {
    fail_log(fmt::format(
        "walking policy: expected {} joint positions, velocities and initial outputs, got {}, {} "
        "and {}",
        j, m.joint_measured_position_urdf.size(), m.joint_measured_velocity_urdf.size(),
        m.init_output.size()));
    return false;
  }
  // The heights are optional. Their count is checked only when they are present and an expected
  // count other than 0 is set.
  if (m.measured_surround_heights && expected_surround_heights_ != 0 &&
      m.measured_surround_heights->size() != expected_surround_heights_) {
    fail_log(fmt::format("walking policy: expected {} surround heights, got {}",
                         expected_surround_heights_, m.measured_surround_heights->size()));
    return false;
  }
  const bool finite =
      all_finite(m.init_output) && all_finite(m.commands) &&
      all_finite(m.base_measured_xyz_to_world) && all_finite(m.base_measured_quat_to_world) &&
      all_finite(m.base_measured_xyz_vel_to_world) &&
      all_finite(m.base_measured_rpy_vel_to_world) && all_finite(m.joint_measured_position_urdf) &&
      all_finite(m.joint_measured_velocity_urdf) &&
      (!m.measured_surround_heights || all_finite(*m.measured_surround_heights));
  if (!finite) {
    fail_log("walking policy: a measurement or command is not finite; nothing sent");
    return false;
  }
  // inputs_ is written only after all checks have passed, so the later steps can index it by joint
  // without testing sizes again. The joint count is fixed after start-up, so these resizes
  // allocate on the first call at most.
  auto& in = inputs_;
  in.init_output.resize(j);
  in.joint_position.resize(j);
  in.joint_velocity.resize(j);
  to_float(in.init_output, m.init_output);
  to_float(in.commands, m.commands);
  to_float(in.xyz, m.base_measured_xyz_to_world);
  to_float(in.quat, m.base_measured_quat_to_world);
  to_float(in.xyz_vel, m.base_measured_xyz_vel_to_world);
  to_float(in.rpy_vel, m.base_measured_rpy_vel_to_world);
  to_float(in.joint_position, m.joint_measured_position_urdf);
  to_float(in.joint_velocity, m.joint_measured_velocity_urdf);
  in.has_surround_heights = m.measured_surround_heights.has_value();
  if (in.has_surround_heights) {
    in.surround_heights.resize(m.measured_surround_heights->size());
    to_float(in.surround_heights, *m.measured_surround_heights);
  }
  return true;
}

// The joint tables hang together: N actions, an index of N entries each naming an action and a
// joint, a default pose per joint, a positive scale. A subclass that breaks this gets FAIL and a
// log line instead of reading outside its buffers.
bool AlgorithmQV1RLAC::check_tables() {
  const auto n = num_of_joints_controlled;
  // The scale must be finite and above zero because init_buffer and actor_init divide by it.
  bool ok = n > 0 && n == num_of_joints &&
            index_of_joints_controlled.size() == static_cast<std::size_t>(n) &&
            joint_default_position.size() == static_cast<std::size_t>(num_of_joints) &&
            std::isfinite(nn_actor_output_scale_factor) && nn_actor_output_scale_factor > 0.0f;
  // n equals num_of_joints whenever the checks above passed, so one bound covers an entry used as
  // an action number and as a joint number.
  for (const int i : index_of_joints_controlled) ok = ok && i >= 0 && i < n;
  if (!ok) {
    fail_log(fmt::format(
        "walking policy: inconsistent joint tables ({} joints, {} controlled, {} indices, {} "
        "default positions, scale factor {})",
        num_of_joints, n, index_of_joints_controlled.size(), joint_default_position.size(),
        nn_actor_output_scale_factor));
  }
  return ok;
}

void AlgorithmQV1RLAC::init_buffer() {
  // Seeds the stored state with the first measurement. The encoder reads it before actor_input has
  // run for the first time, and the assignments also give the joint rows the size that actor_input
  // copies into.
  base_quat_to_world = inputs_.quat;
  joint_measured_position = inputs_.joint_position;
  joint_measured_velocity = inputs_.joint_velocity;
  const auto n = static_cast<std::size_t>(num_of_joints_controlled);
  nn_actor_input_measured_joint_position.assign(n, 0.0f);
  nn_actor_input_measured_joint_velocity.assign(n, 0.0f);
  nn_actor_input_action.assign(n, 0.0f);
  nn_actor_output_raw.assign(n, 0.0f);
  nn_actor_output.assign(n, 0.0f);
  nn_actor_output_scale.assign(n, nn_actor_output_scale_factor);
  // The limits apply to the unscaled action, so they are divided by the scale to bound the scaled
  // offset at 3.14 rad. A scale of 0.25 gives limits of -12.56 and 12.56, and 12.56 * 0.25 is 3.14
  // again.
  nn_actor_output_clip_min.assign(n, -3.14f / nn_actor_output_scale_factor);
  nn_actor_output_clip_max.assign(n, 3.14f / nn_actor_output_scale_factor);
  nn_actor_output_scaled.assign(n, 0.0f);
  joint_pd_control_target.assign(static_cast<std::size_t>(num_of_joints), 0.0f);
  joint_default_position_tensor.resize(joint_default_position.size());
  to_float(joint_default_position_tensor, joint_default_position);
}

// Replaces the stored state with this call's inputs. Whatever needs the previous state must have
// read it by now.
void AlgorithmQV1RLAC::actor_input() {
  base_xyz_to_world = inputs_.xyz;
  base_quat_to_world = inputs_.quat;
  base_xyz_vel_to_self = inputs_.xyz_vel;
  base_rpy_vel_to_self = inputs_.rpy_vel;
  std::copy(inputs_.joint_position.begin(), inputs_.joint_position.end(),
            joint_measured_position.begin());
  std::copy(inputs_.joint_velocity.begin(), inputs_.joint_velocity.end(),
            joint_measured_velocity.begin());
  // Taken anew on each call, so heights kept from an earlier call are not used for new offsets
  // when the current measurement has none.
  surround_heights_present = inputs_.has_surround_heights;
  if (surround_heights_present) {
    surround_heights.resize(inputs_.surround_heights.size());
    std::copy(inputs_.surround_heights.begin(), inputs_.surround_heights.end(),
              surround_heights.begin());
  }
}

// Output slot k belongs to joint index[k]: with index[0] = 5, position[0] is the measured minus
// the default position of joint 5. Velocities carry no default. Both output spans need at least
// index.size() entries.
void AlgorithmQV1RLAC::joint_offsets(std::span<const int> index, std::span<float> position,
                                     std::span<float> velocity) const {
  for (std::size_t k = 0; k < index.size(); ++k) {
    const auto i = static_cast<std::size_t>(index[k]);
    position[k] = joint_measured_position[i] - joint_default_position_tensor[i];
    velocity[k] = joint_measured_velocity[i];
  }
}

void AlgorithmQV1RLAC::gait_phase_update() {
  // The fraction of the cycle in double; the offsets are added in float, as the tensors do.
  const double cycles = gait_clock_time / gait_clock_period;
  // Whole cycles are removed while still in double, so the float keeps its resolution however far
  // the clock has run.
  const auto fraction = static_cast<float>(cycles - std::floor(cycles));
  for (int leg = 0; leg < 2; ++leg) {
    const float phase = fraction + gait_phase_theta[leg];
    // Wraps the leg's phase back into one cycle after its offset is added: fraction 0.75 with
    // offset 0.5 gives 1.25 and then 0.25. A negative sum wraps upward, -0.25 becoming 0.75.
    gait_phase[leg] = phase - std::floor(phase);
  }
}

// The parts both steps form alike: base velocities and gravity, joint rows, gait phase terms,
// height offset and surround height offsets.
void AlgorithmQV1RLAC::actor_common_parts() {
  nn_actor_input_base_linear_velocity = base_xyz_vel_to_self;
  nn_actor_input_base_angular_velocity = base_rpy_vel_to_self;
  // Rotating by the inverse orientation expresses gravity in the base frame, which shows tilt but
  // not heading. With the identity orientation it equals gravity_vector.
  nn_actor_input_base_projected_gravity =
      velmora_core::nn::quat_rotate_inverse(base_quat_to_world, gravity_vector);
  joint_offsets(index_of_joints_controlled, nn_actor_input_measured_joint_position,
                nn_actor_input_measured_joint_velocity);
  const auto two_pi = static_cast<float>(2.0 * std::numbers::pi);
  for (int leg = 0; leg < 2; ++leg) {
    // The phase counts cycles, hence the factor of two pi. The sine and cosine pair stays
    // continuous where the phase jumps from just under 1 to 0; a phase of 0.25 gives about 1 and
    // 0.
    nn_actor_input_gait_phase_sin[leg] = std::sin(two_pi * gait_phase[leg]);
    nn_actor_input_gait_phase_cos[leg] = std::cos(two_pi * gait_phase[leg]);
  }
  nn_actor_input_gait_phase_ratio = *gait_phase_ratio;
  const float height_offset = base_xyz_to_world[2] - static_cast<float>(base_height_target);
  nn_actor_input_base_height_offset[0] = height_offset;
  if (surround_heights_present) {
    nn_actor_input_surround_heights_offset.resize(surround_heights.size());
    for (std::size_t k = 0; k < surround_heights.size(); ++k) {
      // Height of the base above the sampled point, less the target height. With the base at 1.0,
      // a target of 0.9 and a sample at 0.25, the offset is 0.1 - 0.25 = -0.15.
      nn_actor_input_surround_heights_offset[k] = height_offset - surround_heights[k];
    }
  }
}

// Prepares the first call: it forms an input row that describes standing in the starting pose,
// runs no network and makes that pose the target.
bool AlgorithmQV1RLAC::actor_init() {
  gait_clock_time = 0.0;
  gait_phase_update();
  actor_common_parts();
  // The zero command, clipped, in an integer row: truncated toward zero.
  const std::array<const std::array<float, 2>*, 3> ranges{&target_linear_velocity_x_range,
                                                          &target_linear_velocity_y_range,
                                                          &target_angular_velocity_range};
  for (int k = 0; k < 3; ++k) {
    // A range that contains zero gives 0. A range from 0.3 to 1.0 clips to 0.3, which truncates to
    // 0, while a lower bound of 1.5 leaves 1.
    nn_actor_input_commands[k] = std::trunc(std::clamp(0.0f, (*ranges[k])[0], (*ranges[k])[1]));
  }
  // The last action that, scaled and added to the default pose, gives the starting pose.
  for (std::size_t k = 0; k < index_of_joints_controlled.size(); ++k) {
    const auto i = static_cast<std::size_t>(index_of_joints_controlled[k]);
    // Inverse of the scaling applied to actions: a start at 0.35 with a default of 0.1 and a scale
    // of 0.25 gives an action of 1.0. The first actor_run then sees a previous action that fits
    // the pose already sent.
    nn_actor_input_action[k] =
        (inputs_.init_output[i] - joint_default_position_tensor[i]) / nn_actor_output_scale[k];
  }
  nn_actor_input_gait_cycle[0] = static_cast<float>(gait_clock_period);
  nn_actor_input_base_linear_velocity_avg.fill(0.0f);
  nn_actor_input_base_angular_velocity_avg.fill(0.0f);
  // Fails when ac_profile names no known profile. The targets are then not yet set and run() calls
  // actor_init again next time.
  if (!actor_obs()) return false;
  for (std::size_t k = 0; k < nn_actor_output.size(); ++k) {
    // No pass has run yet, so the outputs are still the zeros from init_buffer and so are the
    // scaled values.
    nn_actor_output_scaled[k] = nn_actor_output[k] * nn_actor_output_scale[k];
  }
  joint_pd_control_target = inputs_.init_output;
  return true;
}

bool AlgorithmQV1RLAC::actor_run() {
  // Advanced before the phase is computed, so the first actor_run sees a time of one step, not
  // zero.
  gait_clock_time += gait_clock_dt;
  gait_phase_update();
  actor_common_parts();
  // Clipped to the configured ranges: with a range of -0.5 to 1.0, a command of 1.4 enters the row
  // as 1.0. std::clamp requires each range to be ordered, lower bound first.
  nn_actor_input_commands = {std::clamp(inputs_.commands[0], target_linear_velocity_x_range[0],
                                        target_linear_velocity_x_range[1]),
                             std::clamp(inputs_.commands[1], target_linear_velocity_y_range[0],
                                        target_linear_velocity_y_range[1]),
                             std::clamp(inputs_.commands[2], target_angular_velocity_range[0],
                                        target_angular_velocity_range[1])};
  // The weights are doubles; each is rounded to float before it multiplies, as a float tensor
  // times a Python float does.
  const auto f = static_cast<float>(base_linear_velocity_avg_factor);
  const auto f_keep = static_cast<float>(1.0 - base_linear_velocity_avg_factor);
  const auto g = static_cast<float>(base_angular_velocity_avg_factor);
  const auto g_keep = static_cast<float>(1.0 - base_angular_velocity_avg_factor);
  for (int k = 0; k < 3; ++k) {
    // Exponential average in which the factor weighs the new sample: with 0.1, a velocity of 1.0
    // and an average of 0.5 give 0.1 + 0.45 = 0.55. The average persists between calls.
    base_linear_velocity_avg[k] =
        f * base_xyz_vel_to_self[k] + f_keep * base_linear_velocity_avg[k];
    base_angular_velocity_avg[k] =
        g * base_rpy_vel_to_self[k] + g_keep * base_angular_velocity_avg[k];
  }
  nn_actor_input_base_linear_velocity_avg = base_linear_velocity_avg;
  nn_actor_input_base_angular_velocity_avg = base_angular_velocity_avg;
  // The order matters: actor_obs has to copy the previous action into the row before actor_nn
  // replaces it with the new one.
  if (!actor_obs() || !actor_nn()) return false;
  for (std::size_t k = 0; k < nn_actor_output.size(); ++k) {
    nn_actor_output_scaled[k] = nn_actor_output[k] * nn_actor_output_scale[k];
  }
  for (std::size_t j = 0; j < joint_pd_control_target.size(); ++j) {
    joint_pd_control_target[j] =
        nn_actor_output_scaled[static_cast<std::size_t>(index_of_joints_controlled[j])] +
        joint_default_position_tensor[j];
  }
  return true;
}

// Looks up the profile by exact name on each call and lays its parts end to end in nn_actor_input.
bool AlgorithmQV1RLAC::actor_obs() {
  const auto profiles = actor_profiles();
  const auto it = std::find_if(profiles.begin(), profiles.end(),
                               [&](const ActorProfile& p) { return p.name == ac_profile; });
  if (it == profiles.end()) {
    fail_log(fmt::format("walking policy: Unknown ac_profile: {}", base::log_text(ac_profile)));
    return false;
  }
  // Returns views of the member rows, not copies, so those rows must keep their size between the
  // width pass and the copy pass below. It also serves parts that the QV1T1 profile does not list,
  // for profiles a derived class supplies.
  const auto part = [this](ActorPart p) -> std::span<const float> {
    switch (p) {
      case ActorPart::BASE_LINEAR_VELOCITY:
        return nn_actor_input_base_linear_velocity;
      case ActorPart::BASE_ANGULAR_VELOCITY:
        return nn_actor_input_base_angular_velocity;
      case ActorPart::BASE_PROJECTED_GRAVITY:
        return nn_actor_input_base_projected_gravity;
      case ActorPart::COMMANDS:
        return nn_actor_input_commands;
      case ActorPart::JOINT_POSITION:
        return nn_actor_input_measured_joint_position;
      case ActorPart::JOINT_VELOCITY:
        return nn_actor_input_measured_joint_velocity;
      case ActorPart::ACTION:
        return nn_actor_input_action;
      case ActorPart::GAIT_PHASE_SIN:
        return nn_actor_input_gait_phase_sin;
      case ActorPart::GAIT_PHASE_COS:
        return nn_actor_input_gait_phase_cos;
      case ActorPart::GAIT_PHASE_RATIO:
        return nn_actor_input_gait_phase_ratio;
      case ActorPart::BASE_HEIGHT_OFFSET:
        return nn_actor_input_base_height_offset;
      case ActorPart::BASE_LINEAR_VELOCITY_AVG:
        return nn_actor_input_base_linear_velocity_avg;
      case ActorPart::BASE_ANGULAR_VELOCITY_AVG:
        return nn_actor_input_base_angular_velocity_avg;
      case ActorPart::GAIT_CYCLE:
        return nn_actor_input_gait_cycle;
      case ActorPart::SURROUND_HEIGHTS_OFFSET:
        return nn_actor_input_surround_heights_offset;
    }
    return {};
  };
  // The first pass sums the widths and the second fills the row, because append writes only into
  // existing space. Once the width is steady the resize allocates nothing.
  std::size_t width = 0;
  for (const auto p : it->parts) width += part(p).size();
  nn_actor_input.resize(width);
  std::size_t at = 0;
  for (const auto p : it->parts) append(nn_actor_input, at, part(p));
  return true;
}

bool AlgorithmQV1RLAC::actor_nn() {
  if (!nn_actor) {
    fail_log("walking policy: no actor network");
    return false;
  }
  if (!policy_forward(*nn_actor, nn_actor_input, nn_actor_output_raw, forward_error_)) {
    fail_log("walking policy: the actor pass failed: " + forward_error_);
    return false;
  }
  // The raw output is kept apart from the clipped one, and only the clipped one goes on to be
  // scaled.
  clip_action(nn_actor_output_raw, nn_actor_output_clip_min, nn_actor_output_clip_max,
              nn_actor_output);
  // Feeds back the clipped, unscaled action as the next call's previous action, in the same units
  // actor_init uses for its first value.
  nn_actor_input_action = nn_actor_output;
  return true;
}

void AlgorithmQV1RLAC::emit(ACWalkCommand& command) const {
  command.joint_pd_control_target.resize(joint_pd_control_target.size());
  std::copy(joint_pd_control_target.begin(), joint_pd_control_target.end(),
            command.joint_pd_control_target.begin());
}

//---- AlgorithmQV1RLACEncoder -----------------------------------------------------------------

AlgorithmQV1RLACEncoder::AlgorithmQV1RLACEncoder(const ACWalkSettings& settings)
    : AlgorithmQV1RLAC(settings) {}

AlgorithmQV1RLACEncoder::~AlgorithmQV1RLACEncoder() = default;

std::span<const EncoderProfile> AlgorithmQV1RLACEncoder::encoder_profiles() const {
  return kEncoderProfiles;
}

// The base check goes first, so num_of_joints is known to fit the tables before the leg indices
// are tested against it. At least one history frame is required because push_frame writes a whole
// frame into the buffer.
bool AlgorithmQV1RLACEncoder::check_tables() {
  if (!AlgorithmQV1RLAC::check_tables()) return false;
  bool ok = nn_encoder_input_history_length >= 1 && num_of_joints_leg > 0 &&
            index_of_joints_leg.size() == static_cast<std::size_t>(num_of_joints_leg);
  for (const int i : index_of_joints_leg) ok = ok && i >= 0 && i < num_of_joints;
  if (!ok) {
    fail_log(fmt::format(
        "walking policy: inconsistent encoder tables ({} leg joints, {} leg indices, {} history "
        "frames)",
        num_of_joints_leg, index_of_joints_leg.size(), nn_encoder_input_history_length));
  }
  return ok;
}

void AlgorithmQV1RLACEncoder::init_buffer() {
  AlgorithmQV1RLAC::init_buffer();
  const auto n = static_cast<std::size_t>(num_of_joints_controlled);
  const auto l = static_cast<std::size_t>(num_of_joints_leg);
  const auto h = static_cast<std::size_t>(nn_encoder_input_history_length);
  nn_encoder_input_measured_joint_position.assign(n, 0.0f);
  nn_encoder_input_measured_joint_velocity.assign(n, 0.0f);
  nn_encoder_input_measured_leg_joint_position.assign(l, 0.0f);
  nn_encoder_input_measured_leg_joint_velocity.assign(l, 0.0f);
  // Each history holds h frames back to back, oldest first: 5 frames of 12 leg joints make 60
  // values. They start as zeros, so the first h - 1 calls still carry zero frames at the old end.
  nn_encoder_input_history_base_angular_velocity.assign(h * 3, 0.0f);
  nn_encoder_input_history_base_projected_gravity.assign(h * 3, 0.0f);
  nn_encoder_input_history_measured_joint_position.assign(h * n, 0.0f);
  nn_encoder_input_history_measured_joint_velocity.assign(h * n, 0.0f);
  nn_encoder_input_history_measured_leg_joint_position.assign(h * l, 0.0f);
  nn_encoder_input_history_measured_leg_joint_velocity.assign(h * l, 0.0f);
}

// Running here makes an encoder failure end the call before the actor's state, gait clock or
// targets change.
bool AlgorithmQV1RLACEncoder::before_actor_input() { return encoder_run(); }

bool AlgorithmQV1RLACEncoder::encoder_run() {
  // This call's velocities; the orientation and joints stored by the previous call.
  nn_encoder_input_base_linear_velocity = inputs_.xyz_vel;
  nn_encoder_input_base_angular_velocity = inputs_.rpy_vel;
  nn_encoder_input_base_projected_gravity =
      velmora_core::nn::quat_rotate_inverse(base_quat_to_world, gravity_vector);
  joint_offsets(index_of_joints_controlled, nn_encoder_input_measured_joint_position,
                nn_encoder_input_measured_joint_velocity);
  joint_offsets(index_of_joints_leg, nn_encoder_input_measured_leg_joint_position,
                nn_encoder_input_measured_leg_joint_velocity);
  // The histories advance on every call, whichever form the profile uses, and before encoder_obs,
  // so that a history row already ends with the current frame.
  encoder_history();
  if (!encoder_obs() || !encoder_nn()) return false;
  // Updated only after a pass that succeeded, whereas nn_encoder_output is the buffer the pass
  // itself writes to.
  encoder_output_last = nn_encoder_output;
  return true;
}

void AlgorithmQV1RLACEncoder::encoder_history() {
  push_frame(nn_encoder_input_history_base_angular_velocity,
             nn_encoder_input_base_angular_velocity);
  push_frame(nn_encoder_input_history_base_projected_gravity,
             nn_encoder_input_base_projected_gravity);
  push_frame(nn_encoder_input_history_measured_joint_position,
             nn_encoder_input_measured_joint_position);
  push_frame(nn_encoder_input_history_measured_joint_velocity,
             nn_encoder_input_measured_joint_velocity);
  push_frame(nn_encoder_input_history_measured_leg_joint_position,
             nn_encoder_input_measured_leg_joint_position);
  push_frame(nn_encoder_input_history_measured_leg_joint_velocity,
             nn_encoder_input_measured_leg_joint_velocity);
}

// Works as actor_obs does, with one extra choice: the profile's history flag switches every part
// between its current frame and its full history.
bool AlgorithmQV1RLACEncoder::encoder_obs() {
  const auto profiles = encoder_profiles();
  const auto it = std::find_if(profiles.begin(), profiles.end(),
                               [&](const EncoderProfile& p) { return p.name == encoder_profile; });
  if (it == profiles.end()) {
    fail_log(fmt::format("walking policy: Unknown encoder_profile: {}",
                         base::log_text(encoder_profile)));
    return false;
  }
  const bool history = it->history;
  const auto part = [this, history](EncoderPart p) -> std::span<const float> {
    switch (p) {
      case EncoderPart::BASE_ANGULAR_VELOCITY:
        // The explicit spans give the conditional a common type, since the history is a vector and
        // the current value a fixed array. The leg rows below are vectors on both sides, so there
        // the result refers to the member itself and no temporary is made.
        return history ? std::span<const float>(nn_encoder_input_history_base_angular_velocity)
                       : std::span<const float>(nn_encoder_input_base_angular_velocity);
      case EncoderPart::BASE_PROJECTED_GRAVITY:
        return history ? std::span<const float>(nn_encoder_input_history_base_projected_gravity)
                       : std::span<const float>(nn_encoder_input_base_projected_gravity);
      case EncoderPart::LEG_JOINT_POSITION:
        return history ? nn_encoder_input_history_measured_leg_joint_position
                       : nn_encoder_input_measured_leg_joint_position;
      case EncoderPart::LEG_JOINT_VELOCITY:
        return history ? nn_encoder_input_history_measured_leg_joint_velocity
                       : nn_encoder_input_measured_leg_joint_velocity;
    }
    return {};
  };
  std::size_t width = 0;
  for (const auto p : it->parts) width += part(p).size();
  nn_encoder_input.resize(width);
  std::size_t at = 0;
  for (const auto p : it->parts) append(nn_encoder_input, at, part(p));
  return true;
}

bool AlgorithmQV1RLACEncoder::encoder_nn() {
  if (!nn_encoder) {
    fail_log("walking policy: no encoder network");
    return false;
  }
  // The width comes from the network itself, so the output buffer fits whichever encoder is
  // loaded.
  nn_encoder_output.resize(static_cast<std::size_t>(nn_encoder->num_encoder_out()));
  if (!policy_forward(*nn_encoder, nn_encoder_input, nn_encoder_output, forward_error_)) {
    fail_log("walking policy: the encoder pass failed: " + forward_error_);
    return false;
  }
  return true;
}

// Adds the encoder's output to the joint targets written by the base. run() gets here only after
// encoder_run has succeeded in the same call, so both rows belong to this call.
void AlgorithmQV1RLACEncoder::emit(ACWalkCommand& command) const {
  AlgorithmQV1RLAC::emit(command);
  command.encoder_output.assign(encoder_output_last.begin(), encoder_output_last.end());
  command.encoder_output_raw.assign(nn_encoder_output.begin(), nn_encoder_output.end());
}

}  // namespace velmora_qvx::algorithm::qv1
