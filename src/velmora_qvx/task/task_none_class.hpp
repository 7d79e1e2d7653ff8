// The idle class-style task of every robot model: key TASK_NONE, no control model, and two
// ticks that do nothing and report success. The named idle tasks of the models
// (TaskQV1None, TaskQVMini1None, TaskQVTiny1None) differ only in their names.
#pragma once

#include "velmora_core/task_base.hpp"

namespace velmora_qvx::task {

class TaskNone : public velmora_core::TaskBase {
 public:
  // Binds the manager; no model, key TASK_NONE.
  velmora_core::FunctionResult register_(velmora_core::TaskManager& manager) override {
    task_manager = &manager;
    task_model = nullptr;
    task_key = velmora_core::TaskMenuRobotBase::TASK_NONE;
    return velmora_core::FunctionResult::SUCCESS;
  }
  velmora_core::FunctionResult function_legacy() override {
    return velmora_core::FunctionResult::SUCCESS;
  }
  velmora_core::FunctionResult function_zenoh() override {
    return velmora_core::FunctionResult::SUCCESS;
  }
};

}  // namespace velmora_qvx::task
