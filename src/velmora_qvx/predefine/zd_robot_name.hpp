#pragma once

#include <span>

#include "velmora_core/predefine.hpp"

namespace velmora_qvx::predefine {

// 机器人名称枚举 (robot name enumeration): the model names of the qvx family. Each member is
// the framework's RobotName with a text equal to the member's name, so it compares equal to
// that text; the framework's own members (BASE) are offered through the base.
struct RobotNameQVX : velmora_core::RobotName {
  static constexpr velmora_core::RobotName QV1{"QV1"};
  static constexpr velmora_core::RobotName QV2{"QV2"};
  static constexpr velmora_core::RobotName QV3{"QV3"};
  static constexpr velmora_core::RobotName QVMini1{"QVMini1"};
  static constexpr velmora_core::RobotName QVMini2{"QVMini2"};
  static constexpr velmora_core::RobotName QVMini3{"QVMini3"};
  static constexpr velmora_core::RobotName QVTiny1{"QVTiny1"};
  static constexpr velmora_core::RobotName QVTiny2{"QVTiny2"};
  static constexpr velmora_core::RobotName QVTiny3{"QVTiny3"};

  // The nine family members in their order.
  static std::span<const velmora_core::RobotName> members();
};

}  // namespace velmora_qvx::predefine
