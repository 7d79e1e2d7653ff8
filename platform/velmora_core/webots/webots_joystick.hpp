// The gamepad of the simulator robot frame, read through the framework's gamepad reader.
//
// With `type` PS5 the frame moves its task numbers with these buttons (positions in `tasks`):
//
// | button | effect                                                                 |
// |--------|------------------------------------------------------------------------|
// | R1     | select the next task (`task_selected` + 1, stops at the last task)      |
// | L1     | select the previous task (`task_selected` - 1, stops at position 0)    |
// | Cross  | assign the selected task (`task_assigned` := `task_selected`)          |
// | Circle | stop: select and assign IDLE (position 0) at once                      |
//
// The program that runs the frame attaches the pad before starting it, e.g.
// `robot.joystick.attach(&velmora_core::peripheral_joystick()); peripheral_joystick().start();`
// (tests attach a reader they feed with events). Without a pad the tasks stay as the bridge set
// them.
//
// Sticks, with every type but NONE: `joystick_axis_left_value` and `joystick_axis_right_value`
// hold [0] sideways, +1 fully right, and [1] fore-aft, -1 fully forward (the gamepad's own sign:
// the bridges negate it to get a forward command).
#pragma once

#include <array>
#include <string>
#include <vector>

namespace velmora_core {
class PeripheralJoystick;
}

namespace velmora_core::webots {

enum class WebotsJoystickType : int { NONE = 0, PS5 = 1 };

// What one gamepad update reports to the frame.
struct JoystickReading {
  std::array<double, 2> axis_left{};  // [0] sideways (+ right), [1] fore-aft (- forward)
  std::array<double, 2> axis_right{};
  std::vector<std::string> pressed;  // buttons pressed since the last update, in order
};

class WebotsJoystick {
 public:
  WebotsJoystickType type = WebotsJoystickType::NONE;

  // Reads from `pad` (not owned; it must outlive the frame's use of it). Without a pad every
  // axis reads 0 and no button is ever pressed.
  void attach(PeripheralJoystick* pad) { pad_ = pad; }
  bool attached() const { return pad_ != nullptr; }

  // Takes the pending state of the pad. With `type` NONE nothing is read.
  JoystickReading read();

 private:
  PeripheralJoystick* pad_ = nullptr;
};

}  // namespace velmora_core::webots
