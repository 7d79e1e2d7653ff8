// The nohla stand task as a class-style task (key TASK_NOHLA_STAND, name
// "task_qv1_nohla_stand"): it owns one nohla stand controller, built by register_ with the
// manager's control period, and runs the nohla stand task's ticks on it.
//
//   ZENOH  (the client process; the manager is a ClientTaskManager): the tick through the robot
//          client. While the controller is in STAGE_INIT, the gains of every joint go to the
//          server as plain lists of 32 reals, then the 32 modes (PD on the 23 nohla joints, NONE
//          on the others); every tick reads the joints (degrees), runs the controller and moves
//          all 32 joints at once (degrees; the nine undriven ones to 0.0).
//   LEGACY (the control process; the manager is the robot): the in-process tick on the robot
//          bound with bind_robot, which works on its joints and actuators directly.
//
// A tick that cannot complete throws (TaskTickError when the controller refuses the
// measurements; the client's own errors as they are), so the error reaches the task manager.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "velmora_core/task_base.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_stand.hpp"
#include "velmora_qvx/task/client_task_manager.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_stand.hpp"

namespace velmora_qvx::task::qv1::nohla {

class TaskQV1NohlaStand : public velmora_core::TaskBase {
 public:
  static constexpr std::string_view kTaskName = "task_qv1_nohla_stand";
  using Model = algorithm::qv1::nohla::AlgorithmQV1NohlaStandControlModel;

  // Binds the manager, builds a new controller for its control period (std::invalid_argument
  // for a period the controller refuses) and takes the key TASK_NOHLA_STAND.
  FunctionResult register_(velmora_core::TaskManager& manager) override;
  FunctionResult function_legacy() override;
  FunctionResult function_zenoh() override;

  // The controller register_ built last.
  Model& model() const { return *static_cast<Model*>(task_model.get()); }

  // The robot the in-process tick works on: the manager the task was registered with, as its
  // own type. Without it the in-process tick throws std::logic_error.
  template <class Robot>
  void bind_robot(Robot& robot) {
    legacy_tick_ = [&robot](Model& model) {
      return zd_task_qv1_nohla_stand::task_nohla_stand_function_legacy(robot, model);
    };
  }

 private:
  std::function<FunctionResult(Model&)> legacy_tick_;
};

}  // namespace velmora_qvx::task::qv1::nohla
