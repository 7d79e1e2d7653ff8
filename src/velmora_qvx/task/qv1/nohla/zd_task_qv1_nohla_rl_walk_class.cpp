/*
 * Drives one walking policy for a task manager, with one tick that works in process and one that
 * goes through a robot client. Registration has to come first, because storing a valid command and
 * running either tick dereference the model it creates. The in-process tick also needs a bound
 * robot. A policy that refuses a tick surfaces as a TaskTickError, not as a FAIL result.
 */
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_rl_walk_class.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"

namespace velmora_qvx::task::qv1::nohla {

namespace {

// The type test goes first because get<double> throws on a string or null.
bool finite_number(const nlohmann::json& v) {
  return v.is_number() && std::isfinite(v.get<double>());
}

// Invalid UTF-8 is replaced in the dump, since the default handler would throw while bad input is
// being logged.
void log_skipped(const char* what, const nlohmann::json& value) {
  velmora_core::Logger::instance().print_error(
      std::string("task_qv1_nohla_rl_walk set_control: ") + what + ", skipped: " +
      base::log_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

}  // namespace

FunctionResult TaskQV1NohlaRLWalk::register_(velmora_core::TaskManager& manager) {
  task_manager = &manager;
  task_model = std::make_shared<Model>(algorithm::NohlaWalkSettings{.dt = manager.control_period});
  task_key = menu::TaskMenuQV1::TASK_NOHLA_RL_WALK;
  return FunctionResult::SUCCESS;
}

FunctionResult TaskQV1NohlaRLWalk::set_control(const nlohmann::json& control_mapping) {
  if (!control_mapping.is_object()) {
    log_skipped("the control is not a mapping", control_mapping);
    return FunctionResult::FAIL;
  }
  const auto it = control_mapping.find("command");
  // An absent or null command leaves the earlier one in place and logs nothing.
  if (it == control_mapping.end() || it->is_null()) return FunctionResult::SUCCESS;
  // Checked whole before it is kept, so a bad command never replaces a good one in part.
  const bool valid =
      it->is_object() && it->size() == 3 && std::all_of(it->begin(), it->end(), finite_number);
  // Key names are not checked: {"a": 1, "b": 0, "c": 2} passes, while a string in place of the 2
  // fails.
  if (!valid) {
    log_skipped("\"command\" must be a mapping of three finite numbers", *it);
    return FunctionResult::SUCCESS;
  }
  model().command = *it;
  return FunctionResult::SUCCESS;
}

FunctionResult TaskQV1NohlaRLWalk::function_legacy() {
  if (!legacy_tick_) throw std::logic_error("task_qv1_nohla_rl_walk: no robot bound");
  if (legacy_tick_(model()) != FunctionResult::SUCCESS) {
    throw TaskTickError("task_qv1_nohla_rl_walk: the walking policy refused the tick");
  }
  return FunctionResult::SUCCESS;
}

FunctionResult TaskQV1NohlaRLWalk::function_zenoh() {
  RobotClientPort& client = robot_client_of(task_manager);
  if (zd_task_qv1_nohla_rl_walk::task_nohla_rl_walk_function_zenoh(client, model()) !=
      FunctionResult::SUCCESS) {
    throw TaskTickError("task_qv1_nohla_rl_walk: the walking policy refused the tick");
  }
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::task::qv1::nohla
