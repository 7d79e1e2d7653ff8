// The QV1 hardware revisions: one robot class driven by a revision table.
//
// RobotQV1T1 holds everything the revisions share (32 actuators at fixed addresses, absolute
// encoders for the home calibration, parallel linkages converted between actuator space and
// URDF space, the IMU mounting transform, the task set). What differs between T1, T1V2, T1V3,
// T2 and T3 is one Qv1Revision row: the encoder table, the linkage solvers (the neck exists only
// where the revision has one), the IMU transform, the calibration variant and the joint rows it
// re-sets. The named revision classes are in zd_robot_qv1_t1v2, _t1v3, _t2 and _t3.
//
// Linkage slots and their one convention, used by the state update, the conversions, their
// failure path and the control output alike: the first slot of a pair takes the upper (or l)
// actuator in joint space, the second the lower (or r) one; in URDF space they hold
//   ankle 4, 5 and 10, 11:  pitch, roll
//   wrist 23, 24 and 30, 31: roll, pitch
//   neck 15, 16:            pitch, roll
// so a measured pose handed back as a command reproduces the measured actuator angles.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_core/sensor_zd_vnc.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/robot/qv1/qv1_base_estimation.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1.hpp"

namespace velmora_qvx::robot::qv1 {

// Start-up cannot go on (an absolute encoder that cannot be read). `main` ends the process
// with exit_code().
class CalibrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  int exit_code() const { return static_cast<int>(FunctionResult::FAIL); }
};

// Values of the two slots of one linkage pair, first slot first.
struct PairValues {
  std::array<double, 2> position{};
  std::array<double, 2> velocity{};
  std::array<double, 2> torque{};
};

// A linkage solver seen from the robot's slots: forward takes the actuators' values (joint
// space) and gives the joint coordinates (URDF space), inverse the other way. Both throw on a
// pose the linkage cannot reach.
class LinkagePair {
 public:
  virtual ~LinkagePair() = default;
  virtual PairValues forward(const PairValues& actuators) const = 0;
  virtual PairValues inverse(const PairValues& joints) const = 0;

  // The tick's pair: forward_measured is forward that also keeps the pose it measured, and
  // inverse_at_measured maps rates and torques (`joints`' positions are not read) at the pose of
  // the last forward_measured that succeeded, `measured` being what it returned. A solver that
  // computes in other units keeps that pose in them, so it crosses no unit twice in a tick; by
  // default the pose is handed back as reported.
  virtual PairValues forward_measured(const PairValues& actuators) { return forward(actuators); }
  virtual PairValues inverse_at_measured(const PairValues& measured, PairValues joints) const {
    joints.position = measured.position;
    return inverse(joints);
  }
  // The actuators' positions inverse gives for the joints' `position`, none where it throws.
  // Throws nothing; a solver that can tell without an exception allocates nothing.
  virtual std::optional<std::array<double, 2>> inverse_position(
      const std::array<double, 2>& position) const;
};

// What a linkage pair reaches together: its joints inside their ranges (URDF space, degrees),
// the pair converted by its inverse, and each of its two actuators inside its own row's range
// (joint space, degrees), where the actuator's own clip would otherwise move it and turn the
// pair somewhere else. Ranges with lower > upper bound nothing.
struct LinkageReach {
  std::array<double, 2> lower;
  std::array<double, 2> upper;
  std::array<double, 2> actuator_lower;
  std::array<double, 2> actuator_upper;
};

bool reaches(const LinkagePair& pair, const LinkageReach& reach,
             const std::array<double, 2>& position);

// Bisection steps of bound_to_reach: the edge is found to 2^-kReachBisectionSteps of the way
// from the neutral pose to the target (under 1e-5 degrees on every pair).
inline constexpr int kReachBisectionSteps = 24;

