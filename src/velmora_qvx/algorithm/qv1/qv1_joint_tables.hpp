// Poses, joint maps and gains of the QV1 control models, in radians, in the robot's joint order
// (legs 0-11 as hip roll, hip yaw, hip pitch, knee, ankle pitch, ankle roll per side; waist
// 12-14; head 15-17; left arm 18-24 and right arm 25-31 as shoulder pitch, roll, yaw, elbow and
// three wrist joints). The figures are exact decimals, not multiples of pi.
#pragma once

#include <array>

#include "velmora_qvx/sdk/core/joint_layout.hpp"

namespace velmora_qvx::algorithm::qv1 {

inline constexpr int kQV1NumberOfJoints = static_cast<int>(sdk::joint_layout::kJoints);

// Knees bent 30 degrees, arms slightly out, elbows bent: the whole-body stand pose.
inline constexpr std::array<double, kQV1NumberOfJoints> kQV1WholeBodyStandPose{
    0.0, 0.0,  -0.2618, 0.5236, -0.2618, 0.0,        // left leg
    0.0, 0.0,  -0.2618, 0.5236, -0.2618, 0.0,        // right leg
    0.0, 0.0,  0.0,                                  // waist
    0.0, 0.0,  0.0,                                  // head
    0.0, 0.2,  0.0,     -0.3,   0.0,     0.0, 0.0,   // left arm
    0.0, -0.2, 0.0,     -0.3,   0.0,     0.0, 0.0};  // right arm

//---- nohla: legs, waist, shoulders and elbows (23 joints) ----
inline constexpr std::array<int, 23> kNohlaRobotJoints{
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 18, 19, 20, 21, 25, 26, 27, 28};
// Knees bent twice as deep as the whole-body pose, shoulder roll 0.3.
inline constexpr std::array<double, 23> kNohlaPose{
    0.0,     0.0,    -0.5236, 1.0472, -0.5236, 0.0, 0.0, 0.0,
    -0.5236, 1.0472, -0.5236, 0.0,    0.0,     0.0, 0.0,  // waist
    0.0,     0.3,    0.0,     -0.3,                       // left shoulder and elbow
    0.0,     -0.3,   0.0,     -0.3};                      // right shoulder and elbow
inline constexpr std::array<double, 23> kNohlaKp{
    251.625, 362.5214, 200,     200,     10.9805,  10.9805,  251.625,  362.5214,
    200,     200,      10.9805, 10.9805, 362.5214, 362.5214, 362.5214, 92.85,
    92.85,   112.06,   112.06,  92.85,   92.85,    112.06,   112.06};
inline constexpr std::array<double, 23> kNohlaKd{
    14.72,   10.0833, 11,      11,    0.5991, 0.5991, 14.72, 10.0833, 11,    11,  0.5991, 0.5991,
    10.0833, 10.0833, 10.0833, 2.575, 2.575,  3.1,    3.1,   2.575,   2.575, 3.1, 3.1};
// The nohla pose at its 23 joints, zero at the head and wrists.
inline constexpr std::array<double, kQV1NumberOfJoints> kNohlaWholeBodyPose{
    0.0, 0.0, -0.5236, 1.0472, -0.5236, 0.0, 0.0,  0.0, -0.5236, 1.0472, -0.5236,
    0.0, 0.0, 0.0,     0.0,    0.0,     0.0, 0.0,  0.0, 0.3,     0.0,    -0.3,
    0.0, 0.0, 0.0,     0.0,    -0.3,    0.0, -0.3, 0.0, 0.0,     0.0};

}  // namespace velmora_qvx::algorithm::qv1
