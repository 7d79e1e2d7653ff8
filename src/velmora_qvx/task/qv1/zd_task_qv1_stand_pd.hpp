// The QV1 PD stand task: the stand move of its own controller, every joint in PD with the
// robot's PD gains.
// The tick is the shared stand tick (stand_tick.hpp); the client tick does nothing.
#pragma once

#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1_stand.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"
#include "velmora_qvx/task/stand_tick.hpp"

namespace velmora_qvx::task::qv1::zd_task_qv1_stand_pd {

template <class Robot>
FunctionResult task_stand_pd_function_legacy(Robot& self, velmora_core::StandControlModel& model) {
  return stand_tick(self, model, StandDrive::PD);
}

template <class Robot>
FunctionResult task_stand_pd_function_zenoh(Robot&) {
  return FunctionResult::SUCCESS;
}

// Both ticks bound to `self`, for the robot's tick table.
template <class Robot>
TaskTicks task_stand_pd_ticks(Robot& self) {
  return stand_ticks(self, StandDrive::PD);
}

// Adds the task to the task list, with the tick `ticks` binds for it.
template <class Robot>
FunctionResult add_task_stand_pd(Robot& self, const TaskTickTable& ticks,
                                 TaskFunctionType type = TaskFunctionType::LEGACY) {
  return add_stand_task<algorithm::qv1::AlgorithmQV1StandControlModel>(
      self, ticks, menu::TaskMenuQV1::TASK_STAND_PD_CONTROL, "stand_pd", type);
}

}  // namespace velmora_qvx::task::qv1::zd_task_qv1_stand_pd
