#pragma once

#include <cstdint>
#include <span>

#include "velmora_core/predefine.hpp"

namespace velmora_qvx::predefine {

// 机器人类型枚举 (robot type enumeration): 32-bit codes whose bytes, most significant first,
// are ASCII: "QV" and the generation digit with a zero byte for the full-size models, "QVM"
// or "QVT" and the digit for the mini and tiny ones. The framework's own members (BASE) are
// offered through the base.
struct RobotTypeQVX : velmora_core::RobotType {
  static constexpr velmora_core::RobotType QV1{0x51563100u};
  static constexpr velmora_core::RobotType QV2{0x51563200u};
  static constexpr velmora_core::RobotType QV3{0x51563300u};
  static constexpr velmora_core::RobotType QVMini1{0x51564D31u};
  static constexpr velmora_core::RobotType QVMini2{0x51564D32u};
  static constexpr velmora_core::RobotType QVMini3{0x51564D33u};
  static constexpr velmora_core::RobotType QVTiny1{0x51565431u};
  static constexpr velmora_core::RobotType QVTiny2{0x51565432u};
  static constexpr velmora_core::RobotType QVTiny3{0x51565433u};

  // The nine family members in their order.
  static std::span<const velmora_core::RobotType> members();
};

}  // namespace velmora_qvx::predefine
