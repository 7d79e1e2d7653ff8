// The wrist solvers over the server's wrist clip range (roll -50..55 degrees, pitch +-35, the
// mirror on the right arm): near a crank's toggle the closing crank angle is the squared
// condition's other root, which continues the neighbouring poses' branch. A pose is refused
// only where no root closes.
#include <cmath>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t1.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t3.hpp"

namespace velmora_qvx::algorithm::qv1 {
namespace {

struct ClipRangeCase {
  const char* name;
  const WristLinkage* solver;
  int refused;  // poses of the 2.5-degree grid that no root reaches
};

constexpr double kStep = 2.5;

TEST(WristClosingRoot, ClipRangeSolvedOnOneBranchRefusedOnlyWhereNoRootCloses) {
  const zd_parallel_wrist_qv1_t1::ParallelWrist t1_left("left"), t1_right("right");
  const zd_parallel_wrist_qv1_t3::ParallelWrist t3_left("left"), t3_right("right");
  const ClipRangeCase cases[] = {
      {"T1 left", &t1_left, 12},
      {"T1 right", &t1_right, 2},
      {"T3 left", &t3_left, 82},
      {"T3 right", &t3_right, 82},
  };
  for (const auto& c : cases) {
    std::map<std::pair<int, int>, UpperLowerActuators> solved;
    int refused = 0;
    for (int i = 0; i * kStep <= 105.0; ++i) {
      for (int k = 0; k * kStep <= 70.0; ++k) {
        const double roll = -50.0 + i * kStep;
        const double pitch = -35.0 + k * kStep;
        try {
          solved[{i, k}] = c.solver->inverse({roll, pitch});
        } catch (const LinkageOutOfReachError&) {
          ++refused;
        }
      }
    }
    EXPECT_EQ(refused, c.refused) << c.name;
    // One branch: a grid step moves no crank by more than a few degrees (a jump to the other
    // assembly would move it by tens).
    double largest_step = 0.0;
    for (const auto& [at, a] : solved) {
      for (const auto& next : {std::pair{at.first + 1, at.second}, {at.first, at.second + 1}}) {
        const auto it = solved.find(next);
        if (it == solved.end()) continue;
        largest_step = std::max(
            {largest_step, std::abs(it->second.joint_position_up_deg - a.joint_position_up_deg),
             std::abs(it->second.joint_position_lower_deg - a.joint_position_lower_deg)});
      }
    }
    EXPECT_LT(largest_step, 12.0) << c.name;
  }
}

TEST(WristClosingRoot, PosesNextToTheToggle) {
  const zd_parallel_wrist_qv1_t1::ParallelWrist t1_left("left");
  const zd_parallel_wrist_qv1_t3::ParallelWrist t3_left("left");
  // Solved through the other root, continuing the approach along the pitch: the upper crank
  // keeps turning the same way.
  double previous = -1e9;
  for (const double pitch : {15.0, 17.5, 20.0, 22.5, 25.0, 27.5}) {
    const auto a = t1_left.inverse({55.0, pitch});
    EXPECT_GT(a.joint_position_up_deg, previous) << pitch;
    previous = a.joint_position_up_deg;
    // The fitted forward conversion brings it back (to its fit).
    const auto back = t1_left.forward({a.joint_position_up_deg, a.joint_position_lower_deg});
    EXPECT_NEAR(back.wrist_position_roll_deg, 55.0, 1.5) << pitch;
    EXPECT_NEAR(back.wrist_position_pitch_deg, pitch, 1.5) << pitch;
  }
  // Where neither root closes the pose stays refused.
  try {
    t3_left.inverse({45.0, 30.0});
    ADD_FAILURE() << "T3 left (45, 30) solved";
  } catch (const LinkageOutOfReachError& e) {
    EXPECT_NE(std::string(e.what()).find("does not close"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1
