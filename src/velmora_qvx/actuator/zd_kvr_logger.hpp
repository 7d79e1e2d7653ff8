// Diagnostics of the hand library go through the framework's Logger (one structured logger
// underneath, one level setting for every line).
#pragma once

#include "velmora_core/logger.hpp"

namespace velmora_qvx::actuator {

using velmora_core::Logger;

}  // namespace velmora_qvx::actuator
