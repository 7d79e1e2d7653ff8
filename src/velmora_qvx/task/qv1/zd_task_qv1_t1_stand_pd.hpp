// The PD stand task of the QV1 revisions with parallel linkages (T1 and the revisions derived
// from it). Its registration is the QV1 PD stand task's, step for step. Its own tick
// (stand_tick_t1.hpp) writes the PD gains every tick, converts the linkage pairs itself and ends
// every joint in PD; the robots bind the QV1 PD stand tick instead, so this one runs only on a
// robot that binds it.
#pragma once

#include "velmora_qvx/task/qv1/stand_tick_t1.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_stand_pd.hpp"

namespace velmora_qvx::task::qv1::zd_task_qv1_t1_stand_pd {

using zd_task_qv1_stand_pd::add_task_stand_pd;

template <class Robot>
FunctionResult task_stand_pd_function_legacy(Robot& self, velmora_core::StandControlModel& model) {
  return t1_stand_tick(self, model, StandDrive::PD);
}

template <class Robot>
FunctionResult task_stand_pd_function_zenoh(Robot&) {
  return FunctionResult::SUCCESS;
}

// Both ticks bound to `self`, for a robot's tick table.
template <class Robot>
TaskTicks task_stand_pd_ticks(Robot& self) {
  return t1_stand_ticks(self, StandDrive::PD);
}

}  // namespace velmora_qvx::task::qv1::zd_task_qv1_t1_stand_pd
