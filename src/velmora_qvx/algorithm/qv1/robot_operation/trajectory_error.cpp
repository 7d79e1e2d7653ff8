#include "velmora_qvx/algorithm/qv1/robot_operation/trajectory_error.hpp"

#include <string>

namespace velmora_qvx::algorithm::qv1::robot_operation {

TrajectoryError::TrajectoryError(velmora_ffi::ruckig::Result result)
    : std::runtime_error(
          std::string("the trajectory generator cannot plan this motion within its limits (") +
          velmora_ffi::ruckig::to_string(result) + ")"),
      result_(result) {}

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
