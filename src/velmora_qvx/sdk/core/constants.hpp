#pragma once

#include <array>
#include <numbers>
#include <string_view>

#include "velmora_qvx/sdk/core/joint_layout.hpp"

namespace velmora_qvx::sdk {

// Name of the robot model's base link, the reference frame of transform queries.
inline constexpr std::string_view BASE_LINK = "base";

namespace detail {
inline constexpr std::array<double, joint_layout::kJoints> kDefaultPositionsRad{
    0, 0,    -0.2618, 0.5236, -0.2618, 0,     // left leg: bent knee
    0, 0,    -0.2618, 0.5236, -0.2618, 0,     // right leg
    0, 0,    0,                               // waist
    0, 0,    0,                               // head
    0, 0.2,  0,       -0.3,   0,       0, 0,  // left arm
    0, -0.2, 0,       -0.3,   0,       0, 0,  // right arm
};

constexpr std::array<double, joint_layout::kJoints> to_degrees(
    const std::array<double, joint_layout::kJoints>& rad) {
  std::array<double, joint_layout::kJoints> deg{};
  for (std::size_t i = 0; i < rad.size(); ++i) deg[i] = rad[i] * 180.0 / std::numbers::pi;
  return deg;
}
}  // namespace detail

// A default posture of the 32 joints, in DEGREES (not radians, unlike the wire and the
// client): a bent-knee stand with the arms slightly out and the elbows bent.
inline constexpr std::array<double, joint_layout::kJoints> DEFAULT_POSITIONS =
    detail::to_degrees(detail::kDefaultPositionsRad);

}  // namespace velmora_qvx::sdk
