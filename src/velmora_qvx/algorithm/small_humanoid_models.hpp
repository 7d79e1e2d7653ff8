// The control models of the two small humanoids, QVMini1 and QVTiny1: one 29-joint base (zero
// default pose, every joint controlled, plain position drive) and one staged stand controller
// (2.0 s from the measured pose to the stand pose). The two robots share every value; their
// named classes (algorithm/qvmini1, algorithm/qvtiny1) only give them their own names.
//
// Joint order: left leg 0-5, right leg 6-11, waist 12, head 13-14, left arm 15-21, right arm
// 22-28. The stand pose bends the 3rd, 4th and 5th joint of each leg (-15, 30, -15 degrees): the
// QV1 leg pattern of hip roll, hip yaw, hip pitch, knee, ankle pitch, ankle roll, in which a
// caller must hand over the legs (the simulation bridges of the two robots name their leg
// motors in that order).
#pragma once

#include <array>

#include "velmora_core/algorithm_base.hpp"
#include "velmora_qvx/algorithm/staged_stand_controller.hpp"

namespace velmora_qvx::algorithm {

inline constexpr int kSmallHumanoidJoints = 29;

inline constexpr std::array<double, kSmallHumanoidJoints> kSmallHumanoidStandPose{
    0.0, 0.0,  -0.2618, 0.5236, -0.2618, 0.0, 0.0, 0.0, -0.2618, 0.5236, -0.2618, 0.0,  // legs
    0.0,                                                                                // waist
    0.0, 0.0,                                                                           // head
    0.0, 0.2,  0.0,     -0.3,   0.0,     0.0, 0.0,                                      // left arm
    0.0, -0.2, 0.0,     -0.3,   0.0,     0.0, 0.0};                                     // right arm

// 29 joints, zero default pose, all controlled, position SET and the four other flags CLEAR.
class SmallHumanoidBaseControlModel : public velmora_core::AlgorithmBase {
 protected:
  SmallHumanoidBaseControlModel();
};

class SmallHumanoidStandControlModel : public StagedStandController {
 protected:
  // settings.dt: the owner's control period; std::invalid_argument unless positive and finite.
  explicit SmallHumanoidStandControlModel(const velmora_core::StandSettings& settings);
};

}  // namespace velmora_qvx::algorithm
