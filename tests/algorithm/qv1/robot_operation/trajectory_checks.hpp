#pragma once

// Checks of a sampled jerk-limited motion against its limits, from its velocities alone: over
// each period the mean acceleration is the velocity change over the period, and the change of
// two successive mean accelerations over a period is a mean jerk.

#include <cmath>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_qvx::algorithm::qv1::robot_operation::testing {

inline void expect_within_limits(const std::vector<std::vector<double>>& velocities,
                                 const std::vector<double>& start_velocity,
                                 const std::vector<double>& v_max, const std::vector<double>& a_max,
                                 const std::vector<double>& j_max, double period) {
  const auto slack = [](double limit) { return limit * 1e-6 + 1e-9; };
  for (std::size_t axis = 0; axis < start_velocity.size(); ++axis) {
    double previous_v = start_velocity[axis];
    double previous_a = 0.0;  // every motion here starts at zero acceleration
    for (std::size_t k = 0; k < velocities.size(); ++k) {
      const double v = velocities[k][axis];
      const double a = (v - previous_v) / period;
      ASSERT_LE(std::abs(v), v_max[axis] + slack(v_max[axis]))
          << "axis " << axis << " sample " << k;
      ASSERT_LE(std::abs(a), a_max[axis] + slack(a_max[axis]))
          << "axis " << axis << " sample " << k;
      ASSERT_LE(std::abs(a - previous_a) / period, j_max[axis] + slack(j_max[axis]))
          << "axis " << axis << " sample " << k;
      previous_v = v;
      previous_a = a;
    }
  }
}

}  // namespace velmora_qvx::algorithm::qv1::robot_operation::testing
