// Result codes of the hand library: the framework's FunctionResult. The hand clients return
// only SUCCESS (the datagram left, or the hand answered) and FAIL (logged before returning).
#pragma once

#include "velmora_core/predefine.hpp"

namespace velmora_qvx::actuator {

using velmora_core::FunctionResult;

}  // namespace velmora_qvx::actuator