// A target the pair reaches, as it is; any other is first clipped to its joints' ranges, each
// joint alone, and then, if the pair still does not reach it, brought to the edge of the reach
// on the line from the neutral pose (both joints at 0, clipped to their ranges) to it: the
// furthest point of that line found reachable by bisection, so both joints keep their sides
// and their proportion. A neutral pose out of reach leaves the clipped target as it is (its
// conversion fails as any other). Allocates nothing; at most 2 + kReachBisectionSteps
// conversions.
std::array<double, 2> bound_to_reach(const LinkagePair& pair, const LinkageReach& reach,
                                     const std::array<double, 2>& target);

enum class LinkageKind { ANKLE, WRIST, NECK };
enum class SolverVariant { T1, T2, T3 };

// The solver of one linkage of a revision; `side` is "left" or "right" (ignored by the neck).
std::shared_ptr<LinkagePair> make_linkage_pair(LinkageKind kind, SolverVariant variant,
                                               std::string_view side);

struct EncoderRow {
  int joint;
  std::string_view ip;  // empty: the address comes from `sensor_abs_encoder.ip`
  double direction;
  double reduction_ratio;
};

using robot::ActuatorRow;

// A joint row a revision sets anew after construction (limits in radians).
struct JointChangeRow {
  int joint;
  double direction;
  double min_position_rad;
  double max_position_rad;
  double reduction_ratio;
  double position_kp;
  double velocity_kp;
};

enum class ImuMount { T1, T2 };
enum class OffsetSource {
  STORED_OR_DEFAULT,  // the offsets file in the configuration folder or at the data path, else
                      // the angles kept under the home folder; looked up by encoder address
  DATA_PATH,          // only the file at `sensor_abs_encoder.data_path`
};

struct Qv1Revision {
  std::string_view mechanism;
  std::span<const ActuatorRow> actuators;
  std::span<const EncoderRow> encoders;
  bool encoders_enabled_by_comm_enable;  // `actuator.comm_enable` can leave an encoder out
  SolverVariant ankle;
  SolverVariant wrist;
  std::optional<SolverVariant> neck;
  ImuMount imu_mount;
  OffsetSource offsets;
  bool ankle_offsets_through_linkage;  // encoders measure ankle pitch and roll, not actuators
  double first_read_pause_s;
  double second_read_pause_s;
  std::span<const JointChangeRow> joint_changes;
  std::string_view ankle_mode_warning;
};

const Qv1Revision& qv1_revision_t1();
const Qv1Revision& qv1_revision_t1v2();
const Qv1Revision& qv1_revision_t1v3();
const Qv1Revision& qv1_revision_t2();
const Qv1Revision& qv1_revision_t3();
// The revision of a `robot.mechanism` text; nullptr when there is none.
const Qv1Revision* qv1_revision(std::string_view mechanism);

// The revision's robot description ("QV1T1", ...) and its joints in robot order.
std::string qv1_description(const Qv1Revision& revision);
std::vector<std::string> qv1_description_joints(const Qv1Revision& revision);
// A revision's joint limits, per joint in robot order. URDF space: the description's own limits
// of each joint (a linkage pair's entries its joints', pitch and roll). Joint space: what each
// joint's actuator may be given: the description's limit of a joint its actuator drives alone;
// for a linkage pair, what each of its two actuators must give for the pair's limits at the
// linkage's neutral pose, the pair's torques or speeds mapped through its solver.
struct Qv1JointLimits {
  std::array<double, kNumberOfJoints> effort_nm;       // joint space
  std::array<double, kNumberOfJoints> velocity_deg_s;  // joint space
  std::array<double, kNumberOfJoints> urdf_effort_nm;
  std::array<double, kNumberOfJoints> urdf_velocity_deg_s;
};
// Throws the description loader's errors.
Qv1JointLimits qv1_joint_limits(const Qv1Revision& revision);

using robot::ImuReadings;

class RobotQV1T1 : public RobotQV1 {
 public:
  RobotQV1T1();

  const Qv1Revision& revision() const { return *revision_; }

  // Which absolute encoders the configuration enables (`actuator.comm_enable`).
  std::vector<bool> vnc_comm_enable;

