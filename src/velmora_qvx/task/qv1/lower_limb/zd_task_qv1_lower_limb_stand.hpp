// The lower-limb stand task (TASK_LOWER_LIMB_STAND): the lower-limb stand controller brings the
// twelve leg joints to the knees-bent stand pose; the other joints are held at the whole-body pose
// in the controller's mode, with the robot's gains.
#pragma once

#include <string_view>

#include "velmora_qvx/algorithm/qv1/lower_limb/zd_algorithm_qv1_lower_limb.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"
#include "velmora_qvx/task/qv1/joint_subset_task.hpp"

namespace velmora_qvx::task::qv1::lower_limb::zd_task_qv1_lower_limb_stand {

using Model = algorithm::qv1::lower_limb::AlgorithmQV1LowerLimbStandControlModel;

inline constexpr JointSubsetTaskOptions kOptions{.id = menu::TaskMenuQV1::TASK_LOWER_LIMB_STAND,
                                                 .name = "lower_limb_stand",
                                                 .log_prefix = "task_lower_limb_stand_control()",
                                                 .model_gains = true,
                                                 .bad_type_text = "Unknown type: ",
                                                 .command_source = WalkCommandSource::ZERO};

template <class Robot>
TaskTicks task_lower_limb_stand_ticks(Robot& self) {
  return joint_subset_ticks<Model>(self, kOptions);
}

inline FunctionResult task_lower_limb_stand_function_zenoh() {
  return joint_subset_function_zenoh();
}

// Adds the task to the task list, with the tick `ticks` binds for it (see joint_subset_task.hpp).
template <class Robot>
FunctionResult add_task_lower_limb_stand(Robot& self, const TaskTickTable& ticks,
                                         TaskFunctionType type = TaskFunctionType::LEGACY) {
  return add_joint_subset_task<Model>(self, ticks, kOptions, type);
}

}  // namespace velmora_qvx::task::qv1::lower_limb::zd_task_qv1_lower_limb_stand
