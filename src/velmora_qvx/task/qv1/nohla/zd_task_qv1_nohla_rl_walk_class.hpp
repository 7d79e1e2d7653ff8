// The nohla walking task as a class-style task (key TASK_NOHLA_RL_WALK, name
// "task_qv1_nohla_rl_walk"): it owns one nohla walking policy, built by register_ with the
// manager's control period and the default networks, and runs the nohla walking task's ticks on
// it.
//
//   ZENOH  (the client process; the manager is a ClientTaskManager): the tick through the robot
//          client. While the policy is in STAGE_INIT the gains of every joint go to the server
//          as plain lists of 32 reals, then the 32 modes; every tick reads the inertial sensor
//          (x, y, z, w; degrees per second) and the joints (degrees), runs the policy with a
//          zero velocity command and moves all 32 joints at once (degrees; the nine undriven
//          ones to the whole-body default pose).
//   LEGACY (the control process; the manager is the robot): the in-process tick on the robot
//          bound with bind_robot.
//
// set_control takes a velocity command mapping under "command": a mapping of exactly three
// entries, each a finite number, is kept as the policy's `command`; anything else under that key
// is skipped with one logged line. Every other key is skipped; the result is SUCCESS (FAIL,
// logged, for a control that is not a mapping). No tick reads the kept command: the policy walks
// in place.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora_core/task_base.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_rl_walk.hpp"
#include "velmora_qvx/task/client_task_manager.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_rl_walk.hpp"

namespace velmora_qvx::task::qv1::nohla {

class TaskQV1NohlaRLWalk : public velmora_core::TaskBase {
 public:
  static constexpr std::string_view kTaskName = "task_qv1_nohla_rl_walk";
  using Model = algorithm::qv1::nohla::AlgorithmQV1NohlaRLWalkControlModel;

  // Binds the manager, builds a new policy for its control period (ControlModelConfigError or
  // NetworkLoadError when it cannot be built) and takes the key TASK_NOHLA_RL_WALK.
  FunctionResult register_(velmora_core::TaskManager& manager) override;
  FunctionResult set_control(const nlohmann::json& control_mapping) override;
  FunctionResult function_legacy() override;
  FunctionResult function_zenoh() override;

  Model& model() const { return *static_cast<Model*>(task_model.get()); }

  // The robot the in-process tick works on (see TaskQV1NohlaStand::bind_robot).
  template <class Robot>
  void bind_robot(Robot& robot) {
    legacy_tick_ = [&robot](Model& model) {
      return zd_task_qv1_nohla_rl_walk::task_nohla_rl_walk_function_legacy(robot, model);
    };
  }

 private:
  std::function<FunctionResult(Model&)> legacy_tick_;
};

}  // namespace velmora_qvx::task::qv1::nohla
