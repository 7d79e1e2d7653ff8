/*
 * Builds the message of a failed plan: the one-argument constructor passes a fixed text to the
 * other, which appends ruckig's name for the result and keeps the result itself.
 */
#include "velmora_qvx/algorithm/qv1/robot_operation/trajectory_error.hpp"

#include <string>

namespace velmora_qvx::algorithm::qv1::robot_operation {

TrajectoryError::TrajectoryError(velmora_ffi::ruckig::Result result)
    : TrajectoryError(result,
                      "the trajectory generator cannot plan this motion within its limits") {}

TrajectoryError::TrajectoryError(velmora_ffi::ruckig::Result result, const std::string& text)
    : std::runtime_error(text + " (" + velmora_ffi::ruckig::to_string(result) + ")"),
      result_(result) {}

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
