#pragma once

// Whether the arm planners can plan with a set of limits at all, judged on probe motions rather
// than on one request's own motion. A limit that ruckig's arithmetic overflows on (a jerk limit
// past about 1.3e154, whose square is no double) fails every motion that synchronises axes of
// different distances, yet a motion of one axis, of equal axes, or one that ends within its first
// step plans with it, and a line whose ends coincide plans nothing at all; stored on the strength
// of such a request, the limits would break every later plan. The probes are run before limits
// are taken; each costs about one plan.

#include <vector>

#include "velmora_qvx/algorithm/qv1/robot_operation/cartesian_trajectory_generator.hpp"

namespace velmora_qvx::algorithm::qv1::robot_operation {

// The joint planner's per-axis limits (one value per axis, all vectors of one length): rest-to-rest
// moves of every axis at once over different distances, at two scales. Throws TrajectoryError
// ("the trajectory generator cannot plan with these limits (<result>)") when one cannot be planned.
void check_joint_limits(double period, const std::vector<double>& max_velocity,
                        const std::vector<double>& max_acceleration,
                        const std::vector<double>& max_jerk);

// The straight-line planner's scalar limits, those of `generator`: its lines of 1 mm and 1 m
// sampled every `period`, through the plan the limits select (jerk-limited, or a trapezoid with a
// jerk limit of 0). A plan that is only long (slow limits) is no fault of the limits. Throws
// TrajectoryError as check_joint_limits does, or std::invalid_argument "the straight-line planner
// cannot plan with these limits (<reason>)" when the plan's own arithmetic fails.
void check_line_limits(const CartesianTrajectoryGenerator& generator, double period);

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
