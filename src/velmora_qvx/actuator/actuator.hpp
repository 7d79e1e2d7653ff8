// The actuator package's public face: the gripper and the Inspire hand actuator under short
// names. The hand clients (Hand, DexHand, InspireHand) are reached through their own headers.
#pragma once

#include "velmora_qvx/actuator/zd_actuator_dex_hand_inspire.hpp"
#include "velmora_qvx/actuator/zd_actuator_gripper_vdr.hpp"

namespace velmora_qvx::actuator {

using Gripper = ActuatorGripperVDR;
using InspireDexHand = ActuatorDexHandInspire;

}  // namespace velmora_qvx::actuator
