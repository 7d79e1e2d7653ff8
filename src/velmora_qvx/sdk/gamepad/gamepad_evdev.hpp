// Event sources of the gamepad reader: a Linux event device read through libevdev, and a
// recording of such a device's events replayed report by report.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "velmora_qvx/sdk/gamepad/gamepad_controller.hpp"

struct libevdev;

namespace velmora_qvx::sdk {

// The names of one kernel input event (type, code and value as an event device reports them):
// EV_ABS is "Absolute", EV_KEY "Key", EV_SYN "Sync", EV_MSC "Misc" (the other kinds keep their
// kernel names); codes keep their kernel names ("ABS_X", "BTN_SOUTH", "SYN_REPORT").
InputEvent name_input_event(unsigned type, unsigned code, int value);

// A gamepad's event device, opened at the first read.
class EvdevGamepadSource : public GamepadEventSource {
 public:
  // `device`: an event device such as "/dev/input/event5"; empty: the first gamepad under
  // `search_directory` at the first read.
  explicit EvdevGamepadSource(std::string device = {},
                              std::filesystem::path search_directory = "/dev/input");
  ~EvdevGamepadSource() override;
  EvdevGamepadSource(const EvdevGamepadSource&) = delete;
  EvdevGamepadSource& operator=(const EvdevGamepadSource&) = delete;

  // Every event the device has ready (after waiting up to `timeout` for the first). Throws
  // GamepadError when no gamepad is found, the device cannot be opened, or it is unplugged.
  std::vector<InputEvent> get_gamepad(std::chrono::milliseconds timeout) override;

  // The device being read; empty before the first read of a source that searches.
  const std::string& device() const { return device_; }

 private:
  void open();
  void close();

  std::string device_;
  std::filesystem::path search_directory_;
  int fd_ = -1;
  libevdev* dev_ = nullptr;
};

// Replays a recording of an event device: the kernel's `input_event` records back to back, as
// read from /dev/input/eventN. Each read returns one input report (the events up to and
// including the next SYN_REPORT); once the recording is spent the pad is quiet.
class RecordedGamepadSource : public GamepadEventSource {
 public:
  // Reads the whole recording; throws GamepadError when it cannot be read or its size is not a
  // whole number of records.
  explicit RecordedGamepadSource(const std::filesystem::path& recording);

  std::vector<InputEvent> get_gamepad(std::chrono::milliseconds timeout) override;

  // Whether every recorded event has been returned.
  bool finished() const { return next_ >= events_.size(); }

 private:
  struct Raw {
    unsigned type;
    unsigned code;
    int value;
  };
  std::vector<Raw> events_;
  std::size_t next_ = 0;
};

}  // namespace velmora_qvx::sdk
