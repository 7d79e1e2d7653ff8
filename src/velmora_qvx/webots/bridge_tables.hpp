// The tables of the system's simulation bridges: joints (device names, gains, torque bounds),
// tasks, walking tasks' policy calls, output stage and recorder, one `BridgeTable` per bridge.
// Data only; the engine (sim_bridge.hpp) runs them.
#pragma once

#include "velmora_qvx/webots/sim_bridge.hpp"

namespace velmora_qvx::webots {

const BridgeTable& webots_qv1_table();
const BridgeTable& webots_qv2_table();
const BridgeTable& webots_qvmini1_table();
const BridgeTable& webots_qvtiny1_table();
const BridgeTable& webots_qv1_simple_table();
const BridgeTable& webots_qv1_lower_limb_table();
const BridgeTable& webots_qv1_nohla_table();
const BridgeTable& webots_qv1_nowhla_table();

}  // namespace velmora_qvx::webots
