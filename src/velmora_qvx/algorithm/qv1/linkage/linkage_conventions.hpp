// How each family's actuators and joint angles meet the linkage engine: which actuator drives
// which rod and which values change sign; and the network output scaling that families share. These
// follow the robots' wiring and are kept exactly as the robots rely on them, including the neck's
// mixed signs.
#pragma once

#include "velmora_qvx/algorithm/qv1/linkage/parallel_linkage.hpp"

namespace velmora_qvx::algorithm::qv1::conventions {

inline constexpr SignTriple kKeep{1.0, 1.0, 1.0};
inline constexpr SignTriple kNegate{-1.0, -1.0, -1.0};

// Left ankle: the upper actuator drives rod 1 (+y), the lower one rod 2; no sign changes.
inline constexpr SideConvention kAnkleLeft{
    .forward_actuators = {{{0, kKeep}, {1, kKeep}}},
    .forward_joints = {kKeep, kKeep},
    .inverse_joints = {kKeep, kKeep},
    .inverse_actuators = {{{0, kKeep}, {1, kKeep}}},
    .forward_network = 0,
};

// Right ankle: the mirror image, so the upper actuator drives rod 2 and the lower one rod 1.
inline constexpr SideConvention kAnkleRight{
    .forward_actuators = {{{1, kKeep}, {0, kKeep}}},
    .forward_joints = {kKeep, kKeep},
    .inverse_joints = {kKeep, kKeep},
    .inverse_actuators = {{{1, kKeep}, {0, kKeep}}},
    .forward_network = 1,
};

// Wrists: the lower actuator drives rod 1 and turns it the other way round, the upper one drives
// rod 2. The left wrist's pitch (inner angle) and the right wrist's roll (outer angle) count
// the other way round, so a left and a right wrist mirror each other value by value.
inline constexpr SideConvention kWristLeft{
    .forward_actuators = {{{1, kKeep}, {0, kNegate}}},
    .forward_joints = {kKeep, kNegate},
    .inverse_joints = {kKeep, kNegate},
    .inverse_actuators = {{{1, kKeep}, {0, kNegate}}},
    .forward_network = 0,
};

inline constexpr SideConvention kWristRight{
    .forward_actuators = {{{1, kKeep}, {0, kNegate}}},
    .forward_joints = {kNegate, kKeep},
    .inverse_joints = {kNegate, kKeep},
    .inverse_actuators = {{{1, kKeep}, {0, kNegate}}},
    .forward_network = 0,
};

// Neck: l drives side 1, r side 2. The r actuator's angle and rate are read negated but its
// torque is not; forward negates both angles but no rate or torque; inverse negates the l
// angle and the r rate. The neck's fitted network and every neck position rely on these results:
// forward applied to what inverse returns gives the commanded pose back only approximately away
// from the centre. The robot counts its neck actuators' rates and torques as their angles count
// and turns these over on its side of the solver.
inline constexpr SideConvention kNeck{
    .forward_actuators = {{{0, kKeep}, {1, {-1.0, -1.0, 1.0}}}},
    .forward_joints = {SignTriple{-1.0, 1.0, 1.0}, SignTriple{-1.0, 1.0, 1.0}},
    .inverse_joints = {kKeep, kKeep},
    .inverse_actuators = {{{0, {-1.0, 1.0, 1.0}}, {1, {1.0, -1.0, 1.0}}}},
    .forward_network = 0,
};

// Output scaling of every T1 and T2 ankle network: roll -25 to +25 degrees, pitch -60 to +30
// degrees.
inline constexpr OutputScaling kAnkleT1T2Output{2.29184332958999, -1.01860676223578, -0.43633,
                                                -0.6108699999999999};

}  // namespace velmora_qvx::algorithm::qv1::conventions
