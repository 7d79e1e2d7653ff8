// The six CPG-stack walkers as rows of one table: every constant in which they differ.
//
//                     frame   dof_vel  lin/ang  kd    gait steps  stand hold  speed gate  joints
//   lower-limb        cmd 1st  0.1     1 / 1    0.5   2           0.8 s       -           12
//   lower-limb _1     rate 1st 1.0     1 / 1    0.5   2           -           -           12
//   lower-limb _2, _3 rate 1st 0.1     1 / 1    0.5   2           -           -           12
//   simple            rate 1st 0.05    2 / 0.25 0.5   1           -           0.2 m/s     10
//   simple DIC        rate 1st 1.0     1 / 1    2.5   1           -           0.2 m/s     10
// Lower-limb: legs 0-11, default pose exactly -15 and 30 degrees, foot height 0.06 handed to the
// gait generator. Simple: legs without the ankle rolls, the four-decimal pose, the generator's
// own foot height 0.1. Each has its own actor file.
#pragma once

#include <span>

#include "velmora_qvx/algorithm/cpg_stack_walker.hpp"

namespace velmora_qvx::algorithm {

extern const CpgStackVariant kLowerLimbCpgStack;
extern const CpgStackVariant kLowerLimbCpgStack1;
extern const CpgStackVariant kLowerLimbCpgStack2;
extern const CpgStackVariant kLowerLimbCpgStack3;
extern const CpgStackVariant kSimpleCpgStack;
extern const CpgStackVariant kSimpleCpgStackDic;

// All six, in the order above.
std::span<const CpgStackVariant* const> cpg_stack_variants();

// A walker of `variant`, for owners that choose one by table (the named classes below are the
// same engine).
class CpgStackWalkerOf : public CpgStackWalker {
 public:
  CpgStackWalkerOf(const CpgStackVariant& variant, const CpgStackWalkSettings& settings)
      : CpgStackWalker(variant, settings) {}
};

}  // namespace velmora_qvx::algorithm
