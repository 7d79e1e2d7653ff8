// The lower-limb walking task (TASK_LOWER_LIMB_RL_WALK): the lower-limb CPG-stack walker, steered
// by the gamepad, drives the twelve leg joints in POSITION with its PD gains; the other joints are
// left in NONE at the whole-body pose.
#pragma once

#include <string_view>

#include "velmora_qvx/algorithm/qv1/lower_limb/zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"
#include "velmora_qvx/task/qv1/joint_subset_task.hpp"

namespace velmora_qvx::task::qv1::lower_limb::zd_task_qv1_lower_limb_rl_walk {

using Model = algorithm::qv1::lower_limb::AlgorithmQV1LowerLimbRLCPGStackControlModel;

inline constexpr JointSubsetTaskOptions kOptions{.id = menu::TaskMenuQV1::TASK_LOWER_LIMB_RL_WALK,
                                                 .name = "lower_limb_rl_walk",
                                                 .log_prefix = "task_lower_limb_rl_walk_control()",
                                                 .model_gains = true,
                                                 .bad_type_text = "Invalid task type: ",
                                                 .command_source = WalkCommandSource::GAMEPAD};

template <class Robot>
TaskTicks task_lower_limb_rl_walk_ticks(Robot& self) {
  return joint_subset_ticks<Model>(self, kOptions);
}

inline FunctionResult task_lower_limb_rl_walk_function_zenoh() {
  return joint_subset_function_zenoh();
}

// Adds the task to the task list, with the tick `ticks` binds for it (see joint_subset_task.hpp).
template <class Robot>
FunctionResult add_task_lower_limb_rl_walk(Robot& self, const TaskTickTable& ticks,
                                           TaskFunctionType type = TaskFunctionType::LEGACY) {
  return add_joint_subset_task<Model>(self, ticks, kOptions, type);
}

}  // namespace velmora_qvx::task::qv1::lower_limb::zd_task_qv1_lower_limb_rl_walk
