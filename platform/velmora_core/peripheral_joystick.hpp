// The gamepad, read on a thread of its own through libevdev.
//
// Axes are normalised to [-1, 1] from each axis's own range: x grows to the right, y grows
// forward (stick pushed away from the operator). Without a device every axis reads 0 and no
// button is pressed; a device that appears later (or comes back after being unplugged) is
// picked up by the reader.
//
// Buttons are named as on the common four-button pads: "cross", "circle", "square", "triangle",
// "l1", "r1", "l2", "r2", "select", "start", "mode", "thumb_l", "thumb_r".
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora_core {

class PeripheralJoystick {
 public:
  // `device`: an evdev path such as "/dev/input/event5", or empty to look for the first pad.
  explicit PeripheralJoystick(std::string device = {});
  ~PeripheralJoystick();
  PeripheralJoystick(const PeripheralJoystick&) = delete;
  PeripheralJoystick& operator=(const PeripheralJoystick&) = delete;

  // Starts the reader thread (once; later calls do nothing).
  void start();
  void stop();

  std::array<double, 2> axis_left() const;
  std::array<double, 2> axis_right() const;
  bool button(const std::string& name) const;
  // Buttons pressed since the last call, in press order.
  std::vector<std::string> take_pressed();
  bool connected() const { return connected_.load(); }

  // Maps a raw axis value to [-1, 1] over [minimum, maximum]; `invert` flips the sign.
  static double normalise_axis(int value, int minimum, int maximum, bool invert);

  // Applies one input event (type, code, value as evdev reports them), for the reader and tests.
  void apply_event(unsigned type, unsigned code, int value, int minimum, int maximum);

 private:
  void run(std::stop_token stop);

  std::string device_;
  mutable std::mutex mutex_;
  std::array<double, 2> left_{};
  std::array<double, 2> right_{};
  std::map<std::string, bool> buttons_;
  std::vector<std::string> pressed_;
  std::atomic<bool> connected_{false};
  std::jthread thread_;
};

// The first event device under `directory` that looks like a gamepad (a south or generic gamepad
// button and a left stick), in name order; empty when there is none or the folder cannot be read.
std::string find_gamepad_device(const std::filesystem::path& directory = "/dev/input");

// The process's gamepad; its device path is `peripheral_joystick.device` in the configuration.
PeripheralJoystick& peripheral_joystick();

}  // namespace velmora_core