  // Linkage solvers (null where the revision has no such linkage). Tests may replace them.
  std::shared_ptr<LinkagePair> parallel_ankle_left;
  std::shared_ptr<LinkagePair> parallel_ankle_right;
  std::shared_ptr<LinkagePair> parallel_wrist_left;
  std::shared_ptr<LinkagePair> parallel_wrist_right;
  std::shared_ptr<LinkagePair> parallel_head;

  // The base-state estimator, when `robot.state_estimator` is true and it could be built; it
  // replaces the default base position and velocity every tick.
  std::shared_ptr<BaseEstimation> state_estimator;

  // The mounting transforms of the first IMU's readings into the robot's frame; the
  // acceleration comes out in m/s².
  static ImuReadings base_imu_transform(const ImuReadings& raw);
  static ImuReadings base_imu_transform_t2(const ImuReadings& raw);
  // Their inverses: what a sensor in each mounting reads (see imu_upright_mount_reading).
  static velmora_core::ImuReading base_imu_reading(const velmora_core::ImuReading& aligned);
  static velmora_core::ImuReading base_imu_reading_t2(const velmora_core::ImuReading& aligned);

  // Linkage inverse conversions: commanded (pitch, roll) per side, left first, to (upper,
  // lower) actuator values per side. A side that cannot be solved takes its measured
  // joint-space values instead, logs why and asks for servo off. Rates and torques are mapped
  // at the measured pose.
  std::array<double, 4> _calculate_parallel_ankle_inverse_position(double left_pitch,
                                                                   double left_roll,
                                                                   double right_pitch,
                                                                   double right_roll);
  std::array<double, 4> _calculate_parallel_ankle_inverse_velocity(double left_pitch,
                                                                   double left_roll,
                                                                   double right_pitch,
                                                                   double right_roll);
  std::array<double, 4> _calculate_parallel_ankle_inverse_kinetic(double left_pitch,
                                                                  double left_roll,
                                                                  double right_pitch,
                                                                  double right_roll);
  std::array<double, 4> _calculate_parallel_wrist_inverse_position(double left_pitch,
                                                                   double left_roll,
                                                                   double right_pitch,
                                                                   double right_roll);
  std::array<double, 4> _calculate_parallel_wrist_inverse_velocity(double left_pitch,
                                                                   double left_roll,
                                                                   double right_pitch,
                                                                   double right_roll);
  std::array<double, 4> _calculate_parallel_wrist_inverse_kinetic(double left_pitch,
                                                                  double left_roll,
                                                                  double right_pitch,
                                                                  double right_roll);
  // Neck: (pitch, roll) to (l, r) actuator values.
  std::array<double, 2> _calculate_parallel_head_inverse_position(double pitch, double roll);
  std::array<double, 2> _calculate_parallel_head_inverse_velocity(double pitch, double roll);
  std::array<double, 2> _calculate_parallel_head_inverse_kinetic(double pitch, double roll);

  // Home calibration from the absolute encoders (in the deploy modes DEFAULT, DEVELOPER_MODE
  // and SDK_MODE). Throws CalibrationError when an encoder does not answer five attempts or the
  // stored offsets hold no angle for one (and the reader's error for a stored file that cannot
  // be read), unless a set home is announced (GlConfig::announce_set_home): then the robot stays
  // uncalibrated, the reason said, and the set home, which reads every encoder and stores fresh
  // offsets for all, names each one without a reading. Without stored offsets the robot stays
  // uncalibrated: FAIL, and servo on and walking are refused.
  FunctionResult _prepare() override;
  bool home_calibrated() const override { return flag_calibration == velmora_core::FlagState::SET; }
  // Reads the stored offsets into the encoders and reads every encoder (part of _prepare).
  FunctionResult _init_encoders();

