/*
 * Drives a stand move as a state machine that advances by at most one stage per call of run.
 * STAGE_START freezes the start pose, and move_step interpolates from it to the target by a ratio
 * taken from elapsed time or from a call count, as the constructor chose. The measured values do
 * not steer the move once it has begun. Apart from the switch-on call, an accepted call ends by
 * copying the stored outputs into the caller's command, so a stage that computes nothing repeats
 * the previous command.
 */
#include "velmora_qvx/algorithm/staged_stand_controller.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/structured_logger.hpp"

namespace velmora_qvx::algorithm {

using velmora_core::ActuatorControlMode;
using velmora_core::AlgorithmStage;
using velmora_core::FunctionResult;
using velmora_core::JointControlMode;
using velmora_core::Logger;
using velmora_core::RobotWorkSpace;
using velmora_core::StandCommand;
using velmora_core::StandMeasurement;
using velmora_qvx::base::LoggerLevel;
using velmora_qvx::base::StructuredLogger;

// The pose is copied, so the span need only be valid during construction. The joint tables of the
// base class are left to the derived constructor.
StagedStandController::StagedStandController(double dt_s, std::span<const double> stand_pose)
    : timing_(StandTiming::ACCUMULATED_TIME) {
  // NaN compares false with zero, so the second test alone would let it through, and motion_t
  // would then never exceed motion_period.
  if (!std::isfinite(dt_s) || dt_s <= 0.0) {
    throw std::invalid_argument(fmt::format(
        "stand controller: dt must be a positive, finite period in seconds, got {}", dt_s));
  }
  dt = dt_s;
  motion_dt = dt_s;
  size_outputs(stand_pose.size());
  joint_target_position.assign(stand_pose.begin(), stand_pose.end());
}

// dt and motion_dt stay zero here: move_step advances this timing by the count and does not read
// them.
StagedStandController::StagedStandController(std::span<const double> stand_pose)
    : timing_(StandTiming::CALL_COUNT) {
  size_outputs(stand_pose.size());
  joint_target_position.assign(stand_pose.begin(), stand_pose.end());
}

// Gives the vectors their full length up front. Later assigns of the same length reuse that
// storage, and move_step writes output_joint_position by index without resizing it.
void StagedStandController::size_outputs(std::size_t n) {
  joint_start_position.assign(n, 0.0);
  output_actuator_control_mode.assign(n, 0);
  output_joint_control_mode.assign(n, 0);
  output_joint_position.assign(n, 0.0);
  output_joint_velocity.assign(n, 0.0);
  output_joint_kinetic.assign(n, 0.0);
}

FunctionResult StagedStandController::run(const StandMeasurement& measurement,
                                          StandCommand& command) {
  const auto measured = measurement.joint_measured_position_urdf;
  const std::size_t n = joint_target_position.size();
  // Checked before any stage runs, because move_step indexes the start and target poses with the
  // same i. A mismatch returns before the stage, the outputs or the command are touched.
  if (measured.size() != n) {
    Logger::instance().print_error(fmt::format(
        "stand controller: expected {} measured joint positions, got {}", n, measured.size()));
    return FunctionResult::FAIL;
  }
  const int position = static_cast<int>(JointControlMode::POSITION);

  switch (stage) {
    case AlgorithmStage::STAGE_INIT: {
      motion_t = 0.0;
      transform_move_count = 0;
      transform_move_ratio = 0.0;
      joint_start_position.assign(measured.begin(), measured.end());
      output_work_space = RobotWorkSpace::ACTUATOR_SPACE;
      output_actuator_control_mode.assign(n, static_cast<int>(ActuatorControlMode::SERVO_ON));
      stage = AlgorithmStage::STAGE_START;
      // The targets of the switch-on tick are the measured positions; owners do not apply them.
      command.work_space = output_work_space;
      // Filled directly instead of through emit, which would send the joint control modes and
      // output_joint_position rather than the SERVO_ON modes and the measured pose.
      command.control_mode.assign(output_actuator_control_mode.begin(),
                                  output_actuator_control_mode.end());
      command.joint_pd_control_target.assign(measured.begin(), measured.end());
      return FunctionResult::SUCCESS;
    }
    case AlgorithmStage::STAGE_START:
      motion_t = 0.0;
      transform_move_count = 0;
      // -1 matches no tenth, so the first call of a restarted move logs its 0.0% at info level
      // again.
      logged_tenth_ = -1;
      // Captured again because the joints may have moved since the switch-on call; the move must
      // begin where they are now, or the first target would jump.
      joint_start_position.assign(measured.begin(), measured.end());
      output_work_space = RobotWorkSpace::JOINT_SPACE;
      output_joint_control_mode.assign(n, position);
      output_joint_velocity.assign(n, 0.0);
      output_joint_kinetic.assign(n, 0.0);
      output_joint_position = joint_start_position;
      stage = AlgorithmStage::STAGE_PROCESS_01;
      break;
    case AlgorithmStage::STAGE_PROCESS_01:
      move_step();
      break;
    case AlgorithmStage::STAGE_PROCESS_02:
      output_work_space = RobotWorkSpace::JOINT_SPACE;
      output_joint_control_mode.assign(n, position);
      // The last interpolated ratio is below 1 (99/100 for a move of 100 calls), so the target is
      // copied to reach it exactly.
      output_joint_position = joint_target_position;
      output_joint_velocity.assign(n, 0.0);
      Logger::instance().print_info("motion_ratio = 100.0% Algorithm Finish!");
      stage = AlgorithmStage::STAGE_FINISH;
      break;
    case AlgorithmStage::STAGE_FINISH:
      break;
    // This call still sends the previous outputs; the measured pose is captured at the next one.
    default:
      stage = AlgorithmStage::STAGE_START;
      break;
  }
  emit(command);
  return FunctionResult::SUCCESS;
}

void StagedStandController::move_step() {
  const std::size_t n = joint_target_position.size();
  double ratio = 0.0;
  if (timing_ == StandTiming::ACCUMULATED_TIME) {
    motion_ratio = motion_t / motion_period;
    ratio = motion_ratio;
  } else {
    // Both counts are cast first, as integer division would give 0 throughout the move.
    transform_move_ratio =
        static_cast<double>(transform_move_count) / static_cast<double>(transform_move_count_max);
    ratio = transform_move_ratio;
  }
  output_work_space = RobotWorkSpace::JOINT_SPACE;
  output_joint_control_mode.assign(n, static_cast<int>(JointControlMode::POSITION));
  output_joint_velocity.assign(n, 0.0);
  output_joint_kinetic.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    // A joint going from 0.1 to 0.5 at ratio 0.25 is sent to 0.1 + 0.4 * 0.25 = 0.2.
    output_joint_position[i] =
        joint_start_position[i] + (joint_target_position[i] - joint_start_position[i]) * ratio;
  }
  if (timing_ == StandTiming::ACCUMULATED_TIME) {
    // Accumulated by repeated addition: 200 additions of 0.01 pass 2.0, 199 do not.
    motion_t = motion_t + motion_dt;
    if (motion_t > motion_period) {
      motion_t = motion_period;
      stage = AlgorithmStage::STAGE_PROCESS_02;
    }
  } else {
    transform_move_count = transform_move_count + 1;
    // With a maximum of 100, the move calls use counts 0 to 99, and the hundredth one hands over
    // to STAGE_PROCESS_02.
    if (transform_move_count >= transform_move_count_max) {
      transform_move_count = transform_move_count_max;
      stage = AlgorithmStage::STAGE_PROCESS_02;
    }
  }
  log_ratio(ratio);
}

