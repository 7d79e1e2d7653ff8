// A game controller's sticks, buttons, direction pad and triggers, kept current by a reader
// thread and read by any thread as one snapshot.
//
// The reader takes batches of input events from a `GamepadEventSource` (the first gamepad
// under /dev/input by default, through libevdev) and applies each event to the controls under
// the gamepad's lock, so a snapshot never shows an event half applied.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace velmora_qvx::sdk {

//---- controls -----------------------------------------------------------------------------

// Maps `value` linearly from [old_min, old_max] onto [new_min, new_max], without clamping.
// Throws std::domain_error when old_min equals old_max.
double remap(double value, double old_min, double old_max, double new_min, double new_max);

// One analogue stick. Readings are mapped onto -1..1 over the stick's raw range, which starts
// as 0..255 and becomes -32768..32767 at the first reading outside it (on either axis, for
// good).
struct Stick {
  explicit Stick(double x = 0.0, double y = 0.0) : x(x), y(y) {}

  void update_x(int value);
  void update_y(int value);
  // Centres both axes; the raw range stays as it is.
  void reset();

  double x;
  double y;
  std::pair<int, int> value_range{0, 255};

 private:
  double map_reading(int value);
};

// One two-state button.
struct Button {
  // 1 presses, 0 releases; any other value throws std::invalid_argument
  // ("Button value must be 0 or 1") and keeps the state.
  void update(int value);
  void reset() { pressed = false; }
  // Writes "IS_PRESSED True" or "IS_PRESSED False" on standard output and returns the state.
  bool is_pressed() const;

  bool pressed = false;
};

// One analogue trigger: the last raw reading, unchanged.
struct Trigger {
  explicit Trigger(double value) : value(value) {}

  void update(double reading) { value = reading; }
  void reset() { value = 0.0; }
  bool as_button(double threshold = 15.0) const { return value > threshold; }

  double value;
};

// Controls by name, in a fixed order; entries are made once and never added or removed.
template <typename Control>
class NamedControls {
 public:
  explicit NamedControls(std::vector<std::pair<std::string, Control>> entries)
      : entries_(std::move(entries)) {}

  // Throws std::out_of_range for a name that is not one of the controls.
  Control& at(std::string_view name) {
    for (auto& [key, control] : entries_) {
      if (key == name) return control;
    }
    throw std::out_of_range("no control named " + std::string(name));
  }
  const Control& at(std::string_view name) const {
    return const_cast<NamedControls*>(this)->at(name);
  }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, Control>> entries_;
};

// A snapshot: 24 entries in a fixed order (sticks' x, sticks' y, buttons, pad buttons,
// triggers), reals for axes and triggers, booleans for buttons.
using GamepadValue = std::variant<double, bool>;
using GamepadSnapshot = std::vector<std::pair<std::string, GamepadValue>>;

// One line of text for a snapshot: "key=value" pairs separated by blanks.
std::string to_string(const GamepadSnapshot& snapshot);

//---- input events -------------------------------------------------------------------------

// One input event under the Linux input names: `ev_type` "Absolute" for axes, "Key" for keys
// and buttons ("Sync", "Misc", ... for the rest), `code` such as "ABS_X" or "BTN_SOUTH", and
// the raw value.
struct InputEvent {
  std::string ev_type;
  std::string code;
  int state = 0;
};

// A source failed for good: no gamepad, a device that cannot be opened, one unplugged.
class GamepadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the reader's events come from.
class GamepadEventSource {
 public:
  virtual ~GamepadEventSource() = default;
  // Waits up to `timeout` for the pad's next events and returns them in order of arrival (one
  // input report), or an empty batch when nothing came in time. Throws GamepadError when the
  // pad cannot be read any more.
  virtual std::vector<InputEvent> get_gamepad(std::chrono::milliseconds timeout) = 0;
};

//---- the gamepad --------------------------------------------------------------------------

class GamePad {
 public:
  // How long the reader waits for events before it looks at a stop request again.
  static constexpr std::chrono::milliseconds kStopCheckPeriod{50};

  // Reads the first gamepad found under /dev/input once started; touches no device before.
  GamePad();
  // Reads from `source`.
  explicit GamePad(std::unique_ptr<GamepadEventSource> source);
  // Stops the reader and waits for it (at most about one stop-check period).
  ~GamePad();
  GamePad(const GamePad&) = delete;
  GamePad& operator=(const GamePad&) = delete;

  // Starts the reader thread; std::logic_error when started before.
  void start();
  // Asks the reader to end and returns at once; any number of times, also before start().
  void stop();
  // Waits for the reader thread to end (at once when it never started).
  void join();

  // The snapshot of every control, taken under the lock; also before start and after the end.
  GamepadSnapshot read() const;

  // False once stop() was called.
  bool running() const;
  // True while the reader thread is in its loop.
  bool reading() const;
  // Why the reader ended by itself (no gamepad, the pad gone), if it did.
  std::optional<std::string> error() const;

  // The controls, for callers that hold `lock()` while they touch them directly.
  std::mutex& lock() const { return mutex_; }
  NamedControls<Stick> sticks;
  NamedControls<Button> buttons;
  NamedControls<Button> pad_buttons;
  NamedControls<Trigger> triggers;

 private:
  // The body of the reader thread.
  void run();
  // Applies one event to the controls; the caller holds the lock.
  void apply(const InputEvent& event);

  std::unique_ptr<GamepadEventSource> source_;
  mutable std::mutex mutex_;
  bool running_ = true;
  std::atomic<bool> shutdown_flag_{false};
  std::atomic<bool> reading_{false};
  std::optional<std::string> error_;  // guarded by mutex_
  std::jthread thread_;
  bool started_ = false;
};

}  // namespace velmora_qvx::sdk