  // The base update, then the linkages' forward conversion into URDF space, the IMU mounting and
  // the estimator. FAIL when a device did not answer or a linkage side could not be solved (its
  // last good pose stays). Called every tick: no allocation, no blocking beyond the device round.
  FunctionResult control_loop_update_state() override;
  // The record's linkage pairs converted to their actuators' joints, then every joint given its
  // entries once. A stage (the two ankles, the two wrists, the neck) converts its joints together:
  // all position-like, all VELOCITY, all KINETIC (torques bounded to each joint's description
  // limit first, and velocities likewise), or all CURRENT (the actuators' own, not converted).
  // A stage in any other mix takes nothing from the record: its actuators keep the last command
  // they were given, and the stage's warning is said once per spell. FAIL for a record that
  // cannot drive the robot (nothing is touched) and when a side could not be solved (it holds
  // what its actuators measure; servo off is asked for). Called every tick: no allocation, no
  // blocking, no I/O.
  FunctionResult control_loop_set_control(const velmora_core::ControlRecord* control_dict) override;
  // The first linkage stage whose joints `modes` would put in a mix the stage cannot convert
  // (not all position-like, VELOCITY, KINETIC or CURRENT, nor all NONE or OTHER). Any thread: it
  // reads only the revision's table.
  std::optional<std::string> control_modes_conflict(std::span<const int> modes) const override;
  // Each linkage side's two joints (its slots), the stages' order.
  std::vector<std::array<std::size_t, 2>> linkage_pairs() const override;
  // The pairs' Jacobians from solvers of the revision's own, built here and used by no tick.
  decltype(velmora_core::PdStiffnessTable::pair_jacobian) linkage_pair_jacobian() const override;
  // Each linkage side's pair bounded to its reach (bound_to_reach): its joints' ranges the
  // revision's description's, its actuators' the joints' rows as they stand; solvers of the
  // revision's own, built here and used by no tick.
  LinkageReachBound linkage_reach_bound() const override;

  // Rewrites the actuators' absolute offsets to their present positions, then stores the
  // encoders' homes as the set-home task does. The T3 robot's maintenance routine; no task runs
  // it.
  FunctionResult task_set_home();

 protected:
  explicit RobotQV1T1(const Qv1Revision& revision);

  FunctionResult _init_sensor() override;
  FunctionResult _init_actuator() override;
  FunctionResult _init_joint() override;
  FunctionResult construct_revision() override;
  // The revision's limits (qv1_joint_limits): linkage pairs at their actuators, and their
  // joints' own for the stage's bounds.
  void _init_joint_limits() override;
  // The T1 task set: "circle" selects the nohla stand task and "triangle" the walking task.
  FunctionResult _init_task();

 private:
  enum class Quantity { POSITION, VELOCITY, KINETIC };
  // The five linkage sides, in the order of the side table.
  enum Side : std::size_t { ANKLE_LEFT, ANKLE_RIGHT, WRIST_LEFT, WRIST_RIGHT, NECK };
  static constexpr std::size_t kSides = 5;
  // What the tick needs of a side (its solver member, slots and texts), fixed when the robot is
  // built: the tick looks nothing up.
  struct SideRow;
  static const SideRow& side_row(Side side);
  // A side's solver of the revision's own (not the tick's), and its reach.
  std::shared_ptr<LinkagePair> own_solver(Side side) const;
  LinkageReach linkage_reach(Side side) const;
  // The pairs converted together (both ankles, both wrists, the neck), with the warning when
  // their modes disagree.
  static constexpr std::size_t kStages = 3;
  struct Stage {
    std::size_t index;          // of its spell in mode_spells_
    std::string_view name;      // "ankle", "wrist", "neck"
    std::array<Side, 2> sides;  // in processing order
    std::size_t count;          // 1: the neck
    std::string_view mode_warning;
    std::array<std::size_t, 4> slots;  // the sides' slots in order, 2 * count of them

    std::span<const std::size_t> joints() const { return {slots.data(), 2 * count}; }
  };
  static Stage make_stage(std::size_t index, std::string_view name, std::array<Side, 2> sides,
                          std::size_t count, std::string_view mode_warning);
  // The stages this revision has (the neck only where it has one), in processing order.
  std::span<const Stage> stages() const { return {stages_.data(), stage_count_}; }

