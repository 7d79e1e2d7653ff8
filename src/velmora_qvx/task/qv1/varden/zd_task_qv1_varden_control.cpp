/*
 * Connects the task framework to one link object: register_ builds it from the configuration, and
 * set_control and the tick both reach it through model(). A control message only stores values in
 * the link; function_zenoh later reads the stored command, so a 0 takes effect on the next tick
 * and repeats until another command replaces it. register_ has to run first, because model()
 * dereferences the pointer it fills.
 */
#include "velmora_qvx/task/qv1/varden/zd_task_qv1_varden_control.hpp"

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"

namespace velmora_qvx::task::qv1::varden {

namespace {

// The replace handler matters here: with nlohmann's default strict handler, dump throws on invalid
// UTF-8, so logging a bad value would itself end set_control.
void log_skipped(const std::string& what, const nlohmann::json& value) {
  velmora_core::Logger::instance().print_error(
      "task_qv1_varden_control set_control: " + what + ", skipped: " +
      base::log_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

}  // namespace

FunctionResult TaskQV1VardenControl::register_(velmora_core::TaskManager& manager) {
  task_manager = &manager;
  const auto section = velmora_core::gl_config().parameters().section("varden_control");
  algorithm::qv1::varden::VardenLinkSettings settings;
  // The settings' own initial values serve as fallbacks, so an absent key leaves that default in
  // force.
  settings.server_ip = section.get("server_ip", settings.server_ip);
  settings.command_port = section.get("command_port", settings.command_port);
  settings.state_port = section.get("state_port", settings.state_port);
  task_model = std::make_shared<Model>(settings);
  task_key = menu::TaskMenuQV1::VARDEN_CONTROL;
  return FunctionResult::SUCCESS;
}

FunctionResult TaskQV1VardenControl::set_control(const nlohmann::json& control_mapping) {
  if (!control_mapping.is_object()) {
    log_skipped("the control is not a mapping", control_mapping);
    return FunctionResult::FAIL;
  }
  Model& link = model();
  if (const auto it = control_mapping.find("command");
      it != control_mapping.end() && !it->is_null()) {
    // Booleans need their own branch because nlohmann does not class them as integers. An unsigned
    // value above the long long maximum is refused, since converting 9223372036854775808 would
    // wrap to a negative command.
    if (it->is_boolean()) {
      link.command = it->get<bool>() ? 1 : 0;
    } else if (it->is_number_integer() &&
               !(it->is_number_unsigned() &&
                 it->get<std::uint64_t>() >
                     static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))) {
      link.command = it->get<long long>();
    } else {
      // A refused command leaves the previous one standing: after a 0, sending 2.0 still lets the
      // ticks send zero.
      log_skipped("\"command\" must be an integer", *it);
    }
  }
  const std::pair<const char*, std::optional<double>*> velocities[] = {
      {"velocity_x", &link.velocity_x}, {"velocity_y", &link.velocity_y}};
  for (const auto& [key, field] : velocities) {
    const auto it = control_mapping.find(key);
    if (it == control_mapping.end() || it->is_null()) continue;
    if (!it->is_number_float()) {
      log_skipped(std::string("\"") + key + "\" must be a real number", *it);
      continue;
    }
    *field = it->get<double>();
  }
  return FunctionResult::SUCCESS;
}

FunctionResult TaskQV1VardenControl::function_zenoh() {
  Model& link = model();
  if (link.command == 0) link.zero();
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::task::qv1::varden
