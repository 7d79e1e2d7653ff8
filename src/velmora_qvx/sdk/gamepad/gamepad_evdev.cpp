/*
 * Produces batches of named input events, either live from a device or from a recording held in
 * memory. Both sources pass their raw type, code and value through name_input_event(), so the
 * reader's event table matches them alike. The live source opens its device on the first
 * get_gamepad() call, waits with poll() and then drains libevdev until nothing is queued. Failures
 * to open or read leave as GamepadError, while a quiet pad is an empty batch.
 */
#include "velmora_qvx/sdk/gamepad/gamepad_evdev.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "velmora_core/peripheral_joystick.hpp"

namespace velmora_qvx::sdk {

InputEvent name_input_event(unsigned type, unsigned code, int value) {
  InputEvent event;
  switch (type) {
    case EV_ABS:
      event.ev_type = "Absolute";
      break;
    case EV_KEY:
      event.ev_type = "Key";
      break;
    case EV_SYN:
      event.ev_type = "Sync";
      break;
    case EV_MSC:
      event.ev_type = "Misc";
      break;
    default: {
      // libevdev returns null for a type it does not know; the number then stands in for the name,
      // so type 0x20 becomes "EV_0x20". Codes without a name fall back to bare hex in the same
      // way.
      const char* name = libevdev_event_type_get_name(type);
      event.ev_type = name ? name : fmt::format("EV_{:#x}", type);
    }
  }
  const char* code_name = libevdev_event_code_get_name(type, code);
  event.code = code_name ? code_name : fmt::format("{:#x}", code);
  event.state = value;
  return event;
}

//---- event device -------------------------------------------------------------------------

EvdevGamepadSource::EvdevGamepadSource(std::string device, std::filesystem::path search_directory)
    : device_(std::move(device)), search_directory_(std::move(search_directory)) {}

EvdevGamepadSource::~EvdevGamepadSource() { close(); }

void EvdevGamepadSource::open() {
  if (device_.empty()) {
    // The path found is kept in device_, so a later attempt to open goes to the same device
    // without searching again.
    device_ = velmora_core::find_gamepad_device(search_directory_);
    if (device_.empty()) {
      throw GamepadError(fmt::format("No gamepad found under {}", search_directory_.string()));
    }
  }
  // O_NONBLOCK makes a drained device answer -EAGAIN, which is what ends the loop in
  // get_gamepad(); a blocking descriptor would hold the reader there past its stop checks.
  fd_ = ::open(device_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    throw GamepadError(fmt::format("Cannot open gamepad {}: {}", device_, std::strerror(errno)));
  }
  const int rc = libevdev_new_from_fd(fd_, &dev_);
  if (rc < 0) {
    // Gives the descriptor back, as the next get_gamepad() would call open() again and overwrite
    // fd_. The message uses rc, not errno, because libevdev returns the negated error code.
    close();
    throw GamepadError(
        fmt::format("{} is not an input event device: {}", device_, std::strerror(-rc)));
  }
}

// libevdev_free() leaves the descriptor open, so it is closed separately. Resetting both members
// makes a second call harmless, as when the destructor runs after a failed open().
void EvdevGamepadSource::close() {
  if (dev_) libevdev_free(dev_);
  dev_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<InputEvent> EvdevGamepadSource::get_gamepad(std::chrono::milliseconds timeout) {
  if (!dev_) open();
  std::vector<InputEvent> batch;
  pollfd pfd{fd_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    // A signal cut the wait short. The empty batch sends the reader back to its stop check, and it
    // then calls again.
    if (errno == EINTR) return batch;
    throw GamepadError(fmt::format("Cannot read gamepad {}: {}", device_, std::strerror(errno)));
  }
  if (ready == 0) return batch;
  // Tested before any reading, so a hang-up is reported even if events are still queued.
  if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
    throw GamepadError(fmt::format("Gamepad {} was disconnected", device_));
  }
  input_event ev{};
  unsigned flags = LIBEVDEV_READ_FLAG_NORMAL;
  while (true) {
    const int rc = libevdev_next_event(dev_, flags, &ev);
    if (rc == LIBEVDEV_READ_STATUS_SUCCESS || rc == LIBEVDEV_READ_STATUS_SYNC) {
      // After the kernel dropped events, libevdev replays the device's whole current state as
      // sync events; they bring the controls up to date like ordinary ones.
      flags = rc == LIBEVDEV_READ_STATUS_SYNC ? LIBEVDEV_READ_FLAG_SYNC : LIBEVDEV_READ_FLAG_NORMAL;
      batch.push_back(name_input_event(ev.type, ev.code, ev.value));
      continue;
    }
    if (rc == -EAGAIN) {
      // In sync mode -EAGAIN just means the replay is complete, so reading goes on with the events
      // queued since. In normal mode it means the queue is empty and the batch is done.
      if (flags == LIBEVDEV_READ_FLAG_SYNC) {
        flags = LIBEVDEV_READ_FLAG_NORMAL;
        continue;
      }
      return batch;
    }
    if (rc == -ENODEV) throw GamepadError(fmt::format("Gamepad {} was disconnected", device_));
    throw GamepadError(fmt::format("Cannot read gamepad {}: {}", device_, std::strerror(-rc)));
  }
}

//---- recording ----------------------------------------------------------------------------

RecordedGamepadSource::RecordedGamepadSource(const std::filesystem::path& recording) {
  std::ifstream in(recording, std::ios::binary);
  if (!in) {
    throw GamepadError(fmt::format("Cannot read gamepad recording {}: {}", recording.string(),
                                   std::strerror(errno)));
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // With the 24-byte records of 64-bit Linux, 48 bytes give two events and 50 are refused. An
  // empty file passes and counts as finished from the start.
  if (bytes.size() % sizeof(input_event) != 0) {
    throw GamepadError(fmt::format("{} is not a recording of input events ({} bytes)",
                                   recording.string(), bytes.size()));
  }
  for (std::size_t at = 0; at < bytes.size(); at += sizeof(input_event)) {
    input_event ev{};
    // Copied out because the byte buffer holds no input_event objects to point at. The time stamp
    // is dropped, so a replay does not keep the recorded pace.
    std::memcpy(&ev, bytes.data() + at, sizeof ev);
    events_.push_back({ev.type, ev.code, ev.value});
  }
}

std::vector<InputEvent> RecordedGamepadSource::get_gamepad(std::chrono::milliseconds timeout) {
  std::vector<InputEvent> batch;
  if (finished()) {
    // Waits out the timeout as a quiet device would; returning at once would make the reader spin.
    std::this_thread::sleep_for(timeout);
    return batch;
  }
  // Events after the last SYN_REPORT form a final, shorter batch. For ABS_X, SYN_REPORT, ABS_Y the
  // calls return two events, then one, then none.
  while (next_ < events_.size()) {
    const Raw& raw = events_[next_++];
    batch.push_back(name_input_event(raw.type, raw.code, raw.value));
    if (raw.type == EV_SYN && raw.code == SYN_REPORT) break;
  }
  return batch;
}

}  // namespace velmora_qvx::sdk
