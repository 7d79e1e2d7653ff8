// The gamepad's controls and snapshot, and the reader thread's mapping from input events to
// controls, stop requests and failures, on a scripted event source.
#include "velmora_qvx/sdk/gamepad/gamepad_controller.hpp"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "sdk/gamepad/scripted_source.hpp"
#include "support/log_capture.hpp"

namespace velmora_qvx::sdk {
namespace {

using velmora_test::ScriptedSource;

//---- controls -----------------------------------------------------------------------------

struct RemapCase {
  // Used as the test's name suffix by the generator below, so it has to be unique in the suite and
  // made of letters, digits and underscores.
  const char* name;
  double value, old_min, old_max;
  // What 2 * (value - old_min) / (old_max - old_min) - 1 gives: for 300 on 0..255 that is 600/255
  // - 1 = 345/255, well past 1.
  double expected;
};

class RemapTest : public ::testing::TestWithParam<RemapCase> {};

TEST_P(RemapTest, MapsOntoMinusOneToOneWithoutClamping) {
  const RemapCase& c = GetParam();
  // The formula's own rounding: 65536 / 65535 - 1 is not exactly 1 / 65535.
  EXPECT_NEAR(remap(c.value, c.old_min, c.old_max, -1.0, 1.0), c.expected, 1e-15);
}

// Both ranges hold an even number of integers, so no reading maps to exactly zero: 0 on the 16-bit
// range gives 65536/65535 - 1 = 1/65535, and 127 and 128 on the 8-bit range fall at -1/255 and
// 1/255, either side of the centre.
INSTANTIATE_TEST_SUITE_P(
    Readings, RemapTest,
    ::testing::Values(RemapCase{"centre_of_16_bit_is_not_zero", 0, -32768, 32767, 1.0 / 65535},
                      RemapCase{"lowest_16_bit", -32768, -32768, 32767, -1.0},
                      RemapCase{"highest_16_bit", 32767, -32768, 32767, 1.0},
                      RemapCase{"above_centre_of_8_bit", 128, 0, 255, 1.0 / 255},
                      RemapCase{"below_centre_of_8_bit", 127, 0, 255, -1.0 / 255},
                      RemapCase{"beyond_range_not_clamped", 300, 0, 255, 345.0 / 255}),
    [](const auto& info) { return std::string(info.param.name); });

// Equal bounds would make the width of the old range zero and the mapping a division by zero; a
// std::domain_error is expected in place of an infinite or NaN position.
TEST(Remap, EqualBoundsFail) { EXPECT_THROW(remap(1, 5, 5, -1, 1), std::domain_error); }

TEST(Stick, SwitchesToSixteenBitRangeAtFirstReadingOutsideAndKeepsIt) {
  Stick stick;
  // 255 is the last reading that still fits 0..255, so it counts as full deflection and the range
  // stays at 8 bits.
  stick.update_x(255);
  EXPECT_DOUBLE_EQ(stick.x, 1.0);
  EXPECT_EQ(stick.value_range, (std::pair{0, 255}));
  stick.update_x(256);
  EXPECT_EQ(stick.value_range, (std::pair{-32768, 32767}));
  // One step above 255 drops the position from 1.0 to nearly centred, because the wide range now
  // applies: 2 * (256 + 32768) / 65535 - 1 = 513/65535, about 0.00783.
  EXPECT_NEAR(stick.x, 0.00783, 1e-5);
  stick.reset();
  EXPECT_EQ(stick.x, 0.0);
  EXPECT_EQ(stick.y, 0.0);
  // reset() centres the axes but keeps the range already found. Going back to 0..255 would make
  // the next small 16-bit reading look like a large deflection.
  EXPECT_EQ(stick.value_range, (std::pair{-32768, 32767}));
}

TEST(Stick, OneRangeServesBothAxes) {
  Stick stick;
  // A negative reading cannot belong to 0..255, so this first one already switches the range: 2 *
  // 32767 / 65535 - 1 = -1/65535.
  stick.update_x(-1);
  EXPECT_NEAR(stick.x, -1.0 / 65535, 1e-15);
  // On 0..255 this would be 1.0. The reading on x has already widened the range both axes share,
  // so y becomes 511/65535, about 0.0078.
  stick.update_y(255);
  EXPECT_NEAR(stick.y, 0.0078, 1e-4);
}

TEST(Button, PressReleaseAndRefusedValue) {
  Button button;
  button.update(1);
  // Pressing twice is the same as pressing once: update() sets the state and does not toggle it.
  button.update(1);
  EXPECT_TRUE(button.pressed);
  button.update(0);
  EXPECT_FALSE(button.pressed);
  button.update(1);
  try {
    button.update(2);
    // Reached only if update(2) returns without throwing. FAIL is fatal and leaves the test here.
    FAIL() << "a value of 2 was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Button value must be 0 or 1");
  }
  // The refused value left the earlier press in place, so the value is rejected before the state
  // is written.
  EXPECT_TRUE(button.pressed);
  button.reset();
  EXPECT_FALSE(button.pressed);
}

TEST(Button, IsPressedWritesItsStateLine) {
  Button button;
  ::testing::internal::CaptureStdout();
  // The capture has to be running before this call, since asking for the state is what prints the
  // line.
  EXPECT_FALSE(button.is_pressed());
  button.update(1);
  EXPECT_TRUE(button.is_pressed());
  // The comparison covers the whole output, so it also shows that update() prints nothing and that
  // each is_pressed() call writes exactly one line.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "IS_PRESSED False\nIS_PRESSED True\n");
}

// With the default threshold 15 is not yet a press and 16 is. A threshold passed to as_button()
// applies to that call: a value of 50 is no press against 100 but is one against 10.
TEST(Trigger, AsButtonIsStrictlyAboveThreshold) {
  Trigger trigger{0};
  trigger.update(15);
  EXPECT_FALSE(trigger.as_button());
  trigger.update(16);
  EXPECT_TRUE(trigger.as_button());
  trigger.update(50);
  EXPECT_FALSE(trigger.as_button(100));
  EXPECT_TRUE(trigger.as_button(10));
  trigger.reset();
  EXPECT_EQ(trigger.value, 0.0);
}

//---- snapshot -----------------------------------------------------------------------------

const std::vector<std::string> kSnapshotKeys = {
    "left_stick_x",      "right_stick_x",     "left_stick_y",   "right_stick_y",
    "button_south",      "button_north",      "button_west",    "button_east",
    "button_logo",       "button_select",     "button_start",   "button_mode",
    "button_l1",         "button_l2",         "button_r1",      "button_r2",
    "button_axis_left",  "button_axis_right", "pad_button_top", "pad_button_right",
    "pad_button_bottom", "pad_button_left",   "trigger_z",      "trigger_rz"};

// Builds the rest state from the key names, in the order of kSnapshotKeys. The type of each entry
// counts as much as its value, because a GamepadValue holding 0.0 does not equal one holding
// false.
GamepadSnapshot initial_snapshot() {
  GamepadSnapshot out;
  for (const auto& key : kSnapshotKeys) {
    // rfind with position 0 matches only at the start of the key. "trigger_z" is real by its
    // prefix and "left_stick_x" by containing "stick", while "button_axis_left" matches neither
    // test and is a bool.
    const bool real = key.find("stick") != std::string::npos || key.rfind("trigger", 0) == 0;
    out.emplace_back(key, real ? GamepadValue{0.0} : GamepadValue{false});
  }
  return out;
}

// The pad takes ownership of the source, but the script state is held through a shared_ptr, so a
// test that keeps its own copy can still queue batches and look at the counters after the source
// has gone into the pad.
std::unique_ptr<GamePad> scripted_pad(std::shared_ptr<ScriptedSource::Shared> shared) {
  return std::make_unique<GamePad>(std::make_unique<ScriptedSource>(std::move(shared)));
}

TEST(GamePadRead, NewPadHasEveryControlAtRestInOrder) {
  auto shared = std::make_shared<ScriptedSource::Shared>();
  const auto pad = scripted_pad(shared);
  // Compares keys, order, value types and values at once, so moving a control to another place in
  // the snapshot fails here too.
  EXPECT_EQ(pad->read(), initial_snapshot());
}

TEST(GamePadRead, SnapshotIsACopy) {
  auto shared = std::make_shared<ScriptedSource::Shared>();
  auto pad = scripted_pad(shared);
  auto first = pad->read();
  // Overwrites an entry of the returned snapshot; the next read() must still show the rest state,
  // so the caller's copy has no tie to the pad.
  first[0].second = 5.0;
  EXPECT_EQ(pad->read(), initial_snapshot());
  {
    // The control is changed directly, under the pad's own lock, and the inner scope gives the
    // lock back before the pad is read again below.
    std::lock_guard guard(pad->lock());
    pad->buttons.at("south").update(1);
  }
  // Entry 4 is button_south. The snapshot taken before the press keeps its old value, and the
  // comparison after it shows that reading does not itself change the state.
  EXPECT_EQ(std::get<bool>(first[4].second), false);
  EXPECT_EQ(pad->read(), pad->read());
}

//---- reader mapping -----------------------------------------------------------------------

InputEvent abs(const char* code, int state) { return {"Absolute", code, state}; }
InputEvent key(const char* code, int state) { return {"Key", code, state}; }

struct MappingCase {
  const char* name;
  // Each inner vector is one batch, handed to the reader in one go; the outer order is the order
  // in which the batches are handed out.
  std::vector<std::vector<InputEvent>> batches;
  std::map<std::string, GamepadValue> changed;  // every other entry stays at rest
};

class ReaderMappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(ReaderMappingTest, AppliesBatchesInOrder) {
  const MappingCase& c = GetParam();
  auto shared = std::make_shared<ScriptedSource::Shared>();
  // Queued before the pad and its reader exist, so the script needs no locking here.
  for (const auto& batch : c.batches) shared->batches.push_back(batch);
  auto pad = scripted_pad(shared);
  pad->start();
  // A stop request between batches leaves the remaining ones unread, so the test has to wait until
  // the script is used up before it calls stop().
  velmora_test::wait_applied(*shared);
  // Has to be asked before stop(), after which the reader ends in any case. Still reading at this
  // point means that none of the events made the reader fail; if one did, its error text is
  // printed.
  EXPECT_TRUE(pad->reading()) << pad->error().value_or("");
  pad->stop();
  pad->join();

