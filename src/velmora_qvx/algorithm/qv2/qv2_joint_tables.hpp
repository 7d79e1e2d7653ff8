// Poses, joint maps and gains of the QV2 control models, in radians, in the robot's 29-joint
// order: legs 0-11, waist yaw 12, head 13-14, left arm 15-21 and right arm 22-28 (shoulder
// pitch, roll, yaw, elbow pitch, wrist yaw, pitch, roll).
//
// The nohla tables carry their leg values in the QV1 leg pattern (the bent stance at leg entries
// 2, 3, 4 and 8, 9, 10; the hip-roll gains at 0 and 6), while the QV2 description names hip
// pitch at 0 and 6 and hip yaw and ankle roll at 2, 4, 8 and 10. The values are kept as given:
// the leg order the policy network was trained on decides which reading is meant, and a trained
// network file (with the observation it was trained on) settles it.
#pragma once

#include <array>

namespace velmora_qvx::algorithm::qv2 {

inline constexpr int kQV2NumberOfJoints = 29;

// Legs straight, shoulder rolls +-0.2, elbows -0.3.
inline constexpr std::array<double, 29> kQV2WholeBodyStandPose{
    0.0, 0.0,  0.0, 0.0,  0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,  // legs
    0.0,                                                           // waist yaw
    0.0, 0.0,                                                      // head
    0.0, 0.2,  0.0, -0.3, 0.0, 0.0, 0.0,                           // left arm
    0.0, -0.2, 0.0, -0.3, 0.0, 0.0, 0.0};                          // right arm

//---- nohla: legs, waist yaw, shoulders and elbows (21 joints) ----
inline constexpr std::array<int, 21> kNohlaRobotJoints{0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                                       11, 12, 15, 16, 17, 18, 22, 23, 24, 25};
inline constexpr std::array<double, 21> kNohlaPose{
    0.0, 0.0,  -0.5236, 1.0472, -0.5236, 0.0, 0.0, 0.0, -0.5236, 1.0472, -0.5236, 0.0,
    0.0,                        // waist yaw
    0.0, 0.3,  0.0,     -0.3,   // left shoulder and elbow
    0.0, -0.3, 0.0,     -0.3};  // right shoulder and elbow
inline constexpr std::array<double, 21> kNohlaKp{
    251.625, 362.5214, 200,   200,   10.9805, 10.9805, 251.625, 362.5214, 200,    200,   10.9805,
    10.9805, 362.5214, 92.85, 92.85, 112.06,  112.06,  92.85,   92.85,    112.06, 112.06};
inline constexpr std::array<double, 21> kNohlaKd{
    14.72,  10.0833, 11,    11,    0.5991, 0.5991, 14.72, 10.0833, 11,  11, 0.5991,
    0.5991, 11,      2.575, 2.575, 3.1,    3.1,    2.575, 2.575,   3.1, 3.1};
// The nohla pose at its 21 joints, zero at the head and wrists.
inline constexpr std::array<double, 29> kNohlaWholeBodyPose{
    0.0, 0.0, -0.5236, 1.0472, -0.5236, 0.0, 0.0, 0.0, -0.5236, 1.0472, -0.5236, 0.0, 0.0, 0.0, 0.0,
    0.0, 0.3, 0.0,     -0.3,   0.0,     0.0, 0.0, 0.0, -0.3,    0.0,    -0.3,    0.0, 0.0, 0.0};

}  // namespace velmora_qvx::algorithm::qv2
