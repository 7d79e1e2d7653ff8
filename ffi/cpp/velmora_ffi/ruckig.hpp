// C++ wrapper over the ruckig part of the velmora_ffi C ABI: an N-axis
// jerk-limited trajectory generator stepping at a fixed cycle time.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct vf_ruckig;

namespace velmora_ffi::ruckig {

// Version of the ruckig crate built in, e.g. "0.19.4".
std::string_view version() noexcept;

// Result of an update, with the library's own values.
enum class Result : int {
  Working = 0,
  Finished = 1,
  Error = -1,
  ErrorInvalidInput = -100,
  ErrorTrajectoryDuration = -101,
  ErrorPositionalLimits = -102,
  ErrorZeroLimits = -104,
  ErrorExecutionTimeCalculation = -110,
  ErrorSynchronizationCalculation = -111,
};

const char* to_string(Result result);

// A failure of the binding itself (bad arguments, an internal fault), as
// opposed to a negative Result, which the library returns for bad input.
class RuckigError : public std::runtime_error {
 public:
  RuckigError(int code, const std::string& message);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// State and limits for every axis; vectors hold `degrees_of_freedom` values.
struct InputParameter {
  explicit InputParameter(std::size_t dofs);

  std::size_t degrees_of_freedom;
  std::vector<double> current_position, current_velocity, current_acceleration;
  std::vector<double> target_position, target_velocity, target_acceleration;
  std::vector<double> max_velocity, max_acceleration, max_jerk;
};

struct OutputParameter {
  explicit OutputParameter(std::size_t dofs);

  // Feeds the new state back as the next current state.
  void pass_to_input(InputParameter& input) const;

  std::size_t degrees_of_freedom;
  std::vector<double> new_position, new_velocity, new_acceleration;
  double time = 0.0;      // seconds along the current trajectory
  double duration = 0.0;  // seconds the current trajectory takes
  bool new_calculation = false;
};

class Ruckig {
 public:
  // `delta_time` is the cycle time in seconds: one update advances by it.
  Ruckig(std::size_t dofs, double delta_time);
  Ruckig(Ruckig&&) noexcept;
  Ruckig& operator=(Ruckig&&) noexcept;
  ~Ruckig();

  // Computes the state one cycle ahead. A new trajectory is calculated
  // whenever the input differs from the one of the previous update.
  Result update(const InputParameter& input, OutputParameter& output);

  std::size_t degrees_of_freedom() const noexcept { return dofs_; }
  double delta_time() const noexcept { return delta_time_; }

 private:
  struct Free {
    void operator()(vf_ruckig* generator) const noexcept;
  };
  std::unique_ptr<vf_ruckig, Free> handle_;
  std::size_t dofs_;
  double delta_time_;
};

}  // namespace velmora_ffi::ruckig
