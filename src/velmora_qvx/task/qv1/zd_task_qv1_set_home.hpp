// The QV1 set-home task: every absolute encoder takes its present position as home, and the
// offsets go to the robot's offsets file; then the robot is idle. A one-shot task under the
// framework's TASK_SET_HOME.
//
// The robot provides `number_of_sensor_zd_vnc` and `sensor_zd_vnc` (slots of
// shared_ptr<SensorZDVNC>, null where an encoder is switched off). The task's model, the QV1
// base model, is handed to the task manager and never run.
#pragma once

#include <memory>
#include <span>

#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1.hpp"
#include "velmora_qvx/task/encoder_home.hpp"
#include "velmora_qvx/task/task_registration.hpp"

namespace velmora_qvx::task::qv1::zd_task_qv1_set_home {

using velmora_core::TaskMenuRobotBase;

// One set-home run, within one tick: the encoders' homes, the log lines, the offsets file; then
// task command and task state go to TASK_NONE. Errors pass to the task manager, the file and
// the task command then unchanged.
template <class Robot>
FunctionResult task_set_home_function_legacy(Robot& self) {
  store_encoder_home_offsets(
      self.number_of_sensor_zd_vnc,
      std::span<const std::shared_ptr<velmora_core::SensorZDVNC>>(self.sensor_zd_vnc));
  self.task_command = TaskMenuRobotBase::TASK_NONE;
  self.task_state = TaskMenuRobotBase::TASK_NONE;
  return FunctionResult::SUCCESS;
}

template <class Robot>
FunctionResult task_set_home_function_zenoh(Robot&) {
  return FunctionResult::SUCCESS;
}

// Both ticks bound to `self`, for the robot's tick table.
template <class Robot>
TaskTicks task_set_home_ticks(Robot& self) {
  return {[&self](const std::shared_ptr<void>&) { return task_set_home_function_legacy(self); },
          [&self](const std::shared_ptr<void>&) { return task_set_home_function_zenoh(self); }};
}

// Adds the task to the task list, with the tick `ticks` binds for it.
template <class Robot>
FunctionResult add_task_set_home(Robot& self, const TaskTickTable& ticks,
                                 TaskFunctionType type = TaskFunctionType::LEGACY) {
  register_task(
      self,
      {.id = TaskMenuRobotBase::TASK_SET_HOME,
       .name = "set_home",
       .make_model =
           [] { return std::make_shared<algorithm::qv1::AlgorithmQV1BaseControlModel>(); },
       .ticks = ticks.find(TaskMenuRobotBase::TASK_SET_HOME),
       .task_type = TaskType::ONESHOT},
      type);
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::task::qv1::zd_task_qv1_set_home