  GamepadSnapshot expected = initial_snapshot();
  // Starts from the rest state and replaces only the entries the case names, so a control that
  // changed without being named is caught as well.
  for (auto& [key, value] : expected) {
    if (const auto it = c.changed.find(key); it != c.changed.end()) value = it->second;
  }
  const GamepadSnapshot got = pad->read();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, expected[i].first);
    if (const double* real = std::get_if<double>(&expected[i].second)) {
      // The type is asserted first because std::get<double> throws on an entry that holds a bool,
      // which would hide the name of the entry at fault.
      ASSERT_TRUE(std::holds_alternative<double>(got[i].second)) << got[i].first;
      EXPECT_NEAR(std::get<double>(got[i].second), *real, 1e-9) << got[i].first;
    } else {
      EXPECT_EQ(got[i].second, expected[i].second) << got[i].first;
    }
  }
}

// A hat axis drives two buttons: -1 presses one, 1 the other, 0 releases both, and another value
// such as 2 leaves them as they were. Each stick finds its range by itself: -1 on ABS_X moves the
// left stick to 16 bits, while 255 and 0 on the right stick stay on 0..255 and give 1.0 and -1.0.
INSTANTIATE_TEST_SUITE_P(
    Events, ReaderMappingTest,
    ::testing::Values(
        MappingCase{"hat_x_left", {{abs("ABS_HAT0X", -1)}}, {{"pad_button_left", true}}},
        MappingCase{"hat_x_left_then_right",
                    {{abs("ABS_HAT0X", -1)}, {abs("ABS_HAT0X", 1)}},
                    {{"pad_button_right", true}}},
        MappingCase{"hat_x_left_then_centre", {{abs("ABS_HAT0X", -1)}, {abs("ABS_HAT0X", 0)}}, {}},
        MappingCase{"hat_x_other_position_changes_nothing",
                    {{abs("ABS_HAT0X", -1)}, {abs("ABS_HAT0X", 2)}},
                    {{"pad_button_left", true}}},
        MappingCase{"hat_y_up", {{abs("ABS_HAT0Y", -1)}}, {{"pad_button_top", true}}},
        MappingCase{"hat_y_down", {{abs("ABS_HAT0Y", 1)}}, {{"pad_button_bottom", true}}},
        MappingCase{"mode_presses_logo_and_mode",
                    {{key("BTN_MODE", 1)}},
                    {{"button_logo", true}, {"button_mode", true}}},
        MappingCase{"mode_release_releases_both", {{key("BTN_MODE", 1)}, {key("BTN_MODE", 0)}}, {}},
        MappingCase{"left_stick_press", {{key("BTN_THUMBL", 1)}}, {{"button_axis_left", true}}},
        MappingCase{"right_stick_press", {{key("BTN_THUMBR", 1)}}, {{"button_axis_right", true}}},
        MappingCase{"face_and_menu_buttons",
                    {{key("BTN_SOUTH", 1), key("BTN_NORTH", 1), key("BTN_EAST", 1),
                      key("BTN_WEST", 1), key("BTN_SELECT", 1), key("BTN_START", 1)}},
                    {{"button_south", true},
                     {"button_north", true},
                     {"button_east", true},
                     {"button_west", true},
                     {"button_select", true},
                     {"button_start", true}}},
        MappingCase{"shoulders",
                    {{key("BTN_TL", 1), key("BTN_TR", 1), key("BTN_TR2", 1)}},
                    {{"button_l1", true}, {"button_r1", true}, {"button_r2", true}}},
        MappingCase{"digital_l2_leaves_trigger", {{key("BTN_TL2", 1)}}, {{"button_l2", true}}},
        MappingCase{"analogue_trigger_leaves_l2",
                    {{abs("ABS_Z", 200), abs("ABS_RZ", 7)}},
                    {{"trigger_z", 200.0}, {"trigger_rz", 7.0}}},
        MappingCase{"sticks_each_on_its_own_range",
                    {{abs("ABS_X", -1), abs("ABS_Y", 32767), abs("ABS_RX", 255), abs("ABS_RY", 0)}},
                    {{"left_stick_x", -1.0 / 65535},
                     {"left_stick_y", 1.0},
                     {"right_stick_x", 1.0},
                     {"right_stick_y", -1.0}}},
        MappingCase{"unnamed_events_change_nothing",
                    {{InputEvent{"Sync", "SYN_REPORT", 0}, abs("ABS_MISC", 5),
                      key("BTN_TRIGGER_HAPPY1", 1), InputEvent{"Misc", "MSC_SCAN", 9}}},
                    {}},
        MappingCase{
            "press_and_release_in_one_batch", {{key("BTN_SOUTH", 1), key("BTN_SOUTH", 0)}}, {}},
        // A held key repeats with the value 2: the button stays pressed and the reader goes on
        // to the next events.
        MappingCase{"auto_repeat_keeps_button_and_reader",
                    {{key("BTN_SOUTH", 1)}, {key("BTN_SOUTH", 2), key("BTN_EAST", 1)}},
                    {{"button_south", true}, {"button_east", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

//---- reader lifecycle ---------------------------------------------------------------------

TEST(GamePadReader, StopBeforeStartEndsWithoutReading) {
  auto shared = std::make_shared<ScriptedSource::Shared>();
  auto pad = scripted_pad(shared);
  pad->stop();
  // A repeated stop request is allowed and changes nothing further.
  pad->stop();
  EXPECT_FALSE(pad->running());
  // start() does not clear the earlier stop request: the thread begins, sees the request and ends
  // before it asks the source for anything, hence zero reads.
  pad->start();
  pad->join();
  EXPECT_EQ(shared->reads, 0);
  EXPECT_FALSE(pad->reading());
  EXPECT_FALSE(pad->error());
}

TEST(GamePadReader, StopWhileQuietEndsTheReader) {
  auto shared = std::make_shared<ScriptedSource::Shared>();
  auto pad = scripted_pad(shared);
  pad->start();
  {
    std::unique_lock lock(shared->mutex);
    // Waits until the reader has asked the source at least once, so that stop() meets a reader
    // already waiting for events and not one that has yet to begin. The predicate also covers a
    // read that happened before this wait started.
    shared->changed.wait(lock, [&] { return shared->reads > 0; });
  }
  pad->stop();
  pad->join();
  EXPECT_FALSE(pad->reading());
  EXPECT_FALSE(pad->error());
  EXPECT_EQ(pad->read(), initial_snapshot());
}

TEST(GamePadReader, StopDuringABatchAppliesTheWholeBatchThenEnds) {
  auto shared = std::make_shared<ScriptedSource::Shared>();
  auto pad = scripted_pad(shared);
  // Set before start(), so the stop request comes as the first batch is handed out, before the
  // reader can have applied it. The callback refers to pad, which join() below keeps alive until
  // the reader has ended.
  shared->on_hand_out = [&] { pad->stop(); };
  shared->batches.push_back({key("BTN_SOUTH", 1), abs("ABS_HAT0Y", 1)});
  shared->batches.push_back({key("BTN_EAST", 1)});
  pad->start();
  pad->join();
  // The second batch was never taken: the request is honoured between batches, not within one.
  EXPECT_EQ(shared->handed_out, 1);
  const auto snapshot = pad->read();
  // Entries 4, 20 and 7 follow the order of kSnapshotKeys: both events of the first batch took
  // effect although the stop was already requested, and the press of the second did not.
  EXPECT_EQ(snapshot[4], (std::pair<std::string, GamepadValue>{"button_south", true}));
  EXPECT_EQ(snapshot[20], (std::pair<std::string, GamepadValue>{"pad_button_bottom", true}));
  EXPECT_EQ(snapshot[7], (std::pair<std::string, GamepadValue>{"button_east", false}));
}

TEST(GamePadReader, SourceFailureEndsOnlyTheReaderAndIsReported) {
  // Created before the reader starts, so that the message logged from the reader thread is caught.
  velmora_test::LogCapture log("ERROR");
  auto shared = std::make_shared<ScriptedSource::Shared>();
  shared->failure = "No gamepad found under /dev/input";
  auto pad = scripted_pad(shared);
  pad->start();
  pad->join();
  EXPECT_FALSE(pad->reading());
  // running() and reading() differ here: running() turns false on a stop request, which nobody
  // made, while reading() turns false when the reader thread ends for whatever reason.
  EXPECT_TRUE(pad->running());
  EXPECT_EQ(pad->error(), "No gamepad found under /dev/input");
  EXPECT_EQ(pad->read(), initial_snapshot());
  EXPECT_TRUE(log.has(velmora_test::LoggerLevel::ERROR,
                      "Gamepad reader stopped: No gamepad found under /dev/input"));
}

TEST(GamePadReader, StartsOnce) {
  auto shared = std::make_shared<ScriptedSource::Shared>();
  auto pad = scripted_pad(shared);
  pad->start();
  // The pad leaves scope with its reader started and no stop() or join() called, so ending that
  // thread is left to the destructor.
  EXPECT_THROW(pad->start(), std::logic_error);
}

TEST(GamePadSnapshotText, OneLineOfKeysAndValues) {
  auto shared = std::make_shared<ScriptedSource::Shared>();
  const auto text = to_string(scripted_pad(shared)->read());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // A match at position 0 fixes the beginning of the line, and with it the three decimals of a
  // real value; bools are written as 0 or 1.
  EXPECT_EQ(text.rfind("left_stick_x=0.000 right_stick_x=0.000", 0), 0u);
  EXPECT_NE(text.find("button_south=0"), std::string::npos);
  EXPECT_NE(text.find("trigger_rz=0.000"), std::string::npos);
}

}  // namespace
}  // namespace velmora_qvx::sdk
