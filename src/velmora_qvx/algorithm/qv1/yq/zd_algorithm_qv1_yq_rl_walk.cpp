/*
 * Runs a neural walking policy on every `decimation`-th call of run and repeats its joint targets
 * on the calls between. A call first checks the measurement and makes sure the actor is loaded; a
 * policy tick then builds an observation frame, lays it out with earlier frames for the actor, and
 * turns the output into offsets from the default pose. The last action, the frame history and the
 * tick count carry over between policy ticks, so each result depends on the calls before it.
 * Targets reach the caller through emit alone.
 */
#include "velmora_qvx/algorithm/qv1/yq/zd_algorithm_qv1_yq_rl_walk.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "velmora_core/logger.hpp"
#include "velmora_core/nn/script_network.hpp"
#include "velmora_qvx/algorithm/qv1/qv1_joint_tables.hpp"

namespace velmora_qvx::algorithm::qv1::yq {

using velmora_core::FunctionResult;
using velmora_core::Logger;
using velmora_core::WalkCommand;
namespace fs = std::filesystem;

namespace {

constexpr const char* kModel = "AlgorithmQV1YQRLWalkControlModel";
constexpr double kCycleTime = 0.64;  // s per gait cycle

// Model joints 0-14 are robot joints 0-14 and 15-22 the shoulders and elbows; the stiffness and
// damping are the nohla walker's.
constexpr std::array<double, 23> kDefaultPose{
    0.0, 0.0,  -0.2618, 0.5236, -0.03, 0.0,  // left leg
    0.0, 0.0,  -0.2618, 0.5236, -0.03, 0.0,  // right leg
    0.0, 0.0,  0.0,                          // waist
    0.0, 0.2,  0.0,     -0.3,                // left shoulder and elbow
    0.0, -0.2, 0.0,     -0.3};               // right shoulder and elbow
// Action k drives model joint kControlled[k]; the ankle rolls (5, 11) have no action.
constexpr std::array<int, 21> kControlled{0,  1,  2,  3,  4,  6,  7,  8,  9,  10, 12,
                                          13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

bool finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

AlgorithmQV1YQRLWalkControlModel::AlgorithmQV1YQRLWalkControlModel(const YQWalkSettings& settings) {
  dt = checked_period(settings.dt, kModel);
  // The fraction is cut off before the range check: 4.9 becomes 4, while 0.9 becomes 0 and is
  // refused. The upper bound keeps the cast to int defined.
  const double d = std::trunc(settings.decimation);
  if (!std::isfinite(d) || d < 1.0 || d > INT_MAX) {
    const auto message =
        fmt::format("{}: decimation must be at least 1, got {}", kModel, settings.decimation);
    Logger::instance().print_error(message);
    throw ControlModelConfigError(message);
  }
  decimation = static_cast<int>(d);
  if (settings.actor_model_file_path) {
    actor_model_file_path =
        checked_absolute(*settings.actor_model_file_path, kModel, "actor_model_file_path");
  }
  // Worked out even when an explicit actor file is set; _load_actor then prefers the explicit one.
  default_actor_file_ = (settings.network_directory ? checked_absolute(*settings.network_directory,
                                                                       kModel, "network_directory")
                                                    : default_network_directory()) /
                        "qv1" / "yq" / "yq_rl_walk.pt";

  num_of_joints = kJoints;
  index_of_joints_real_robot.assign(kNohlaRobotJoints.begin(), kNohlaRobotJoints.end());
  pd_control_kp_real_robot.assign(kNohlaKp.begin(), kNohlaKp.end());
  pd_control_kd_real_robot.assign(kNohlaKd.begin(), kNohlaKd.end());
  num_of_joints_controlled = kActions;
  index_of_joints_controlled.assign(kControlled.begin(), kControlled.end());
  joint_default_position.assign(kDefaultPose.begin(), kDefaultPose.end());
}

AlgorithmQV1YQRLWalkControlModel::~AlgorithmQV1YQRLWalkControlModel() = default;

// Position within the gait cycle, from 0 up to but not including 1. With dt = 0.01, 80 ticks are
// 0.8 s or 1.25 cycles, so the phase is 0.25.
double AlgorithmQV1YQRLWalkControlModel::_get_phase() const {
  const double cycles = static_cast<double>(global_timestep) * dt / kCycleTime;
  return cycles - std::floor(cycles);
}

bool AlgorithmQV1YQRLWalkControlModel::_load_actor() {
  // A loaded actor is kept, so a file replaced on disk later is not picked up by this object.
  if (actor_) return true;
  const fs::path file = actor_model_file_path ? *actor_model_file_path : default_actor_file_;
  try {
    // The check pass takes the first policy tick's row: the frame and the zeros, no history.
    actor_ = std::make_unique<velmora_core::nn::ScriptNetwork>(
        velmora_core::nn::ScriptNetwork::load_any_width(file, kFrame + kPrivLatent, kActions));
    last_load_error_.clear();
    Logger::instance().print_info(
        fmt::format("{}: actor loaded from {}", kModel, base::log_text(file.string())));
    return true;
  } catch (const std::exception& e) {
    // Tried again by every call; said once, and again only when the reason changes.
    const std::string reason = base::log_text(e.what());
    if (reason != last_load_error_) {
      Logger::instance().print_error("Load actor model error: " + reason);
      last_load_error_ = reason;
    }
    return false;
  }
}

// Called before run changes any gait state, so a refused measurement leaves the decimation count,
// history and targets as they were. The size check also guards run's loops, which index all
// kJoints entries.
bool AlgorithmQV1YQRLWalkControlModel::accept(const YQWalkMeasurement& m) {
  std::string why;
  if (m.joint_measured_position_urdf.size() != kJoints ||
      m.joint_measured_velocity_urdf.size() != kJoints) {
    why = fmt::format("expected {} joint positions and velocities, got {} and {}", kJoints,
                      m.joint_measured_position_urdf.size(), m.joint_measured_velocity_urdf.size());
  } else if (!finite(m.joint_measured_position_urdf) || !finite(m.joint_measured_velocity_urdf) ||
             !finite(m.commands) || !finite(m.base_rpy) || !finite(m.base_ang_vel)) {
    why = "a measurement or command is not finite; nothing sent";
  } else {
    return true;
  }
  std::size_t suppressed = 0;
  // The same limiter serves the failure messages in run, so they share one allowance.
  if (fail_limit_.allow(base::LogRateLimit::Clock::now(), suppressed)) {
    Logger::instance().print_error(fmt::format("{}: {}", kModel, why));
  }
  return false;
}

// Every FAIL return comes before emit, so `command` is changed only on SUCCESS.
FunctionResult AlgorithmQV1YQRLWalkControlModel::run(const YQWalkMeasurement& m,
                                                     WalkCommand& command) {
  if (!accept(m)) return FunctionResult::FAIL;
  // Without an actor there are no targets to send or to hold.
  if (!_load_actor()) return FunctionResult::FAIL;
  // With decimation 4, counts 0, 4 and 8 run the policy and the calls between send the held
  // targets again.
  if (decimation_count % decimation != 0) {
    ++decimation_count;
    if (!have_targets_) return FunctionResult::FAIL;  // no policy tick has succeeded yet
    emit(command);
    return FunctionResult::SUCCESS;
  }
  // Counted before the pass, so a failed policy tick is not repeated on the next call; the policy
  // runs again at the next multiple of `decimation`.
  ++decimation_count;

  // The frame, in double precision.
  const double phase = _get_phase();
  // Frame layout: 0-1 phase, 2-4 commands, 5-7 angular rates, 8-9 roll and pitch, 10-32 joint
  // offsets, 33-55 joint rates, and the last action from 56. The actor takes inputs by position,
  // so a changed order or scale no longer matches its weights.
  auto& f = obs_prop_;
  f[0] = std::sin(2 * std::numbers::pi * phase);
  f[1] = std::cos(2 * std::numbers::pi * phase);
  for (int k = 0; k < 3; ++k) f[2 + k] = m.commands[k] * obs_scale_command[k];
  for (int k = 0; k < 3; ++k) f[5 + k] = m.base_ang_vel[k] * obs_scale_ang_vel;
  f[8] = m.base_rpy[0];
  f[9] = m.base_rpy[1];
  for (int j = 0; j < kJoints; ++j) {
    // Measured against the default pose: joint 3 rests at 0.5236, so a reading of 0.6236 gives 0.1
    // before scaling.
    f[10 + j] = (m.joint_measured_position_urdf[j] - joint_default_position[j]) * obs_scale_dof_pos;
    f[33 + j] = m.joint_measured_velocity_urdf[j] * obs_scale_dof_vel;
  }
  std::copy(last_action.begin(), last_action.end(), f.begin() + 56);

  // The actor's row: this frame, the zeros, then the earlier frames, oldest first; the frame
  // enters the history after it has been laid out.
  float* o = obs_buf_.data();
  o = std::transform(f.begin(), f.end(), o, [](double v) { return static_cast<float>(v); });
  o = std::fill_n(o, kPrivLatent, 0.0f);
  // Starts at the oldest frame and wraps round the ring; on the first policy tick the loop does
  // not run.
  for (int i = 0; i < history_count_; ++i) {
    const auto& frame = history_[(history_head_ + i) % kHistoryLen];
    o = std::transform(frame.begin(), frame.end(), o,
                       [](double v) { return static_cast<float>(v); });
  }
  // The row grows by one frame per policy tick until the history is full, then keeps its width.
  // This is why the actor is loaded for any width.
  obs_width_ = static_cast<std::size_t>(o - obs_buf_.data());
  // While there is room the frame goes behind the newest and the head stays put. This precedes the
  // actor pass, so a frame whose pass fails still enters the history, although last_action and
  // global_timestep do not move.
  if (history_count_ < kHistoryLen) {
    history_[(history_head_ + history_count_) % kHistoryLen] = f;
    ++history_count_;
  } else {
    history_[history_head_] = f;  // the oldest frame leaves
    history_head_ = (history_head_ + 1) % kHistoryLen;
  }

  if (!actor_->forward(std::span<float>(obs_buf_.data(), obs_width_), raw_actions_, error_)) {
    std::size_t suppressed = 0;
    if (fail_limit_.allow(base::LogRateLimit::Clock::now(), suppressed)) {
      Logger::instance().print_error(
          fmt::format("{}: the actor pass failed: {}", kModel, base::log_text(error_)));
    }
    return FunctionResult::FAIL;
  }
  // All outputs are checked before any is stored, so one NaN leaves the last action and the
  // targets unchanged.
  for (int k = 0; k < kActions; ++k) {
    if (!std::isfinite(raw_actions_[k])) {
      std::size_t suppressed = 0;
      if (fail_limit_.allow(base::LogRateLimit::Clock::now(), suppressed)) {
        Logger::instance().print_error(fmt::format(
            "{}: the actor returned {} for action {}; nothing sent", kModel, raw_actions_[k], k));
      }
      return FunctionResult::FAIL;
    }
  }
  // Starts at zero so that joints without an action, the ankle rolls 5 and 11, stay at their
  // default position.
  std::array<double, kJoints> step{};
  for (int k = 0; k < kActions; ++k) {
    // The next frame gets the raw output; clipping and scaling affect only the targets.
    last_action[k] = raw_actions_[k];
    const float clipped = std::clamp(raw_actions_[k], static_cast<float>(act_clip_min),
                                     static_cast<float>(act_clip_max));
    // Action and joint numbers part after the first skipped joint: action 4 moves joint 4, but
    // action 5 moves joint 6.
    step[static_cast<std::size_t>(index_of_joints_controlled[k])] =
        clipped * static_cast<float>(act_scale_action);
  }
  for (int j = 0; j < kJoints; ++j) target_joint_position[j] = joint_default_position[j] + step[j];
  // Advances only after a successful policy tick, so the gait phase stands still across failed and
  // held calls.
  ++global_timestep;
  have_targets_ = true;
  emit(command);
  return FunctionResult::SUCCESS;
}

// Used for new and held targets alike. It writes all kJoints entries, including joints without an
// action, and leaves the command's other fields alone.
void AlgorithmQV1YQRLWalkControlModel::emit(WalkCommand& command) const {
  command.joint_pd_control_target.resize(kJoints);
  std::copy(target_joint_position.begin(), target_joint_position.end(),
            command.joint_pd_control_target.begin());
}

}  // namespace velmora_qvx::algorithm::qv1::yq