void StagedStandController::log_ratio(double ratio) {
  // Every move tick has its line, but only the tick that enters a new tenth of the move says it
  // at info level; the others go at trace level, so the console at its usual level shows the
  // move's progress instead of a line per tick. The tenth is the printed value's, so the info
  // lines read 0.0%, 10.0%, 20.0% ... The line is built only when a sink takes it.
  const long per_mille = std::lround(ratio * 1000.0);
  // A ratio of 0.0996 rounds to 100 per mille and so to tenth 1, in line with the printed 10.0%;
  // truncating the ratio itself would give tenth 0.
  const int tenth = static_cast<int>(per_mille / 100);
  const LoggerLevel level = tenth != logged_tenth_ ? LoggerLevel::INFO : LoggerLevel::TRACE;
  // Stored before the early returns, so the tenth is tracked even while no line is written.
  logged_tenth_ = tenth;
  if (!StructuredLogger::instance().enabled(level)) return;
  if (Logger::instance().state.load(std::memory_order_relaxed) == Logger::STATE_OFF) return;
  const double percent = ratio * 100.0;
  const std::string line = timing_ == StandTiming::ACCUMULATED_TIME
                               ? fmt::format("motion_ratio = {:.1f}%", percent)
                               : fmt::format("motion_ratio = {:.1f} %", percent);
  StructuredLogger::instance().log(level, line);
}

// Only the work space, modes and positions go into the command; the zero velocities and kinetics
// stay in the fields.
void StagedStandController::emit(StandCommand& command) const {
  command.work_space = output_work_space;
  command.control_mode.assign(output_joint_control_mode.begin(), output_joint_control_mode.end());
  command.joint_pd_control_target.assign(output_joint_position.begin(),
                                         output_joint_position.end());
}

}  // namespace velmora_qvx::algorithm
