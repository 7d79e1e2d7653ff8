// The simulated devices of a QV1 revision, made from the revision's own tables: its 32
// actuators, with the joints' end stops and the weight of the robot's body on them, and its
// absolute encoders (addresses from the configuration where the revision takes them from
// there). Used by `make run`, the tests and the benchmarks.
#pragma once

#include "devices/device_load.hpp"
#include "velmora_core/config.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1_t1.hpp"

namespace velmora_qvx::robot::qv1 {

// Every device starts at 0 (actuators) or at `encoder_angle_rad` (encoders). An actuator turns
// by qv1_torque_per_ampere in current mode and gives at most its joint's effort limit in joint
// space (qv1_joint_limits) and turns no faster than its joint's velocity limit lets it. The load
// is the gravity of the revision's description (SimulatedGravity), the linkage joints mapped
// through the revision's own linkage solvers, and the linkages' stops: each pair stops where its
// joints' ranges in the description end.
velmora_devices::DeviceSet qv1_simulated_devices(const Qv1Revision& revision,
                                                 const velmora_core::ConfigNode& parameters,
                                                 double encoder_angle_rad = 0.0);

}  // namespace velmora_qvx::robot::qv1
