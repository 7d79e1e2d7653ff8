// The simple walking task (TASK_SIMPLE_RL_WALK): the simple CPG-stack walker, given a zero velocity
// command, drives the ten simple joints (and the ankle rolls with their pitch, one linkage each) in
// POSITION with mode and target only; the other joints are left in NONE at the whole-body pose.
#pragma once

#include <string_view>

#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple_rl_walk_cpg_stack.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"
#include "velmora_qvx/task/qv1/joint_subset_task.hpp"

namespace velmora_qvx::task::qv1::simple::zd_task_qv1_simple_rl_walk {

using Model = algorithm::qv1::simple::AlgorithmQV1SimpleRLCPGStackControlModel;

inline constexpr JointSubsetTaskOptions kOptions{.id = menu::TaskMenuQV1::TASK_SIMPLE_RL_WALK,
                                                 .name = "simple_rl_walk",
                                                 .log_prefix = "task_simple_rl_walk_control()",
                                                 .model_gains = false,
                                                 .bad_type_text = "Unknown type: ",
                                                 .command_source = WalkCommandSource::ZERO};

template <class Robot>
TaskTicks task_simple_rl_walk_ticks(Robot& self) {
  return joint_subset_ticks<Model>(self, kOptions);
}

inline FunctionResult task_simple_rl_walk_function_zenoh() { return joint_subset_function_zenoh(); }

// Adds the task to the task list, with the tick `ticks` binds for it (see joint_subset_task.hpp).
template <class Robot>
FunctionResult add_task_simple_rl_walk(Robot& self, const TaskTickTable& ticks,
                                       TaskFunctionType type = TaskFunctionType::LEGACY) {
  return add_joint_subset_task<Model>(self, ticks, kOptions, type);
}

}  // namespace velmora_qvx::task::qv1::simple::zd_task_qv1_simple_rl_walk
