// The staged stand controller: one engine behind every stand model of the system. Started from
// whatever pose the robot is in, it
//   STAGE_INIT        switches every actuator on (actuator space, SERVO_ON),
//   STAGE_START       captures the measured pose and holds it (joint space, POSITION),
//   STAGE_PROCESS_01  moves every joint on a straight line from that pose to the stand pose,
//   STAGE_PROCESS_02  commands the stand pose exactly and logs the finish line,
//   STAGE_FINISH      holds the stand pose for good.
// A stage change takes effect at the next call. A caller that writes STAGE_INIT to `stage`
// starts a new move; any value outside the five goes back to STAGE_START on the next call.
//
// The move is timed either by accumulated time (`motion_t` grows by `motion_dt` per call and the
// move ends once it is strictly greater than `motion_period`) or by a count of calls
// (`transform_move_count` reaches `transform_move_count_max`). Each move call logs its ratio,
// taken before the time or count advances, so the first move call repeats the start pose: at
// info level when the ratio enters a new tenth of the move, at trace level otherwise.
//
// The named models (AlgorithmQV1StandControlModel and its relatives) differ only in their joint
// tables, stand pose and timing, which their constructors set.
#pragma once

#include <span>
#include <vector>

#include "velmora_core/algorithm_base.hpp"

namespace velmora_qvx::algorithm {

enum class StandTiming {
  ACCUMULATED_TIME,  // the move lasts `motion_period` seconds at one call per `dt`
  CALL_COUNT,        // the move lasts `transform_move_count_max` calls whatever the period
};

class StagedStandController : public velmora_core::AlgorithmBase,
                              public velmora_core::StandControlModel {
 public:
  // Called every tick: no allocation once the command has its size, no blocking. FAIL (with a
  // logged reason, nothing changed) when the measured positions are not `num_of_joints` long.
  velmora_core::FunctionResult run(const velmora_core::StandMeasurement& measurement,
                                   velmora_core::StandCommand& command) override;

  // Accumulated-time timing (unused by a call-count model).
  double dt = 0.0;             // s, the owner's period
  double motion_period = 2.0;  // s
  double motion_dt = 0.0;      // s added per move call; equal to dt
  double motion_t = 0.0;       // s of the move before the current call
  double motion_ratio = 0.0;   // ratio of the latest move call
  double target_velocity = 0.0;
  double target_direction = 0.0;

  // Call-count timing (unused by an accumulated-time model).
  int transform_move_count = 0;
  int transform_move_count_max = 100;
  double transform_move_ratio = 0.0;

  std::vector<double> joint_start_position;   // rad, captured at STAGE_START (a copy)
  std::vector<double> joint_target_position;  // rad, the stand pose

  // The latest command, kept for owners that read fields instead of the returned record.
  velmora_core::RobotWorkSpace output_work_space = velmora_core::RobotWorkSpace::NONE;
  std::vector<int> output_actuator_control_mode;  // ActuatorControlMode numbers; 0 before use
  std::vector<int> output_joint_control_mode;     // JointControlMode numbers; 0 before use
  std::vector<double> output_joint_position;      // rad
  std::vector<double> output_joint_velocity;      // rad/s, always zero
  std::vector<double> output_joint_kinetic;       // always zero

  StandTiming timing() const { return timing_; }

 protected:
  // A time-based engine; std::invalid_argument unless dt is positive and finite (a move timed
  // by a zero or non-finite period would never end).
  StagedStandController(double dt, std::span<const double> stand_pose);
  // A call-count engine.
  explicit StagedStandController(std::span<const double> stand_pose);

 private:
  void size_outputs(std::size_t n);
  void move_step();
  void log_ratio(double ratio);
  void emit(velmora_core::StandCommand& command) const;

  StandTiming timing_;
  int logged_tenth_ = -1;  // the tenth of the move the last ratio line fell in
};

}  // namespace velmora_qvx::algorithm
