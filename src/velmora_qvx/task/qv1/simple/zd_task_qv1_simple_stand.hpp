// The simple stand task (TASK_SIMPLE_STAND): the simple stand controller brings the ten simple
// joints to the stand pose; every joint takes the controller's mode and its target, no gains.
#pragma once

#include <string_view>

#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"
#include "velmora_qvx/task/qv1/joint_subset_task.hpp"

namespace velmora_qvx::task::qv1::simple::zd_task_qv1_simple_stand {

using Model = algorithm::qv1::simple::AlgorithmQV1SimpleStandControlModel;

inline constexpr JointSubsetTaskOptions kOptions{.id = menu::TaskMenuQV1::TASK_SIMPLE_STAND,
                                                 .name = "simple_stand",
                                                 .log_prefix = "task_simple_stand_control()",
                                                 .model_gains = false,
                                                 .bad_type_text = "Unknown type: ",
                                                 .command_source = WalkCommandSource::ZERO};

template <class Robot>
TaskTicks task_simple_stand_ticks(Robot& self) {
  return joint_subset_ticks<Model>(self, kOptions);
}

inline FunctionResult task_simple_stand_function_zenoh() { return joint_subset_function_zenoh(); }

// Adds the task to the task list, with the tick `ticks` binds for it (see joint_subset_task.hpp).
template <class Robot>
FunctionResult add_task_simple_stand(Robot& self, const TaskTickTable& ticks,
                                     TaskFunctionType type = TaskFunctionType::LEGACY) {
  return add_joint_subset_task<Model>(self, ticks, kOptions, type);
}

}  // namespace velmora_qvx::task::qv1::simple::zd_task_qv1_simple_stand
