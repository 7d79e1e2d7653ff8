/*
 * Builds the constant rows that turn one walker engine into six walkers. Joint tables for 12 and
 * for 10 leg joints feed two constexpr builders, which fill in what a family shares and take as
 * parameters what differs within it. The rows are built at compile time, so they are ready before
 * any dynamic initialiser runs. CpgStackWalker keeps a pointer to the row it is given, and a span
 * over pointers to the rows serves callers that choose by table.
 */
#include "velmora_qvx/algorithm/cpg_stack_variants.hpp"

#include <array>

namespace velmora_qvx::algorithm {

namespace {

// Legs in robot order: hip roll, hip yaw, hip pitch, knee, ankle pitch, ankle roll per side.
constexpr std::array<int, 12> kLegJoints{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr double kDeg15 = 0.2617993877991494;  // 15 degrees in rad
constexpr double kDeg30 = 0.5235987755982988;
// The three pitch angles of a leg sum to zero: -15 + 30 - 15 degrees. Entry i of each 12-element
// table belongs to entry i of kLegJoints, so a reordering has to touch them all.
constexpr std::array<double, 12> kLegPoseExact{0, 0, -kDeg15, kDeg30, -kDeg15, 0,
                                               0, 0, -kDeg15, kDeg30, -kDeg15, 0};
constexpr std::array<double, 12> kLegTorque{60, 45, 130, 130, 18, 9, 60, 45, 130, 130, 18, 9};
// Degrees of position error at which the proportional term reaches kLegTorque. The walker divides
// the two: the first hip roll gets 60 / (15 degrees in rad) = 229.2.
constexpr std::array<double, 12> kLegAngle{15, 15, 30, 30, 30, 30, 15, 15, 30, 30, 30, 30};
// The hip rolls mirror each other between the sides, -0.09..0.79 against -0.79..0.09; the other
// five joints have the same range on both.
constexpr std::array<double, 12> kLegLower{-0.09, -0.7, -1.75, -0.09, -1.05, -0.44,
                                           -0.79, -0.7, -1.75, -0.09, -1.05, -0.44};
constexpr std::array<double, 12> kLegUpper{0.79, 0.7, 0.7, 1.92, 0.52, 0.44,
                                           0.09, 0.7, 0.7, 1.92, 0.52, 0.44};
constexpr std::array<int, 12> kLegMargin{15, 15, 30, 30, 30, 30, 15, 15, 30, 30, 30, 30};

// The same without the ankle rolls (robot joints 5 and 11).
constexpr std::array<int, 10> kSimpleJoints{0, 1, 2, 3, 4, 6, 7, 8, 9, 10};
constexpr std::array<double, 10> kSimplePose{0.0, 0.0, -0.2618, 0.5236, -0.2618,
                                             0.0, 0.0, -0.2618, 0.5236, -0.2618};
constexpr std::array<double, 10> kSimpleTorque{60, 45, 130, 130, 18, 60, 45, 130, 130, 18};
constexpr std::array<double, 10> kSimpleAngle{15, 15, 30, 30, 30, 15, 15, 30, 30, 30};
constexpr std::array<double, 10> kSimpleLower{-0.09, -0.7, -1.75, -0.09, -1.05,
                                              -0.79, -0.7, -1.75, -0.09, -1.05};
constexpr std::array<double, 10> kSimpleUpper{0.79, 0.7, 0.7, 1.92, 0.52,
                                              0.09, 0.7, 0.7, 1.92, 0.52};
constexpr std::array<int, 10> kSimpleMargin{15, 15, 30, 30, 30, 15, 15, 30, 30, 30};

// The absent hold time makes a stand-like command count as standing at once, and the cleared speed
// gate leaves the choice of walking to the command alone.
constexpr CpgStackVariant lower_limb_copy(const char* module, const char* file, float dof_vel) {
  return {.class_name = "AlgorithmQV1LowerLimbRLCPGStackControlModel",
          .module = module,
          .model_dir = "qv1/lower_limb",
          .default_model_file = file,
          .robot_joints = kLegJoints,
          .default_pose = kLegPoseExact,
          .torque = kLegTorque,
          .angle_deg = kLegAngle,
          .kd_factor = 0.5,
          .limit_lower = kLegLower,
          .limit_upper = kLegUpper,
          .margin_deg = kLegMargin,
          .frame_order = CpgFrameOrder::ANGULAR_VELOCITY_FIRST,
          .scale_lin_vel = 1.0f,
          .scale_ang_vel = 1.0f,
          .scale_gravity = 1.0f,
          .scale_dof_pos = 1.0f,
          .scale_dof_vel = dof_vel,
          .scale_action = 1.0f,
          .gait_steps_per_policy_tick = 2,
          .foot_height_target = 0.06,
          .stand_hold_time = std::nullopt,
          .measured_speed_gate = false,
          .ac_profile = ""};
}

// lin scales the two planar command entries, ang both the yaw command and the measured angular
// velocity: with lin 2.0 a forward command of 0.5 enters the observation as 1.0.
constexpr CpgStackVariant simple(const char* class_name, const char* module, const char* file,
                                 double kd_factor, float lin, float ang, float dof_vel) {
  return {.class_name = class_name,
          .module = module,
          .model_dir = "qv1/simple",
          .default_model_file = file,
          .robot_joints = kSimpleJoints,
          .default_pose = kSimplePose,
          .torque = kSimpleTorque,
          .angle_deg = kSimpleAngle,
          .kd_factor = kd_factor,
          .limit_lower = kSimpleLower,
          .limit_upper = kSimpleUpper,
          .margin_deg = kSimpleMargin,
          .frame_order = CpgFrameOrder::ANGULAR_VELOCITY_FIRST,
          .scale_lin_vel = lin,
          .scale_ang_vel = ang,
          .scale_gravity = 1.0f,
          .scale_dof_pos = 1.0f,
          .scale_dof_vel = dof_vel,
          .scale_action = 1.0f,
          .gait_steps_per_policy_tick = 1,
          .foot_height_target = 0.1,
          .stand_hold_time = std::nullopt,
          .measured_speed_gate = true,
          .ac_profile = "QV1T1-airtime"};
}

}  // namespace

// A constexpr object has internal linkage by default; the extern declarations in the header, seen
// first, give these rows external linkage.
constexpr CpgStackVariant kLowerLimbCpgStack = [] {
  CpgStackVariant v = lower_limb_copy("zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack",
                                      "qv1_lower_limb_cpg_stack_actor.pt", 0.1f);
  v.frame_order = CpgFrameOrder::COMMAND_FIRST;
  // At a policy period of 0.02 s the command has to stay stand-like for about 40 policy ticks
  // before the stand pattern is requested.
  v.stand_hold_time = 0.8;
  return v;
}();
constexpr CpgStackVariant kLowerLimbCpgStack1 = lower_limb_copy(
    "zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack_1", "qv1_lower_limb_cpg_stack_actor_1.pt", 1.0f);
constexpr CpgStackVariant kLowerLimbCpgStack2 = lower_limb_copy(
    "zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack_2", "qv1_lower_limb_cpg_stack_actor_2.pt", 0.1f);
constexpr CpgStackVariant kLowerLimbCpgStack3 = lower_limb_copy(
    "zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack_3", "qv1_lower_limb_cpg_stack_actor_3.pt", 0.1f);
constexpr CpgStackVariant kSimpleCpgStack =
    simple("AlgorithmQV1SimpleRLCPGStackControlModel", "zd_algorithm_qv1_simple_rl_walk_cpg_stack",
           "cpg_stack_actor.pt", 0.5, 2.0f, 0.25f, 0.05f);
constexpr CpgStackVariant kSimpleCpgStackDic = simple(
    "AlgorithmQV1SimpleRLCPGStackDICControlModel", "zd_algorithm_qv1_simple_rl_walk_cpg_stack_dic",
    "cpg_stack_dic_actor.pt", 2.5, 1.0f, 1.0f, 1.0f);

std::span<const CpgStackVariant* const> cpg_stack_variants() {
  // Static because the returned span only points at the array and does not own it.
  static const std::array<const CpgStackVariant*, 6> all{&kLowerLimbCpgStack,  &kLowerLimbCpgStack1,
                                                         &kLowerLimbCpgStack2, &kLowerLimbCpgStack3,
                                                         &kSimpleCpgStack,     &kSimpleCpgStackDic};
  return all;
}

}  // namespace velmora_qvx::algorithm
