/*
 * Runs one stand controller for a task manager, either in process on a bound robot or through a
 * robot client. Both ticks work on the model that register_ creates, so registration has to come
 * first.
 */
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_stand_class.hpp"

#include <stdexcept>

#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"

namespace velmora_qvx::task::qv1::nohla {

FunctionResult TaskQV1NohlaStand::register_(velmora_core::TaskManager& manager) {
  task_manager = &manager;
  // Registering again replaces the controller, so progress held in the earlier one is not carried
  // over.
  task_model = std::make_shared<Model>(velmora_core::StandSettings{.dt = manager.control_period});
  task_key = menu::TaskMenuQV1::TASK_NOHLA_STAND;
  return FunctionResult::SUCCESS;
}

FunctionResult TaskQV1NohlaStand::function_legacy() {
  if (!legacy_tick_) throw std::logic_error("task_qv1_nohla_stand: no robot bound");
  if (legacy_tick_(model()) != FunctionResult::SUCCESS) {
    throw TaskTickError("task_qv1_nohla_stand: the stand controller refused the tick");
  }
  return FunctionResult::SUCCESS;
}

FunctionResult TaskQV1NohlaStand::function_zenoh() {
  RobotClientPort& client = robot_client_of(task_manager);
  // The list form has to be passed explicitly, because the function defaults to arrays.
  if (zd_task_qv1_nohla_stand::task_nohla_stand_function_zenoh(
          client, model(), NohlaGainsForm::kLists) != FunctionResult::SUCCESS) {
    throw TaskTickError("task_qv1_nohla_stand: the stand controller refused the tick");
  }
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::task::qv1::nohla
