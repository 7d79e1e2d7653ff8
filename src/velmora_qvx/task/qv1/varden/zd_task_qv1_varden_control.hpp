// The external walking control task (key VARDEN_CONTROL, name "task_qv1_varden_control"): it
// owns one link to the external walking controller, built by register_ from the configuration's
// `varden_control` section (server_ip "localhost", command_port 4197, state_port 4198 when
// absent: the controller on this machine), and sends the link's zero command on every tick while
// its command is 0. It reads no robot state and sends nothing to the robot server; it has no
// in-process tick.
//
// set_control takes, each by itself and each only when present and not null:
//   "command"     an integer (a boolean counts as one: true 1, false 0) -> the link's command
//   "velocity_x"  a real number (an integer such as 1 is not one)       -> the link's velocity_x
//   "velocity_y"  a real number                                         -> the link's velocity_y
// A value of another type is skipped with one logged line and does not stop the later keys;
// other keys are ignored; the result is SUCCESS (FAIL, logged, for a control that is not a
// mapping). Only the command 0 has an effect: nothing maps the others or the velocities onto
// the link's stand, walk or stop.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora_core/task_base.hpp"
#include "velmora_qvx/algorithm/qv1/varden/zd_algorithm_qv1_varden_control.hpp"

namespace velmora_qvx::task::qv1::varden {

using velmora_core::FunctionResult;

class TaskQV1VardenControl : public velmora_core::TaskBase {
 public:
  static constexpr std::string_view kTaskName = "task_qv1_varden_control";
  using Model = algorithm::qv1::varden::AlgorithmQV1VardenControlModel;

  // Binds the manager, builds the link (its sockets connected to the configured controller; the
  // socket layer's error, or ConfigError for a setting of the wrong kind, when that fails) and
  // takes the key VARDEN_CONTROL.
  FunctionResult register_(velmora_core::TaskManager& manager) override;
  FunctionResult set_control(const nlohmann::json& control_mapping) override;
  // Sends the zero command while the command is 0; a refused send throws (std::system_error).
  FunctionResult function_zenoh() override;

  Model& model() const { return *static_cast<Model*>(task_model.get()); }
};

}  // namespace velmora_qvx::task::qv1::varden
