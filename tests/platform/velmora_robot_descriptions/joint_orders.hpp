// Joint orders of the robot descriptions, written out once for every test that needs them.
#pragma once

#include <string>
#include <vector>

namespace velmora_test {

// The QV1 joints in the robot's joint order.
inline const std::vector<std::string> kQv1JointNames = {
    "l_hip_roll",       "l_hip_yaw",       "l_hip_pitch",    "l_knee_pitch",     "l_ankle_pitch",
    "l_ankle_roll",     "r_hip_roll",      "r_hip_yaw",      "r_hip_pitch",      "r_knee_pitch",
    "r_ankle_pitch",    "r_ankle_roll",    "waist_yaw",      "waist_pitch",      "waist_roll",
    "head_yaw",         "head_pitch",      "head_roll",      "l_shoulder_pitch", "l_shoulder_roll",
    "l_shoulder_yaw",   "l_elbow_pitch",   "l_wrist_yaw",    "l_wrist_roll",     "l_wrist_pitch",
    "r_shoulder_pitch", "r_shoulder_roll", "r_shoulder_yaw", "r_elbow_pitch",    "r_wrist_yaw",
    "r_wrist_roll",     "r_wrist_pitch"};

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
