#pragma once

// The failure of a jerk-limited motion: ruckig answered a step with an error result, so it has
// no trajectory to the target within the limits (a target state beyond them, a motion too long,
// or limits so large that its time calculation fails: a jerk limit of 1e300 on seven axes). The
// state of such a step is not a state of this motion (ruckig leaves the output of the last one it
// planned), so the planners throw this instead of ending the motion there.

#include <stdexcept>
#include <string>

#include "velmora_ffi/ruckig.hpp"

namespace velmora_qvx::algorithm::qv1::robot_operation {

class TrajectoryError : public std::runtime_error {
 public:
  // "the trajectory generator cannot plan this motion within its limits (<result>)"
  explicit TrajectoryError(velmora_ffi::ruckig::Result result);
  // "<text> (<result>)"
  TrajectoryError(velmora_ffi::ruckig::Result result, const std::string& text);
  velmora_ffi::ruckig::Result result() const noexcept { return result_; }

 private:
  velmora_ffi::ruckig::Result result_;
};

// Whether a result is one of ruckig's errors (every value below zero), not Working or Finished.
inline bool is_error(velmora_ffi::ruckig::Result result) { return static_cast<int>(result) < 0; }

}  // namespace velmora_qvx::algorithm::qv1::robot_operation
