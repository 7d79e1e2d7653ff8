// Joint orders of the robot descriptions, written out once for every test that needs them.
#pragma once

#include <string>
#include <vector>

namespace velmora_test {

// The 29-joint robots' joints in their joint order, which their model order follows exactly.
inline const std::vector<std::string> k29JointNames = {"left_hip_pitch_joint",
                                                       "left_hip_roll_joint",
                                                       "left_hip_yaw_joint",
                                                       "left_knee_pitch_joint",
                                                       "left_ankle_roll_joint",
                                                       "left_ankle_pitch_joint",
                                                       "right_hip_pitch_joint",
                                                       "right_hip_roll_joint",
                                                       "right_hip_yaw_joint",
                                                       "right_knee_pitch_joint",
                                                       "right_ankle_roll_joint",
                                                       "right_ankle_pitch_joint",
                                                       "waist_yaw_joint",
                                                       "head_yaw_joint",
                                                       "head_pitch_joint",
                                                       "left_shoulder_pitch_joint",
                                                       "left_shoulder_roll_joint",
                                                       "left_shoulder_yaw_joint",
                                                       "left_elbow_pitch_joint",
                                                       "left_wrist_yaw_joint",
                                                       "left_wrist_pitch_joint",
                                                       "left_wrist_roll_joint",
                                                       "right_shoulder_pitch_joint",
                                                       "right_shoulder_roll_joint",
                                                       "right_shoulder_yaw_joint",
                                                       "right_elbow_pitch_joint",
                                                       "right_wrist_yaw_joint",
                                                       "right_wrist_pitch_joint",
                                                       "right_wrist_roll_joint"};

}  // namespace velmora_test
