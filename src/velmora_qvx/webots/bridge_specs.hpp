// The tables of the system's simulation bridges: joints (device names, gains, torque bounds),
// tasks, walking tasks' policy calls, output stage and recorder, one `BridgeSpec` per bridge.
// Data only; the engine (sim_bridge.hpp) runs them.
#pragma once

#include "velmora_qvx/webots/sim_bridge.hpp"

namespace velmora_qvx::webots {

const BridgeSpec& webots_qv1_spec();
const BridgeSpec& webots_qv2_spec();
const BridgeSpec& webots_qvmini1_spec();
const BridgeSpec& webots_qvtiny1_spec();
const BridgeSpec& webots_qv1_simple_spec();
const BridgeSpec& webots_qv1_lower_limb_spec();
const BridgeSpec& webots_qv1_nohla_spec();
const BridgeSpec& webots_qv1_nowhla_spec();

}  // namespace velmora_qvx::webots
