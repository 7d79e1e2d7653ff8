// The 32-joint layout of the QV1 humanoids: the one table that the SDK's joint groups and
// default posture, the robot server's wrist clamp, arm planner and impedance mode, and the QV1
// robot's linkage conversions index. Code that means "the 32-joint robot" says kJoints and the
// slots below, never the numbers.
//
//   0-5 left leg and 6-11 right leg (three hip joints, knee, ankle pitch, ankle roll), 12-14
//   waist, 15-17 head, 18-24 left arm and 25-31 right arm (shoulder pitch, roll, yaw, elbow,
//   three wrist joints).
#pragma once

#include <array>
#include <cstddef>
#include <numbers>

namespace velmora_qvx::sdk::joint_layout {

inline constexpr std::size_t kJoints = 32;

// A parallel linkage drives two joint slots through two actuators.
struct LinkageSlots {
  std::size_t first;
  std::size_t second;
};
// Ankles: pitch, roll. Wrists: roll, pitch (the order of the wrist solver). Head: pitch, roll.
inline constexpr LinkageSlots kLeftAnkle{4, 5};
inline constexpr LinkageSlots kRightAnkle{10, 11};
inline constexpr LinkageSlots kHead{15, 16};
inline constexpr LinkageSlots kLeftWrist{23, 24};
inline constexpr LinkageSlots kRightWrist{30, 31};

// The range a position command may give a wrist joint (rad): the linkage's reach, each end
// pulled 1e-5 rad inwards so a clamped target never sits on the solver's edge.
struct WristBound {
  std::size_t joint;
  double lower;
  double upper;
};
namespace detail {
inline constexpr double kDeg = std::numbers::pi / 180.0;
inline constexpr double kWristMargin = 0.00001;
}  // namespace detail
inline constexpr std::array<WristBound, 4> kWristBounds{{
    {kLeftWrist.first, -50.0 * detail::kDeg + detail::kWristMargin,
     55.0 * detail::kDeg - detail::kWristMargin},
    {kLeftWrist.second, -35.0 * detail::kDeg + detail::kWristMargin,
     35.0 * detail::kDeg - detail::kWristMargin},
    {kRightWrist.first, -50.0 * detail::kDeg + detail::kWristMargin,
     55.0 * detail::kDeg - detail::kWristMargin},
    {kRightWrist.second, -35.0 * detail::kDeg + detail::kWristMargin,
     35.0 * detail::kDeg - detail::kWristMargin},
}};

}  // namespace velmora_qvx::sdk::joint_layout
