/*
 * Wraps the C interface of the Ruckig trajectory generator in C++ value types and exceptions. A
 * control loop fills an InputParameter, calls Ruckig::update() once per cycle and carries the new
 * state over with pass_to_input() before the next call. update() checks the vector sizes, lends
 * the vectors' storage to the C call and copies the scalar outputs back. A failed call status
 * becomes a RuckigError, while the trajectory's own Result is returned for the caller to inspect.
 */
#include "velmora_ffi/ruckig.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "velmora_ffi.h"

namespace velmora_ffi::ruckig {

namespace {

// Takes the slot's address because the C call and this argument are evaluated in unspecified
// order: `error` may be read only in here, after the call has returned. The text is copied before
// it is freed, so the exception owns its message.
void check(int32_t status, char** error_slot) {
  char* error = *error_slot;
  if (status == VF_OK) {
    return;
  }
  std::string message = error != nullptr ? error : "unknown error";
  vf_string_free(error);
  throw RuckigError(status, message);
}

// The C call gets bare pointers without lengths, so a short vector would be read past its end. Six
// limits for seven axes give "max_jerk has 6 values, the generator has 7 axes".
void require_size(const std::vector<double>& values, std::size_t dofs, const char* name) {
  if (values.size() != dofs) {
    throw std::invalid_argument(std::string(name) + " has " + std::to_string(values.size()) +
                                " values, the generator has " + std::to_string(dofs) + " axes");
  }
}

}  // namespace

std::string_view version() noexcept { return vf_ruckig_version(); }

// A value outside the listed ones, which the cast in update() lets through, ends up as "Unknown".
const char* to_string(Result result) {
  switch (result) {
    case Result::Working:
      return "Working";
    case Result::Finished:
      return "Finished";
    case Result::Error:
      return "Error";
    case Result::ErrorInvalidInput:
      return "ErrorInvalidInput";
    case Result::ErrorTrajectoryDuration:
      return "ErrorTrajectoryDuration";
    case Result::ErrorPositionalLimits:
      return "ErrorPositionalLimits";
    case Result::ErrorZeroLimits:
      return "ErrorZeroLimits";
    case Result::ErrorExecutionTimeCalculation:
      return "ErrorExecutionTimeCalculation";
    case Result::ErrorSynchronizationCalculation:
      return "ErrorSynchronizationCalculation";
  }
  return "Unknown";
}

RuckigError::RuckigError(int code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

// Defaults as the library's: at rest at zero, no acceleration or jerk limit.
InputParameter::InputParameter(std::size_t dofs)
    : degrees_of_freedom(dofs),
      current_position(dofs, 0.0),
      current_velocity(dofs, 0.0),
      current_acceleration(dofs, 0.0),
      target_position(dofs, 0.0),
      target_velocity(dofs, 0.0),
      target_acceleration(dofs, 0.0),
      max_velocity(dofs, 0.0),
      max_acceleration(dofs, std::numeric_limits<double>::infinity()),
      max_jerk(dofs, std::numeric_limits<double>::infinity()) {}

OutputParameter::OutputParameter(std::size_t dofs)
    : degrees_of_freedom(dofs),
      new_position(dofs, 0.0),
      new_velocity(dofs, 0.0),
      new_acceleration(dofs, 0.0) {}

// Without this step the next update() would start from the old state again. Targets and limits
// stay as they are.
void OutputParameter::pass_to_input(InputParameter& input) const {
  input.current_position = new_position;
  input.current_velocity = new_velocity;
  input.current_acceleration = new_acceleration;
}

void Ruckig::Free::operator()(vf_ruckig* generator) const noexcept { vf_ruckig_free(generator); }

Ruckig::Ruckig(std::size_t dofs, double delta_time) : dofs_(dofs), delta_time_(delta_time) {
  vf_ruckig* raw = nullptr;
  char* error = nullptr;
  check(vf_ruckig_new(dofs, delta_time, &raw, &error), &error);
  // Reached only when check() did not throw, so a failed creation leaves nothing to own.
  handle_.reset(raw);
}

Ruckig::Ruckig(Ruckig&&) noexcept = default;
Ruckig& Ruckig::operator=(Ruckig&&) noexcept = default;
Ruckig::~Ruckig() = default;

Result Ruckig::update(const InputParameter& input, OutputParameter& output) {
  // A move takes the handle out of the source, which can then no longer be updated.
  if (!handle_) {
    throw RuckigError(VF_ERR_ARGUMENT, "generator was moved from");
  }
  const std::pair<const std::vector<double>*, const char*> vectors[] = {
      {&input.current_position, "current_position"},
      {&input.current_velocity, "current_velocity"},
      {&input.current_acceleration, "current_acceleration"},
      {&input.target_position, "target_position"},
      {&input.target_velocity, "target_velocity"},
      {&input.target_acceleration, "target_acceleration"},
      {&input.max_velocity, "max_velocity"},
      {&input.max_acceleration, "max_acceleration"},
      {&input.max_jerk, "max_jerk"}};
  for (const auto& [values, name] : vectors) {
    require_size(*values, dofs_, name);
  }
  // Sized before the data pointers are taken below, since a resize can move the storage. The input
  // checks come first, so a wrong input size leaves `output` untouched.
  output.new_position.resize(dofs_);
  output.new_velocity.resize(dofs_);
  output.new_acceleration.resize(dofs_);
  output.degrees_of_freedom = dofs_;

  // Filled by position with pointers of one type, so swapped entries would still compile; keep the
  // order of the C struct's fields.
  const vf_ruckig_input in{input.current_position.data(),
                           input.current_velocity.data(),
                           input.current_acceleration.data(),
                           input.target_position.data(),
                           input.target_velocity.data(),
                           input.target_acceleration.data(),
                           input.max_velocity.data(),
                           input.max_acceleration.data(),
                           input.max_jerk.data()};
  vf_ruckig_output out{output.new_position.data(),
                       output.new_velocity.data(),
                       output.new_acceleration.data(),
                       0.0,
                       0.0,
                       false};
  int32_t result = 0;
  char* error = nullptr;
  check(vf_ruckig_update(handle_.get(), &in, &out, &result, &error), &error);
  output.time = out.time;
  output.duration = out.duration;
  output.new_calculation = out.new_calculation;
  return static_cast<Result>(result);
}

}  // namespace velmora_ffi::ruckig
