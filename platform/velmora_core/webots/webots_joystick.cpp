#include "velmora_core/webots/webots_joystick.hpp"

#include "velmora_core/peripheral_joystick.hpp"

namespace velmora_core::webots {

JoystickReading WebotsJoystick::read() {
  JoystickReading reading;
  if (type == WebotsJoystickType::NONE || pad_ == nullptr) return reading;
  const auto left = pad_->axis_left();
  const auto right = pad_->axis_right();
  // The reader reports y growing forward; the frame keeps the gamepad's sign (forward negative).
  reading.axis_left = {left[0], -left[1]};
  reading.axis_right = {right[0], -right[1]};
  reading.pressed = pad_->take_pressed();
  return reading;
}

}  // namespace velmora_core::webots
