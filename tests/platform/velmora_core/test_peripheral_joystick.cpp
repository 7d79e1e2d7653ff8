/*
 * Drives the joystick without hardware by passing Linux input events straight to apply_event(),
 * then reads back axes and buttons. Axis positions persist between events, whereas presses collect
 * until take_pressed() empties them.
 */
#include "velmora_core/peripheral_joystick.hpp"

#include <linux/input.h>

#include <gtest/gtest.h>

namespace velmora_core {
namespace {

TEST(PeripheralJoystick, WithoutADeviceEveryAxisIsNeutral) {
  PeripheralJoystick pad("/dev/input/no_such_event_device");
  pad.start();
  EXPECT_FALSE(pad.connected());
  EXPECT_EQ(pad.axis_left(), (std::array<double, 2>{0.0, 0.0}));
  EXPECT_EQ(pad.axis_right(), (std::array<double, 2>{0.0, 0.0}));
  EXPECT_TRUE(pad.take_pressed().empty());
  pad.stop();
}

TEST(PeripheralJoystick, AxesAreNormalisedWithForwardAndRightPositive) {
  PeripheralJoystick pad;
  struct Case {
    unsigned code;
    int value, minimum, maximum;
    double left0, left1;
  };
  // Values map linearly onto -1 to 1, so 255 in 0 to 255 gives 1, and Y is then negated. The order
  // of cases matters because they share one pad: the ABS_Y cases still expect -1 from the ABS_X
  // case before them.
  const Case cases[] = {
      {ABS_X, 255, 0, 255, 1.0, 0.0},             // full right, 8-bit axis
      {ABS_X, -32768, -32768, 32767, -1.0, 0.0},  // full left, 16-bit axis
      {ABS_Y, -32768, -32768, 32767, -1.0, 1.0},  // pushed away: forward is +1
      {ABS_Y, 128, 0, 256, -1.0, 0.0},            // centred
  };
  for (const auto& c : cases) {
    pad.apply_event(EV_ABS, c.code, c.value, c.minimum, c.maximum);
    EXPECT_DOUBLE_EQ(pad.axis_left()[0], c.left0) << c.code << " " << c.value;
    EXPECT_DOUBLE_EQ(pad.axis_left()[1], c.left1) << c.code << " " << c.value;
  }
  // With minimum equal to maximum there is no span to divide by, so the result is neutral.
  EXPECT_EQ(PeripheralJoystick::normalise_axis(5, 5, 5, false), 0.0);  // degenerate range
}

TEST(PeripheralJoystick, PressesAreReportedOnceAndAutoRepeatIsNoPress) {
  PeripheralJoystick pad;
  pad.apply_event(EV_KEY, BTN_EAST, 1, 0, 0);
  pad.apply_event(EV_KEY, BTN_EAST, 2, 0, 0);  // auto-repeat while held
  pad.apply_event(EV_KEY, BTN_NORTH, 1, 0, 0);
  EXPECT_TRUE(pad.button("circle"));
  EXPECT_EQ(pad.take_pressed(), (std::vector<std::string>{"circle", "triangle"}));
  EXPECT_TRUE(pad.take_pressed().empty());
  pad.apply_event(EV_KEY, BTN_EAST, 0, 0, 0);
  EXPECT_FALSE(pad.button("circle"));
  pad.apply_event(EV_KEY, KEY_A, 1, 0, 0);  // not a pad button
  // Covers the release as well: neither it nor KEY_A may leave a press behind.
  EXPECT_TRUE(pad.take_pressed().empty());
}

}  // namespace
}  // namespace velmora_core
