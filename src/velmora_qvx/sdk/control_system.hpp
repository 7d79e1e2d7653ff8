// The control system as SDK users name it: ControlSystemQV itself (not the framework's base of
// the same name).
#pragma once

#include "velmora_qvx/control_system/zd_control_system_qv.hpp"

namespace velmora_qvx::sdk {

using ControlSystem = control_system::ControlSystemQV;

}  // namespace velmora_qvx::sdk