  //---- linkage kernels (called every tick: no allocation, no blocking, no I/O) ----
  // Joint-space readings of `side` to URDF space; false when its solver failed this tick (the
  // last good pose stays, and servo off is asked for once per failing spell).
  bool forward_side(Side side);
  // One side's targets (slot order) to its actuators; a side that cannot be solved takes its
  // measured joint-space values, logs why and asks for servo off.
  std::array<double, 2> convert_side(Side side, Quantity q, double first, double second);
  // Two sides at once, their slots in order (left first, right second).
  std::array<double, 4> convert_sides(Side left, Side right, Quantity q,
                                      const std::array<double, 4>& slots);
  // The actuator positions a side's pose was measured from, when (first, second) is that pose.
  std::optional<std::array<double, 2>> measured_preimage(Side side, double first, double second);
  // The stage's pairs of `record`, converted into converted_; false when a side failed.
  bool run_stage(const Stage& stage, const velmora_core::ControlRecord& record);
  // The PD stiffnesses of the pair at slots `a` and `b` in converted_ within one bound for both,
  // the lower of what their two actuators' ticks hold.
  void bound_pair_stiffness(std::size_t a, std::size_t b);
  // The stage's joints take nothing from the record this tick; the spell said once.
  void keep_stage(const Stage& stage);

  void request_servo_off(std::string_view info);
  void require_calibration(TaskId id);
  // Reads every present encoder, up to five attempts each, and names each that gave no reading
  // in an error line; false when one gave none (only with a set home announced: otherwise
  // CalibrationError naming the first). `warn_empty`: an empty slot that is switched on is said.
  bool read_encoders(bool warn_empty);
  void run_estimator();

  const Qv1Revision* revision_;
  std::array<Stage, kStages> stages_{};
  std::size_t stage_count_ = 0;
  // The linkage joints' entries of the client record, their targets converted to their
  // actuators' joints (the other entries are not used): what those joints are given. Sized
  // once; a tick copies in only the linkage joints' entries.
  velmora_core::ControlRecord converted_;
  // Last good forward result per linkage side, and whether that side is failing now.
  std::array<PairValues, kSides> last_forward_{};
  std::array<bool, kSides> forward_good_{};
  std::array<bool, kSides> forward_failing_{};
  // Per side, the spell of failed inverse conversions (said when it starts and ends).
  std::array<base::LogRateLimit, kSides> inverse_spells_;
  // Per stage, the spell of ticks whose modes it could not convert (said when it starts and
  // ends).
  std::array<base::LogRateLimit, kStages> mode_spells_;
  // The description's limits of the linkage joints (URDF space, robot order): a torque or speed
  // is bounded to them before the linkage converts it.
  std::array<double, kNumberOfJoints> urdf_effort_limit_{};
  std::array<double, kNumberOfJoints> urdf_velocity_limit_{};
  // The actuator positions each last good forward result came from, and the pose a side was
  // last asked to hold exactly where it was measured with the actuator positions it came from.
  // The forward conversion is a fitted approximation of the linkage, so the inverse of a
  // measured pose is not quite where the actuators are: a pose the robot reported is held at
  // the actuator positions it was reported from, and a servo that comes on holding its pose
  // does not move.
  std::array<std::array<double, 2>, kSides> last_forward_actuators_{};
  struct HeldPose {
    std::array<double, 2> pose;
    std::array<double, 2> actuators;
  };
  std::array<std::optional<HeldPose>, kSides> held_pose_{};
  bool estimator_failing_ = false;
  // Set by a failed inverse conversion: the home calibration reads it after converting the
  // encoders' ankle angles (a failed side leaves the robot uncalibrated), the set-control hook
  // after converting a record (the tick learns of it).
  bool conversion_failed_ = false;
};

}  // namespace velmora_qvx::robot::qv1
