/*
 * Turns evdev events from a gamepad into normalised stick positions, held buttons and a queue of
 * presses. After start(), a reader thread finds and opens a device, waits for events and passes
 * each to apply_event, which updates the state under the mutex; the getters take the same mutex,
 * so they can be called from other threads. When the device is lost, the reader clears the sticks
 * and held buttons and goes back to looking for one. stop(), also called by the destructor, asks
 * the thread to end and joins it.
 */
#include "velmora_core/peripheral_joystick.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <unistd.h>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"

namespace velmora_core {

namespace {

std::optional<std::string_view> button_name(unsigned code) {
  switch (code) {
    case BTN_SOUTH:
      return "cross";
    case BTN_EAST:
      return "circle";
    case BTN_WEST:
      return "square";
    case BTN_NORTH:
      return "triangle";
    case BTN_TL:
      return "l1";
    case BTN_TR:
      return "r1";
    case BTN_TL2:
      return "l2";
    case BTN_TR2:
      return "r2";
    case BTN_SELECT:
      return "select";
    case BTN_START:
      return "start";
    case BTN_MODE:
      return "mode";
    case BTN_THUMBL:
      return "thumb_l";
    case BTN_THUMBR:
      return "thumb_r";
    default:
      return std::nullopt;
  }
}

// A device with gamepad buttons but no absolute X axis is turned down.
bool is_pad(libevdev* dev) {
  return (libevdev_has_event_code(dev, EV_KEY, BTN_SOUTH) ||
          libevdev_has_event_code(dev, EV_KEY, BTN_GAMEPAD)) &&
         libevdev_has_event_code(dev, EV_ABS, ABS_X);
}

// Opens `path` as an evdev device; nullptr (and the descriptor closed) when that fails.
libevdev* open_device(const std::string& path, int& fd) {
  // Non-blocking mode matters to run(): it drains events until libevdev reports -EAGAIN, and a
  // blocking read would hang there instead.
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  libevdev* dev = nullptr;
  if (libevdev_new_from_fd(fd, &dev) < 0) {
    ::close(fd);
    // On success the caller owns both handles and must free the libevdev object and close the
    // descriptor itself, since libevdev_free does not close it.
    fd = -1;
    return nullptr;
  }
  return dev;
}

}  // namespace

std::string find_gamepad_device(const std::filesystem::path& directory) {
  std::error_code ec;
  std::vector<std::string> candidates;
  // With the error code overload, an unreadable folder gives an end iterator, so the loop is
  // skipped and the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("event", 0) == 0) candidates.push_back(entry.path().string());
  }
  // The order is that of text, not of numbers: event10 comes before event2.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& path : candidates) {
    int fd = -1;
    libevdev* dev = open_device(path, fd);
    if (!dev) continue;
    const bool pad = is_pad(dev);
    libevdev_free(dev);
    ::close(fd);
    if (pad) return path;
  }
  return {};
}

PeripheralJoystick::PeripheralJoystick(std::string device) : device_(std::move(device)) {}

PeripheralJoystick::~PeripheralJoystick() { stop(); }

void PeripheralJoystick::start() {
  std::lock_guard lock(mutex_);
  // A second jthread assigned over a running one would stop and join it, so a live reader is left
  // alone. After stop() the thread is no longer joinable and start() works again.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void PeripheralJoystick::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::array<double, 2> PeripheralJoystick::axis_left() const {
  std::lock_guard lock(mutex_);
  return left_;
}

std::array<double, 2> PeripheralJoystick::axis_right() const {
  std::lock_guard lock(mutex_);
  return right_;
}

bool PeripheralJoystick::button(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // find() rather than operator[] lets an unknown name read as not pressed without adding it to
  // the map.
  const auto it = buttons_.find(name);
  return it != buttons_.end() && it->second;
}

std::vector<std::string> PeripheralJoystick::take_pressed() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // The swap hands over the queue and empties it under one lock, so a press is neither lost nor
  // returned twice.
  out.swap(pressed_);
  return out;
}

