#pragma once

// Whether ruckig can plan with a set of limits at all, judged on probe motions rather than on one
// request's own motion. A limit that ruckig's arithmetic overflows on (a jerk limit past about
// 1.3e154, whose square is no double) fails every motion that synchronises axes of different
// distances, yet a motion of one axis, of equal axes, or one that ends within its first step plans
// with it; stored on the strength of such a motion, it would break every later plan. The probes
// are single ruckig calculations, run before limits are taken.

#include <vector>

namespace velmora_qvx::algorithm::qv1::robot_operation {

// The joint planner's per-axis limits (one value per axis, all vectors of one length): rest-to-rest
// moves of every axis at once over different distances, at two scales. Throws TrajectoryError
// ("the trajectory generator cannot plan with these limits (<result>)") when one cannot be planned.
void check_joint_limits(double period, const std::vector<double>& max_velocity,
                        const std::vector<double>& max_acceleration,
                        const std::vector<double>& max_jerk);

// The straight-line planner's scalar limits: rest-to-rest moves along lines of 1 mm and 1 m.
// A jerk limit of 0 plans without ruckig (a trapezoid), so there is nothing to probe. Throws
// TrajectoryError as check_joint_limits does.
void check_line_limits(double period, double max_velocity, double max_acceleration,
                       double max_jerk);

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
