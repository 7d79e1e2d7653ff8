/*
 * Holds the constant rows behind each simulated robot's table and hands them out through one
 * accessor per robot. The joint, task and walker arrays are constants built at compile time; each
 * accessor joins one of each into a static BridgeTable on its first call and returns that same
 * object ever after. Robots share rows where they can: four use the same stand tasks, and the two
 * small ones take their joints from the QV1 array by index. Row order is part of the data, since
 * it sets the bridge's joint order, and a walking task picks its walker by position.
 */
#include "velmora_qvx/webots/bridge_tables.hpp"

#include <array>
#include <numbers>

namespace velmora_qvx::webots {

namespace {

using K = BridgeTaskKind;

//---- joints ------------------------------------------------------------------------------------

// The whole-body QV1 table (also the source of the small robots' table).
constexpr std::array<BridgeJointRow, 32> kQV1Joints{{
    {"l_hip_roll", "l_thigh_roll", 251.625, 14.72, 100.0},
    {"l_hip_yaw", "l_thigh_yaw", 362.5214, 10.0833, 82.5},
    {"l_hip_pitch", "l_thigh_pitch", 200.0, 11.0, 150.0},
    {"l_knee_pitch", "l_shank_pitch", 200.0, 11.0, 150.0},
    {"l_ankle_pitch", "l_foot_pitch", 10.9885, 0.5991, 16.0},
    {"l_ankle_roll", "l_foot_roll", 0.25, 0.01, 8.0},
    {"r_hip_roll", "r_thigh_roll", 251.625, 14.72, 100.0},
    {"r_hip_yaw", "r_thigh_yaw", 362.5214, 10.0833, 82.5},
    {"r_hip_pitch", "r_thigh_pitch", 200.0, 11.0, 150.0},
    {"r_knee_pitch", "r_shank_pitch", 200.0, 11.0, 150.0},
    {"r_ankle_pitch", "r_foot_pitch", 10.9885, 0.5991, 16.0},
    {"r_ankle_roll", "r_foot_roll", 0.25, 0.01, 8.0},
    {"waist_pitch", "waist_pitch", 362.5214, 10.0833, 82.5},
    {"waist_roll", "waist_roll", 362.5214, 10.0833, 82.5},
    {"waist_yaw", "waist_yaw", 362.5214, 10.0833, 82.5},
    {"head_pitch", "head_pitch", 10.0, 1.0, 10.0},
    {"head_yaw", "head_yaw", 10.0, 1.0, 10.0},
    {"head_roll", "head_roll", 10.0, 1.0, 10.0},
    {"l_upper_arm_pitch", "l_upper_arm_pitch", 92.85, 2.575, 38.0},
    {"l_upper_arm_roll", "l_upper_arm_roll", 92.85, 2.575, 38.0},
    {"l_upper_arm_yaw", "l_upper_arm_yaw", 112.06, 3.1, 30.0},
    {"l_lower_arm_pitch", "l_lower_arm_pitch", 112.06, 3.1, 30.0},
    {"l_hand_pitch", "l_hand_pitch", 10.0, 1.0, 10.0},
    {"l_hand_roll", "l_hand_roll", 10.0, 1.0, 10.0},
    {"l_hand_yaw", "l_hand_yaw", 10.0, 1.0, 10.0},
    {"r_upper_arm_pitch", "r_upper_arm_pitch", 92.85, 2.575, 38.0},
    {"r_upper_arm_roll", "r_upper_arm_roll", 92.85, 2.575, 38.0},
    {"r_upper_arm_yaw", "r_upper_arm_yaw", 112.06, 3.1, 30.0},
    {"r_lower_arm_pitch", "r_lower_arm_pitch", 112.06, 3.1, 30.0},
    {"r_hand_pitch", "r_hand_pitch", 10.0, 1.0, 10.0},
    {"r_hand_roll", "r_hand_roll", 10.0, 1.0, 10.0},
    {"r_hand_yaw", "r_hand_yaw", 10.0, 1.0, 10.0},
}};

// The order here is not the QV1 order: each leg runs hip pitch, roll, yaw, knee, then ankle roll
// before ankle pitch, and the head has yaw before pitch. An index into kQV1Joints therefore names
// another joint here, for example 0 is a hip pitch and not a hip roll. The left leg is 0 to 5, the
// right 6 to 11, the waist 12, the head 13 and 14, the arms 15 to 28. Adding a row without raising
// the size does not compile, but removing one does and leaves an empty row at the end.
constexpr std::array<BridgeJointRow, 29> kQV2Joints{{
    {"left_hip_pitch_joint", "left_thigh_pitch_link", 100.0, 10.0, 360.0},
    {"left_hip_roll_joint", "left_thigh_roll_link", 100.0, 10.0, 114.0},
    {"left_hip_yaw_joint", "left_thigh_yaw_link", 100.0, 10.0, 51.0},
    {"left_knee_pitch_joint", "left_shank_pitch_link", 100.0, 10.0, 360.0},
    {"left_ankle_roll_joint", "left_foot_roll_link", 10.9885, 0.5991, 51.0},
    {"left_ankle_pitch_joint", "left_foot_pitch_link", 0.25, 0.01, 29.1},
    {"right_hip_pitch_joint", "right_thigh_pitch_link", 100.0, 10.0, 360.0},
    {"right_hip_roll_joint", "right_thigh_roll_link", 100.0, 10.0, 114.0},
    {"right_hip_yaw_joint", "right_thigh_yaw_link", 100.0, 10.0, 51.0},
    {"right_knee_pitch_joint", "right_shank_pitch_link", 100.0, 10.0, 360.0},
    {"right_ankle_roll_joint", "right_foot_roll_link", 10.9885, 0.5991, 51.0},
    {"right_ankle_pitch_joint", "right_foot_pitch_link", 0.25, 0.01, 29.1},
    {"waist_yaw_joint", "waist_yaw_link", 100.0, 10.0833, 82.5},
    {"head_yaw_joint", "head_yaw_link", 10.0, 1.0, 29.4},
    {"head_pitch_joint", "head_pitch_link", 10.0, 1.0, 29.4},
    {"left_shoulder_pitch_joint", "left_upper_arm_pitch_link", 92.85, 2.575, 82.5},
    {"left_shoulder_roll_joint", "left_upper_arm_roll_link", 92.85, 2.575, 82.5},
    {"left_shoulder_yaw_joint", "left_upper_arm_yaw_link", 112.06, 3.1, 47.4},
    {"left_elbow_pitch_joint", "left_lower_arm_pitch_link", 112.06, 3.1, 47.4},
    {"left_wrist_yaw_joint", "left_hand_yaw_link", 10.0, 1.0, 29.4},
    {"left_wrist_pitch_joint", "left_hand_pitch_link", 10.0, 1.0, 29.4},
    {"left_wrist_roll_joint", "left_hand_roll_link", 10.0, 1.0, 29.4},
    {"right_shoulder_pitch_joint", "right_upper_arm_pitch_link", 92.85, 2.575, 82.5},
    {"right_shoulder_roll_joint", "right_upper_arm_roll_link", 92.85, 2.575, 82.5},
    {"right_shoulder_yaw_joint", "right_upper_arm_yaw_link", 112.06, 3.1, 47.4},
    {"right_elbow_pitch_joint", "right_lower_arm_pitch_link", 112.06, 3.1, 47.4},
    {"right_wrist_yaw_joint", "right_hand_yaw_link", 10.0, 1.0, 29.4},
    {"right_wrist_pitch_joint", "right_hand_pitch_link", 10.0, 1.0, 29.4},
    {"right_wrist_roll_joint", "right_hand_roll_link", 10.0, 1.0, 29.4},
}};

// The small robots have 29 joints, their stand controller 29 entries: the rows of the QV1 table
// that they have, in its order: the legs in the QV1 leg order (the stand pose's pattern), the one
// waist joint (yaw), two head joints (pitch, yaw) and both arms. The simulator finds the motors
// under these QV1 names.
constexpr std::array<int, 29> kSmallRobotRows{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                              10, 11, 14, 15, 16, 18, 19, 20, 21, 22,
                                              23, 24, 25, 26, 27, 28, 29, 30, 31};

// Copies the picked rows whole, names, gains and bound together, so a change to a QV1 gain also
// changes the small robots. It runs at compile time for the constant below, where an index past
// the 32 QV1 rows stops the build; a repeated index does not, nor does a missing one, which is
// filled with 0 and repeats l_hip_roll.
constexpr std::array<BridgeJointRow, 29> small_robot_joints() {
  std::array<BridgeJointRow, 29> rows{};
  // Up to 11 both indices agree; then the gaps begin. Entry 12 takes QV1 row 14 (waist_yaw),
  // passing over waist pitch and roll, and entry 15 takes row 18 (l_upper_arm_pitch), passing over
  // head_roll at 17.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = kQV1Joints[kSmallRobotRows[i]];
  return rows;
}
// Must stay below both kQV1Joints and kSmallRobotRows, as its value is computed from them at
// compile time.
constexpr std::array<BridgeJointRow, 29> kSmallRobotJoints = small_robot_joints();

// The simple and lower-limb tables: kp = L / (0.25 pi), so a 45 degree error asks for the whole
// limit L, and kd = kp / 10 * 2.5.
constexpr double kp_of(double limit) { return limit / (0.25 * std::numbers::pi); }
// This is a quarter of kp. A limit of 60 gives kp = 60 / 0.7854 = 76.39 and kd = 19.10; a limit of
// 130 gives 165.52 and 41.38.
constexpr double kd_of(double limit) { return kp_of(limit) / 10.0 * 2.5; }
// Derives both gains from the one limit, which is also stored as the torque bound, so changing a
// limit in the tables below moves stiffness, damping and bound together.
constexpr BridgeJointRow leg_row(const char* motor, const char* link, double limit) {
  return {motor, link, kp_of(limit), kd_of(limit), limit};
}

// Five joints a leg and no ankle roll, so the right leg starts at index 5.
constexpr std::array<BridgeJointRow, 10> kSimpleJoints{{
    leg_row("l_hip_roll", "l_thigh_roll", 60),
    leg_row("l_hip_yaw", "l_thigh_yaw", 45),
    leg_row("l_hip_pitch", "l_thigh_pitch", 130),
    leg_row("l_knee_pitch", "l_shank_pitch", 130),
    leg_row("l_ankle_pitch", "l_foot_pitch", 18),
    leg_row("r_hip_roll", "r_thigh_roll", 60),
    leg_row("r_hip_yaw", "r_thigh_yaw", 45),
    leg_row("r_hip_pitch", "r_thigh_pitch", 130),
    leg_row("r_knee_pitch", "r_shank_pitch", 130),
    leg_row("r_ankle_pitch", "r_foot_pitch", 18),
}};

// The simple table's limits with an ankle roll added at the end of each leg. That moves the right
// leg's start from index 5 to 6, so arrays laid out for one of the two bodies do not fit the
// other.
constexpr std::array<BridgeJointRow, 12> kLowerLimbJoints{{
    leg_row("l_hip_roll", "l_thigh_roll", 60),
    leg_row("l_hip_yaw", "l_thigh_yaw", 45),
    leg_row("l_hip_pitch", "l_thigh_pitch", 130),
    leg_row("l_knee_pitch", "l_shank_pitch", 130),
    leg_row("l_ankle_pitch", "l_foot_pitch", 18),
    leg_row("l_ankle_roll", "l_foot_roll", 9),
    leg_row("r_hip_roll", "r_thigh_roll", 60),
    leg_row("r_hip_yaw", "r_thigh_yaw", 45),
    leg_row("r_hip_pitch", "r_thigh_pitch", 130),
    leg_row("r_knee_pitch", "r_shank_pitch", 130),
    leg_row("r_ankle_pitch", "r_foot_pitch", 18),
    leg_row("r_ankle_roll", "r_foot_roll", 9),
}};

// Legs, waist and arms, with no head or hand joints. Unlike the QV1 rows, hip pitch and knee are
// bounded at 130 and not 150, the waist runs yaw, pitch, roll, and the arm motors have shoulder
// and elbow names while their links keep the upper and lower arm names. Rows can therefore not be
// picked from kQV1Joints as they are for the small robots.
constexpr std::array<BridgeJointRow, 23> kNohlaJoints{{
    {"l_hip_roll", "l_thigh_roll", 251.625, 14.72, 100.0},
    {"l_hip_yaw", "l_thigh_yaw", 362.5214, 10.0833, 82.5},
    {"l_hip_pitch", "l_thigh_pitch", 200.0, 11.0, 130.0},
    {"l_knee_pitch", "l_shank_pitch", 200.0, 11.0, 130.0},
    {"l_ankle_pitch", "l_foot_pitch", 10.9885, 0.5991, 16.0},
    {"l_ankle_roll", "l_foot_roll", 0.25, 0.01, 8.0},
    {"r_hip_roll", "r_thigh_roll", 251.625, 14.72, 100.0},
    {"r_hip_yaw", "r_thigh_yaw", 362.5214, 10.0833, 82.5},
    {"r_hip_pitch", "r_thigh_pitch", 200.0, 11.0, 130.0},
    {"r_knee_pitch", "r_shank_pitch", 200.0, 11.0, 130.0},
    {"r_ankle_pitch", "r_foot_pitch", 10.9885, 0.5991, 16.0},
    {"r_ankle_roll", "r_foot_roll", 0.25, 0.01, 8.0},
    {"waist_yaw", "waist_yaw", 362.5214, 10.0833, 82.5},
    {"waist_pitch", "waist_pitch", 362.5214, 10.0833, 82.5},
    {"waist_roll", "waist_roll", 362.5214, 10.0833, 82.5},
    {"l_shoulder_pitch", "l_upper_arm_pitch", 92.85, 2.575, 38.0},
    {"l_shoulder_roll", "l_upper_arm_roll", 92.85, 2.575, 38.0},
    {"l_shoulder_yaw", "l_upper_arm_yaw", 112.06, 3.1, 30.0},
    {"l_elbow_pitch", "l_lower_arm_pitch", 112.06, 3.1, 30.0},
    {"r_shoulder_pitch", "r_upper_arm_pitch", 92.85, 2.575, 38.0},
    {"r_shoulder_roll", "r_upper_arm_roll", 92.85, 2.575, 38.0},
    {"r_shoulder_yaw", "r_upper_arm_yaw", 112.06, 3.1, 30.0},
    {"r_elbow_pitch", "r_lower_arm_pitch", 112.06, 3.1, 30.0},
}};

// The same legs and arms as the nohla table but without the three waist rows, so the arms start at
// index 12 and not 15. Hip pitch and knee keep the QV1 bound of 150, which is why the leg rows are
// not shared with nohla.
constexpr std::array<BridgeJointRow, 20> kNowhlaJoints{{
    {"l_hip_roll", "l_thigh_roll", 251.625, 14.72, 100.0},
    {"l_hip_yaw", "l_thigh_yaw", 362.5214, 10.0833, 82.5},
    {"l_hip_pitch", "l_thigh_pitch", 200.0, 11.0, 150.0},
    {"l_knee_pitch", "l_shank_pitch", 200.0, 11.0, 150.0},
    {"l_ankle_pitch", "l_foot_pitch", 10.9885, 0.5991, 16.0},
    {"l_ankle_roll", "l_foot_roll", 0.25, 0.01, 8.0},
    {"r_hip_roll", "r_thigh_roll", 251.625, 14.72, 100.0},
    {"r_hip_yaw", "r_thigh_yaw", 362.5214, 10.0833, 82.5},
    {"r_hip_pitch", "r_thigh_pitch", 200.0, 11.0, 150.0},
    {"r_knee_pitch", "r_shank_pitch", 200.0, 11.0, 150.0},
    {"r_ankle_pitch", "r_foot_pitch", 10.9885, 0.5991, 16.0},
    {"r_ankle_roll", "r_foot_roll", 0.25, 0.01, 8.0},
    {"l_shoulder_pitch", "l_upper_arm_pitch", 92.85, 2.575, 38.0},
    {"l_shoulder_roll", "l_upper_arm_roll", 92.85, 2.575, 38.0},
    {"l_shoulder_yaw", "l_upper_arm_yaw", 112.06, 3.1, 30.0},
    {"l_elbow_pitch", "l_lower_arm_pitch", 112.06, 3.1, 30.0},
    {"r_shoulder_pitch", "r_upper_arm_pitch", 92.85, 2.575, 38.0},
    {"r_shoulder_roll", "r_upper_arm_roll", 92.85, 2.575, 38.0},
    {"r_shoulder_yaw", "r_upper_arm_yaw", 112.06, 3.1, 30.0},
    {"r_elbow_pitch", "r_lower_arm_pitch", 112.06, 3.1, 30.0},
}};

//---- tasks and walkers -------------------------------------------------------------------------

constexpr std::array<BridgeTaskRow, 2> kStandTasks{{
    {"IDLE", 0, K::IDLE},
    {"STAND", 1, K::STAND},
}};

// The second value is the task's own number and the last one the row of its walker in
// kSimpleWalkers. The two are independent: RL_CPG_STACK is task 4, stands fourth in this list and
// uses walker 1. Task numbers may have gaps, as 3 has here, but walker indices must stay inside
// the walker array.
constexpr std::array<BridgeTaskRow, 5> kSimpleTasks{{
    {"IDLE", 0, K::IDLE},
    {"STAND", 1, K::STAND},
    {"RL_AIRTIME", 2, K::WALK, 0},
    {"RL_CPG_STACK", 4, K::WALK, 1},
    {"RL_CPG_STACK_DIC", 5, K::WALK, 2},
}};
// Kept in the order the task rows count in; inserting a walker anywhere but at the end shifts the
// indices in kSimpleTasks.
constexpr std::array<BridgeWalkerRow, 3> kSimpleWalkers{{
    {"rl_airtime_algorithm_model", WalkObservations::IMU_QUAT_BASE_RATES, false, {}, true},
    {"rl_cpg_stack_algorithm_model", WalkObservations::IMU_QUAT_BASE_RATES, true, {}, true},
    {"rl_cpg_stack_dic_algorithm_model", WalkObservations::IMU_QUAT_BASE_RATES, true, {}, true},
}};

// RL_CPG_STACK keeps the number 4 it has in the simple table, though it is the only walking task
// here and its walker index is 0.
constexpr std::array<BridgeTaskRow, 3> kLowerLimbTasks{{
    {"IDLE", 0, K::IDLE},
    {"STAND", 1, K::STAND},
    {"RL_CPG_STACK", 4, K::WALK, 0},
}};
// Has the same model name as the simple body's CPG walker but false where that one has true, so
// the two rows are not interchangeable.
constexpr std::array<BridgeWalkerRow, 1> kLowerLimbWalkers{{
    {"rl_cpg_stack_algorithm_model", WalkObservations::IMU_QUAT_BASE_RATES, false, {}, true},
}};

// Used by the nohla and nowhla walkers; the others leave this place empty. A command of 0.5 on
// each axis stands for 0.35 m/s forward, 0.35 m/s sideways and 0.175 rad/s of yaw.
constexpr std::array<double, 3> kBodySpeedScale{0.7, 0.7, 0.35};  // m/s, m/s, rad/s per unit

constexpr std::array<BridgeTaskRow, 3> kNohlaTasks{{
    {"IDLE", 0, K::IDLE},
    {"STAND", 1, K::STAND},
    {"RL_WALK", 2, K::WALK, 0},
}};
// The only walker that uses BASE_QUAT_GYRO_RATES as its observations.
constexpr std::array<BridgeWalkerRow, 1> kNohlaWalkers{{
    {"rl_walk_algorithm_model", WalkObservations::BASE_QUAT_GYRO_RATES, false, kBodySpeedScale,
     false},
}};

// Both walking rows carry a further true after the walker index, which no other task table sets.
constexpr std::array<BridgeTaskRow, 4> kNowhlaTasks{{
    {"IDLE", 0, K::IDLE},
    {"STAND", 1, K::STAND},
    {"RL_WALK_ENCODER", 2, K::WALK, 0, true},
    {"RL_STAIR_ENCODER", 3, K::WALK, 1, true},
}};
// Apart from the model name, the two rows differ in one value only, 0 for walking and 121 for
// stairs.
constexpr std::array<BridgeWalkerRow, 2> kNowhlaWalkers{{
    {"rl_walk_encoder_algorithm_model", WalkObservations::AVERAGED_WITH_BASE_POSITION, true,
     kBodySpeedScale, false, 20, 0, true, true},
    {"rl_stair_encoder_algorithm_model", WalkObservations::AVERAGED_WITH_BASE_POSITION, true,
     kBodySpeedScale, false, 20, 121, true, true},
}};

}  // namespace

// With only IDLE and STAND as tasks nothing refers to a walker, so the walker list is empty. The
// fields after it are left to the defaults of BridgeTable.
const BridgeTable& webots_qv1_table() {
  static const BridgeTable table{"WebotsQV1Task", "QV1", 0.9, kQV1Joints, kStandTasks, {}};
  return table;
}

const BridgeTable& webots_qv2_table() {
  static const BridgeTable table{"WebotsQV2Task", "QV2T1", 0.9, kQV2Joints, kStandTasks, {}};
  return table;
}

// Differs from the QVTiny1 table only in its two names; an edit to the shared joint rows reaches
// both robots.
const BridgeTable& webots_qvmini1_table() {
  static const BridgeTable table{"WebotsQVMini1Task", "QVMini1",   0.9,
                                 kSmallRobotJoints,   kStandTasks, {}};
  return table;
}

const BridgeTable& webots_qvtiny1_table() {
  static const BridgeTable table{"WebotsQVTiny1Task", "QVTiny1",   0.9,
                                 kSmallRobotJoints,   kStandTasks, {}};
  return table;
}

// Joints, tasks and walkers are passed by position and belong together: the indices in
// kSimpleTasks are valid for kSimpleWalkers and for no other walker array.
const BridgeTable& webots_qv1_simple_table() {
  static const BridgeTable table{"WebotsQV1SimpleTask",   "QV1Simple",           0.875,
                                 kSimpleJoints,           kSimpleTasks,          kSimpleWalkers,
                                 StandVelocity::AVERAGED, BridgeOutput::PD_FLAGS};
  return table;
}

const BridgeTable& webots_qv1_lower_limb_table() {
  static const BridgeTable table{"WebotsQV1LowerLimbTask", "QV1LowerLimb",        0.875,
                                 kLowerLimbJoints,         kLowerLimbTasks,       kLowerLimbWalkers,
                                 StandVelocity::AVERAGED,  BridgeOutput::PD_FLAGS};
  return table;
}

// RAW has to be written out here because the output stage comes after it and values are given by
// position. It is the one walking body whose stand velocity is not AVERAGED.
const BridgeTable& webots_qv1_nohla_table() {
  static const BridgeTable table{"WebotsQV1NohlaTask",
                                 "QV1Nohla",
                                 0.85,
                                 kNohlaJoints,
                                 kNohlaTasks,
                                 kNohlaWalkers,
                                 StandVelocity::RAW,
                                 BridgeOutput::PD_FLAGS};
  return table;
}

// The only table that sets the two flags after the output stage; the others leave them at their
// defaults.
const BridgeTable& webots_qv1_nowhla_table() {
  static const BridgeTable table{"WebotsQV1NowhlaTask",
                                 "QV1Nowhla",
                                 0.9,
                                 kNowhlaJoints,
                                 kNowhlaTasks,
                                 kNowhlaWalkers,
                                 StandVelocity::AVERAGED,
                                 BridgeOutput::PD_FLAGS,
                                 true,
                                 true};
  return table;
}

}  // namespace velmora_qvx::webots