double PeripheralJoystick::normalise_axis(int value, int minimum, int maximum, bool invert) {
  // Also covers the 0, 0 range that run() passes when there is no axis information, and avoids
  // dividing by zero.
  if (maximum <= minimum) return 0.0;
  // For a range of 0 to 255 both centre and half are 127.5, so 0 gives -1, 255 gives 1 and 128
  // gives about 0.004. Widening to double first keeps the sum from overflowing int.
  const double centre = 0.5 * (static_cast<double>(minimum) + maximum);
  const double half = 0.5 * (static_cast<double>(maximum) - minimum);
  const double v = std::clamp((value - centre) / half, -1.0, 1.0);
  return invert ? -v : v;
}

void PeripheralJoystick::apply_event(unsigned type, unsigned code, int value, int minimum,
                                     int maximum) {
  std::lock_guard lock(mutex_);
  if (type == EV_ABS) {
    switch (code) {
      case ABS_X:
        left_[0] = normalise_axis(value, minimum, maximum, false);
        break;
      case ABS_Y:
        left_[1] = normalise_axis(value, minimum, maximum, true);
        break;
      case ABS_RX:
        right_[0] = normalise_axis(value, minimum, maximum, false);
        break;
      case ABS_RY:
        right_[1] = normalise_axis(value, minimum, maximum, true);
        break;
      default:
        break;
    }
  } else if (type == EV_KEY) {
    const auto name = button_name(code);
    if (!name) return;
    // A button seen for the first time is inserted as not held, so its first press counts.
    bool& held = buttons_[std::string(*name)];
    // 1 press, 0 release, 2 auto-repeat of a held button (no new press).
    if (value == 1 && !held) pressed_.emplace_back(*name);
    if (value == 0 || value == 1) held = value == 1;
  }
}

void PeripheralJoystick::run(std::stop_token stop) {
  // Sleeps in 50 ms slices so that a stop request does not have to wait out the whole second.
  const auto wait = [&](std::chrono::milliseconds total) {
    for (auto t = std::chrono::milliseconds(0); t < total && !stop.stop_requested();
         t += std::chrono::milliseconds(50)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  while (!stop.stop_requested()) {
    // Looked up again on each attempt, so without a fixed path a pad that comes back under another
    // event number is still found.
    const std::string path = device_.empty() ? find_gamepad_device() : device_;
    int fd = -1;
    libevdev* dev = path.empty() ? nullptr : open_device(path, fd);
    if (!dev) {
      wait(std::chrono::milliseconds(1000));
      continue;
    }
    connected_ = true;
    Logger::instance().print_info("gamepad", path, "connected");
    while (!stop.stop_requested()) {
      pollfd pfd{fd, POLLIN, 0};
      // The 100 ms timeout lets the loop notice a stop request while the pad is idle.
      if (::poll(&pfd, 1, 100) < 0) break;
      if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
      input_event ev{};
      int rc = libevdev_next_event(dev, LIBEVDEV_READ_FLAG_NORMAL, &ev);
      while (rc == LIBEVDEV_READ_STATUS_SUCCESS || rc == LIBEVDEV_READ_STATUS_SYNC) {
        const input_absinfo* info =
            ev.type == EV_ABS ? libevdev_get_abs_info(dev, ev.code) : nullptr;
        apply_event(ev.type, ev.code, ev.value, info ? info->minimum : 0, info ? info->maximum : 0);
        // A SYNC status means events were dropped; reading on with the SYNC flag yields the
        // differences from the device's current state until -EAGAIN, so sticks and buttons catch
        // up.
        rc = libevdev_next_event(
            dev,
            rc == LIBEVDEV_READ_STATUS_SYNC ? LIBEVDEV_READ_FLAG_SYNC : LIBEVDEV_READ_FLAG_NORMAL,
            &ev);
      }
      if (rc != -EAGAIN) break;  // unplugged or failed
    }
    libevdev_free(dev);
    ::close(fd);
    connected_ = false;
    {
      // Without this a stick held over at the moment of loss would go on reading as deflected.
      // Presses already queued stay available to take_pressed().
      std::lock_guard lock(mutex_);
      left_ = {};
      right_ = {};
      buttons_.clear();
    }
    if (!stop.stop_requested()) Logger::instance().print_warning("gamepad", path, "lost");
  }
}

PeripheralJoystick& peripheral_joystick() {
  // The device path is read from the configuration on the first call only; the caller still has to
  // call start().
  static PeripheralJoystick joystick(
      gl_config().parameters().get<std::string>("peripheral_joystick.device", ""));
  return joystick;
}

}  // namespace velmora_core
