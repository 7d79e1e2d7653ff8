// The simulated devices of a QV1 revision, made from the revision's own tables: its 32
// actuators and its absolute encoders (addresses from the configuration where the revision
// takes them from there). Used by `make run`, the tests and the benchmarks.
#pragma once

#include <vector>

#include "devices/device_table.hpp"
#include "velmora_core/config.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1_t1.hpp"

namespace velmora_qvx::robot::qv1 {

// Every device starts at 0 (actuators) or at `encoder_angle_rad` (encoders).
std::vector<velmora_devices::DeviceProfile> qv1_simulated_devices(
    const Qv1Revision& revision, const velmora_core::ConfigNode& parameters,
    double encoder_angle_rad = 0.0);

}  // namespace velmora_qvx::robot::qv1
