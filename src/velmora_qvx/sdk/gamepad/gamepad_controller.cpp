/*
 * Turns named input events into control states on a reader thread. start() launches run(), which
 * fetches batches from the event source and hands each event to apply(); apply() looks up the type
 * and code in kMappings and calls the entry's function, which updates a stick, button or trigger.
 * read() copies those controls under the same mutex that run() takes around apply(). A
 * std::exception on the reader thread is kept as the text that error() returns. stop() just sets
 * flags, so join() is needed to know that the thread has ended.
 */
#include "velmora_qvx/sdk/gamepad/gamepad_controller.hpp"

#include <array>
#include <exception>
#include <iostream>

#include <fmt/format.h>

#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/sdk/core/logger.hpp"
#include "velmora_qvx/sdk/gamepad/gamepad_evdev.hpp"

namespace velmora_qvx::sdk {

//---- controls -----------------------------------------------------------------------------

double remap(double value, double old_min, double old_max, double new_min, double new_max) {
  if (old_max == old_min) throw std::domain_error("float division by zero");
  // Over 0..255 onto -1..1, the value 128 gives 128 * 2 / 255 - 1, about 0.004; no whole reading
  // of that range lands on exactly 0.
  return (value - old_min) * (new_max - new_min) / (old_max - old_min) + new_min;
}

double Stick::map_reading(int value) {
  // The range is widened before the mapping, so the reading that triggers it already uses the new
  // one: 300 gives about 0.009 instead of 1.35. The other axis keeps its stored position until its
  // own next event.
  if (value < value_range.first || value > value_range.second) value_range = {-32768, 32767};
  return remap(value, value_range.first, value_range.second, -1.0, 1.0);
}

void Stick::update_x(int value) { x = map_reading(value); }

void Stick::update_y(int value) { y = map_reading(value); }

void Stick::reset() {
  x = 0.0;
  y = 0.0;
}

void Button::update(int value) {
  if (value != 0 && value != 1) throw std::invalid_argument("Button value must be 0 or 1");
  pressed = value == 1;
}

bool Button::is_pressed() const {
  std::cout << "IS_PRESSED " << (pressed ? "True" : "False") << '\n';
  return pressed;
}

std::string to_string(const GamepadSnapshot& snapshot) {
  std::string out;
  for (const auto& [key, value] : snapshot) {
    if (!out.empty()) out += ' ';
    // The held type picks the format: a double of 0.0039 is written as 0.004, a button as 1 or 0.
    // get_if returns null for the button.
    if (const double* real = std::get_if<double>(&value)) {
      out += fmt::format("{}={:.3f}", key, *real);
    } else {
      out += fmt::format("{}={}", key, std::get<bool>(value) ? 1 : 0);
    }
  }
  return out;
}

//---- event mapping ------------------------------------------------------------------------

namespace {

using Update = void (*)(GamePad&, int);

// One row of the event table. The functions are lambdas without captures, which convert to plain
// pointers, so the table can be constexpr; the gamepad comes in as an argument.
struct Mapping {
  std::string_view ev_type;
  std::string_view code;
  Update update;
};

// A hat axis is one signed position; it drives the two buttons at its ends, so moving straight
// from one end to the other presses the new end and releases the old one in the same event.
void update_hat(Button& negative, Button& positive, int state) {
  // On ABS_HAT0X, -1 presses left and releases right. A state other than -1, 0 and 1 changes
  // neither button.
  if (state == 0) {
    negative.update(0);
    positive.update(0);
  } else if (state == -1) {
    negative.update(1);
    positive.update(0);
  } else if (state == 1) {
    negative.update(0);
    positive.update(1);
  }
}

// Tested in this order; each (type, code) pair occurs once. The digital shoulder buttons
// (BTN_TL2, BTN_TR2) and the analogue triggers (ABS_Z, ABS_RZ) are independent controls.
constexpr std::array<Mapping, 21> kMappings{{
    {"Absolute", "ABS_X", [](GamePad& g, int s) { g.sticks.at("left").update_x(s); }},
    {"Absolute", "ABS_Y", [](GamePad& g, int s) { g.sticks.at("left").update_y(s); }},
    {"Absolute", "ABS_RX", [](GamePad& g, int s) { g.sticks.at("right").update_x(s); }},
    {"Absolute", "ABS_RY", [](GamePad& g, int s) { g.sticks.at("right").update_y(s); }},
    {"Key", "BTN_SOUTH", [](GamePad& g, int s) { g.buttons.at("south").update(s); }},
    {"Key", "BTN_NORTH", [](GamePad& g, int s) { g.buttons.at("north").update(s); }},
    {"Key", "BTN_EAST", [](GamePad& g, int s) { g.buttons.at("east").update(s); }},
    {"Key", "BTN_WEST", [](GamePad& g, int s) { g.buttons.at("west").update(s); }},
    {"Key", "BTN_MODE",
     [](GamePad& g, int s) {
       // One key drives two named buttons, and both change within one apply() call.
       g.buttons.at("logo").update(s);
       g.buttons.at("mode").update(s);
     }},
    {"Key", "BTN_SELECT", [](GamePad& g, int s) { g.buttons.at("select").update(s); }},
    {"Key", "BTN_START", [](GamePad& g, int s) { g.buttons.at("start").update(s); }},
    {"Key", "BTN_TL", [](GamePad& g, int s) { g.buttons.at("l1").update(s); }},
    {"Key", "BTN_TR", [](GamePad& g, int s) { g.buttons.at("r1").update(s); }},
    {"Key", "BTN_TL2", [](GamePad& g, int s) { g.buttons.at("l2").update(s); }},
    {"Key", "BTN_TR2", [](GamePad& g, int s) { g.buttons.at("r2").update(s); }},
    {"Key", "BTN_THUMBL", [](GamePad& g, int s) { g.buttons.at("axis_left").update(s); }},
    {"Key", "BTN_THUMBR", [](GamePad& g, int s) { g.buttons.at("axis_right").update(s); }},
    {"Absolute", "ABS_HAT0X",
     [](GamePad& g, int s) { update_hat(g.pad_buttons.at("left"), g.pad_buttons.at("right"), s); }},
    {"Absolute", "ABS_HAT0Y",
     [](GamePad& g, int s) { update_hat(g.pad_buttons.at("top"), g.pad_buttons.at("bottom"), s); }},
    {"Absolute", "ABS_Z", [](GamePad& g, int s) { g.triggers.at("z").update(s); }},
    {"Absolute", "ABS_RZ", [](GamePad& g, int s) { g.triggers.at("rz").update(s); }},
}};

// Keeps the order of the names, which is also the order in which read() lists the buttons.
std::vector<std::pair<std::string, Button>> released(std::initializer_list<const char*> names) {
  std::vector<std::pair<std::string, Button>> out;
  for (const char* name : names) out.emplace_back(name, Button{});
  return out;
}

}  // namespace

//---- the gamepad --------------------------------------------------------------------------

GamePad::GamePad() : GamePad(std::make_unique<EvdevGamepadSource>()) {}

GamePad::GamePad(std::unique_ptr<GamepadEventSource> source)
    : sticks({{"left", Stick{}}, {"right", Stick{}}}),
      buttons(released({"south", "north", "west", "east", "logo", "select", "start", "mode", "l1",
                        "l2", "r1", "r2", "axis_left", "axis_right"})),
      pad_buttons(released({"top", "right", "bottom", "left"})),
      triggers({{"z", Trigger{0}}, {"rz", Trigger{0}}}),
      source_(std::move(source)) {
  // Tests the member, because the parameter has been moved from by now and is null.
  if (!source_) throw std::invalid_argument("GamePad needs an event source");
}

// stop() has to come first: run() takes no stop token, so the stop request std::jthread makes on
// destruction would not end its loop, and join() alone would wait until the source fails.
GamePad::~GamePad() {
  stop();
  join();
}

void GamePad::start() {
  // started_ is never cleared, so a GamePad cannot be started again even after its reader has
  // ended.
  if (started_) throw std::logic_error("GamePad reader already started");
  started_ = true;
  // Set before the thread exists, so a caller that polls reading() right after start() does not
  // take a reader still starting up for one that has ended.
  reading_ = true;
  thread_ = std::jthread([this] { run(); });
}

// Both flags stay set for good. run() tests running_ before a batch and shutdown_flag_ after it,
// so a stop during the wait lets that batch be applied and then ends the loop; a stop before
// start() ends it before the source is touched.
void GamePad::stop() {
  {
    std::lock_guard guard(mutex_);
    running_ = false;
  }
  shutdown_flag_ = true;
}

void GamePad::join() {
  if (thread_.joinable()) thread_.join();
}

bool GamePad::running() const {
  std::lock_guard guard(mutex_);
  return running_;
}

bool GamePad::reading() const { return reading_.load(); }

std::optional<std::string> GamePad::error() const {
  std::lock_guard guard(mutex_);
  return error_;
}

GamepadSnapshot GamePad::read() const {
  std::lock_guard guard(mutex_);
  GamepadSnapshot out;
  // 4 stick axes, 14 buttons, 4 pad buttons and 2 triggers make 24.
  out.reserve(24);
  for (const auto& [side, stick] : sticks) out.emplace_back(side + "_stick_x", stick.x);
  for (const auto& [side, stick] : sticks) out.emplace_back(side + "_stick_y", stick.y);
  // Reads the field directly, since is_pressed() would write a line to standard output for each
  // button.
  for (const auto& [name, button] : buttons) out.emplace_back("button_" + name, button.pressed);
  for (const auto& [name, button] : pad_buttons) {
    out.emplace_back("pad_button_" + name, button.pressed);
  }
  for (const auto& [name, trigger] : triggers) out.emplace_back("trigger_" + name, trigger.value);
  return out;
}

// The first matching entry ends the search. Events without an entry, such as the Sync event that
// closes a report, change nothing.
void GamePad::apply(const InputEvent& event) {
  for (const Mapping& mapping : kMappings) {
    if (mapping.ev_type != event.ev_type || mapping.code != event.code) continue;
    // A held key repeats with the value 2; the button is pressed already, and a repeat is no
    // reason to end the reader.
    if (event.ev_type == "Key" && event.state != 0 && event.state != 1) return;
    mapping.update(*this, event.state);
    return;
  }
}

void GamePad::run() {
  try {
    while (true) {
      {
        // Held just for this test and released before the source waits, so read() is not blocked
        // for a whole period.
        std::lock_guard guard(mutex_);
        if (!running_) break;
      }
      // Waits at most one stop-check period, so a stop is seen promptly even while the pad is
      // quiet; an empty batch changes nothing.
      const std::vector<InputEvent> batch = source_->get_gamepad(kStopCheckPeriod);
      for (const InputEvent& event : batch) {
        // Locked per event, not per batch, so a snapshot can fall between two events of one report
        // and show a stick's new x beside its old y.
        std::lock_guard guard(mutex_);
        apply(event);
      }
      if (shutdown_flag_) break;
    }
  } catch (const std::exception& e) {
    {
      std::lock_guard guard(mutex_);
      // Stored before reading_ turns false, so a caller that sees the reader end can fetch the
      // reason at once.
      error_ = e.what();
    }
    Logger::instance().error(fmt::format("Gamepad reader stopped: {}", base::log_text(e.what())));
  }
  reading_ = false;
}

}  // namespace velmora_qvx::sdk
