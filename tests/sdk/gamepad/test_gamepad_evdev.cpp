// The gamepad reader on its real event sources: event names of the kernel's codes, a recording
// of a pad's event device replayed report by report, no gamepad at all, and (where the machine
// lets a test make input devices through /dev/uinput) a virtual pad read through libevdev.
#include "velmora_qvx/sdk/gamepad/gamepad_evdev.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace velmora_qvx::sdk {
namespace {

GamepadValue value_of(const GamepadSnapshot& snapshot, const std::string& key) {
  for (const auto& [k, v] : snapshot) {
    if (k == key) return v;
  }
  ADD_FAILURE() << "no entry " << key;
  return false;
}

class TempDir {
 public:
  TempDir() {
    // A parameterised test's name holds a '/': flatten it so that removing the folder removes
    // everything the test made.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    path_ = std::filesystem::temp_directory_path() /
            ("gamepad-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(NameInputEvent, KernelCodesTakeTheirInputNames) {
  struct Case {
    unsigned type, code;
    const char* ev_type;
    const char* name;
  };
  for (const Case& c :
       {Case{EV_ABS, ABS_X, "Absolute", "ABS_X"}, Case{EV_ABS, ABS_HAT0Y, "Absolute", "ABS_HAT0Y"},
        Case{EV_ABS, ABS_RZ, "Absolute", "ABS_RZ"}, Case{EV_KEY, BTN_SOUTH, "Key", "BTN_SOUTH"},
        // The kernel's BTN_X and BTN_Y are the same codes as north and west.
        Case{EV_KEY, BTN_X, "Key", "BTN_NORTH"}, Case{EV_KEY, BTN_Y, "Key", "BTN_WEST"},
        Case{EV_KEY, BTN_THUMBR, "Key", "BTN_THUMBR"},
        Case{EV_SYN, SYN_REPORT, "Sync", "SYN_REPORT"},
        Case{EV_MSC, MSC_SCAN, "Misc", "MSC_SCAN"}}) {
    const InputEvent event = name_input_event(c.type, c.code, -7);
    EXPECT_EQ(event.ev_type, c.ev_type) << c.name;
    EXPECT_EQ(event.code, c.name);
    EXPECT_EQ(event.state, -7);
  }
}

//---- recorded events ----------------------------------------------------------------------

void record(std::ofstream& out, unsigned type, unsigned code, int value) {
  input_event ev{};
  ev.type = static_cast<__u16>(type);
  ev.code = static_cast<__u16>(code);
  ev.value = value;
  out.write(reinterpret_cast<const char*>(&ev), sizeof ev);
}
void report(std::ofstream& out) { record(out, EV_SYN, SYN_REPORT, 0); }

// A short session of a 16-bit pad as its event device delivers it: press and hold A (with the
// kernel's auto-repeat), push the left stick, tap the pad left, squeeze the left trigger,
// release A.
std::filesystem::path write_session(const std::filesystem::path& dir) {
  const auto path = dir / "pad-session.bin";
  std::ofstream out(path, std::ios::binary);
  record(out, EV_MSC, MSC_SCAN, 90001);
  record(out, EV_KEY, BTN_SOUTH, 1);
  report(out);
  record(out, EV_ABS, ABS_X, -32768);
  record(out, EV_ABS, ABS_Y, 16384);
  report(out);
  record(out, EV_KEY, BTN_SOUTH, 2);
  report(out);
  record(out, EV_ABS, ABS_HAT0X, -1);
  report(out);
  record(out, EV_ABS, ABS_HAT0X, 0);
  record(out, EV_ABS, ABS_Z, 180);
  report(out);
  record(out, EV_KEY, BTN_SOUTH, 0);
  record(out, EV_KEY, BTN_TR, 1);
  report(out);
  return path;
}

TEST(RecordedGamepadSource, HandsOutOneReportPerRead) {
  TempDir dir;
  RecordedGamepadSource source(write_session(dir.path()));
  const auto first = source.get_gamepad(std::chrono::milliseconds(1));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[1].code, "BTN_SOUTH");
  EXPECT_EQ(first[2].ev_type, "Sync");
  EXPECT_EQ(source.get_gamepad(std::chrono::milliseconds(1)).size(), 3u);
  for (int i = 0; i < 4; ++i) source.get_gamepad(std::chrono::milliseconds(1));
  EXPECT_TRUE(source.finished());
  EXPECT_TRUE(source.get_gamepad(std::chrono::milliseconds(1)).empty());
}

TEST(RecordedGamepadSource, ReplayedSessionFillsTheSnapshot) {
  TempDir dir;
  auto source = std::make_unique<RecordedGamepadSource>(write_session(dir.path()));
  RecordedGamepadSource* replay = source.get();
  GamePad pad(std::move(source));
  pad.start();
  // The replay ends quiet; the reader keeps waiting for more until stopped.
  while (!replay->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pad.stop();
  pad.join();
  ASSERT_FALSE(pad.error()) << *pad.error();
  const auto snapshot = pad.read();
  EXPECT_DOUBLE_EQ(std::get<double>(value_of(snapshot, "left_stick_x")), -1.0);
  EXPECT_NEAR(std::get<double>(value_of(snapshot, "left_stick_y")), 0.5, 1e-4);
  EXPECT_EQ(value_of(snapshot, "button_south"), GamepadValue{false});
  EXPECT_EQ(value_of(snapshot, "button_r1"), GamepadValue{true});
  EXPECT_EQ(value_of(snapshot, "pad_button_left"), GamepadValue{false});
  EXPECT_EQ(value_of(snapshot, "trigger_z"), GamepadValue{180.0});
}

TEST(RecordedGamepadSource, RefusesWhatIsNoRecording) {
  TempDir dir;
  const auto path = dir.path() / "torn.bin";
  std::ofstream(path, std::ios::binary) << "not events";
  EXPECT_THROW(RecordedGamepadSource{path}, GamepadError);
  EXPECT_THROW(RecordedGamepadSource{dir.path() / "missing.bin"}, GamepadError);
}

//---- event devices ------------------------------------------------------------------------

struct MissingPadCase {
  const char* name;
  // The source to read, made in the test's folder.
  std::function<std::unique_ptr<EvdevGamepadSource>(const std::filesystem::path&)> source;
  std::function<std::string(const std::filesystem::path&)> message;
};

class MissingPadTest : public ::testing::TestWithParam<MissingPadCase> {};

TEST_P(MissingPadTest, ReaderEndsWithAClearMessageAndKeepsAnswering) {
  velmora_test::LogCapture log("ERROR");
  TempDir dir;
  GamePad pad(GetParam().source(dir.path()));
  const auto before = pad.read();
  pad.start();
  pad.join();
  ASSERT_TRUE(pad.error());
  EXPECT_EQ(*pad.error(), GetParam().message(dir.path()));
  EXPECT_EQ(pad.read(), before);
  EXPECT_EQ(log.count("Gamepad reader stopped: "), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, MissingPadTest,
    ::testing::Values(
        MissingPadCase{"no_pad_in_folder",
                       [](const auto& dir) {
                         std::ofstream(dir / "event0") << "";  // a name that is no device
                         return std::make_unique<EvdevGamepadSource>("", dir);
                       },
                       [](const auto& dir) { return "No gamepad found under " + dir.string(); }},
        MissingPadCase{"device_missing",
                       [](const auto& dir) {
                         return std::make_unique<EvdevGamepadSource>((dir / "event9").string());
                       },
                       [](const auto& dir) {
                         return "Cannot open gamepad " + (dir / "event9").string() +
                                ": No such file or directory";
                       }},
        MissingPadCase{"file_is_no_device",
                       [](const auto& dir) {
                         std::ofstream(dir / "event3") << "x";
                         return std::make_unique<EvdevGamepadSource>((dir / "event3").string());
                       },
                       [](const auto& dir) {
                         return (dir / "event3").string() +
                                " is not an input event device: Inappropriate ioctl for device";
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// A virtual pad made through /dev/uinput: 16-bit sticks, 8-bit triggers, a hat and the face,
// shoulder, menu and stick buttons.
class VirtualPad {
 public:
  VirtualPad() {
    uinput_fd_ = ::open("/dev/uinput", O_RDWR | O_CLOEXEC);
    if (uinput_fd_ < 0) return;
    libevdev* dev = libevdev_new();
    libevdev_set_name(dev, "velmora test pad");
    libevdev_enable_event_type(dev, EV_KEY);
    for (unsigned code : {BTN_SOUTH, BTN_EAST, BTN_NORTH, BTN_WEST, BTN_TL, BTN_TR, BTN_TL2,
                          BTN_TR2, BTN_SELECT, BTN_START, BTN_MODE, BTN_THUMBL, BTN_THUMBR}) {
      libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
    }
    libevdev_enable_event_type(dev, EV_ABS);
    input_absinfo stick{0, -32768, 32767, 16, 128, 0};
    input_absinfo trigger{0, 0, 255, 0, 0, 0};
    input_absinfo hat{0, -1, 1, 0, 0, 0};
    for (unsigned code : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) {
      libevdev_enable_event_code(dev, EV_ABS, code, &stick);
    }
    for (unsigned code : {ABS_Z, ABS_RZ}) libevdev_enable_event_code(dev, EV_ABS, code, &trigger);
    for (unsigned code : {ABS_HAT0X, ABS_HAT0Y}) {
      libevdev_enable_event_code(dev, EV_ABS, code, &hat);
    }
    if (libevdev_uinput_create_from_device(dev, uinput_fd_, &uinput_) != 0) uinput_ = nullptr;
    libevdev_free(dev);
  }
  ~VirtualPad() {
    if (uinput_) libevdev_uinput_destroy(uinput_);
    if (uinput_fd_ >= 0) ::close(uinput_fd_);
  }
  bool made() const { return uinput_ != nullptr; }
  std::string devnode() const { return libevdev_uinput_get_devnode(uinput_); }
  void send(unsigned type, unsigned code, int value) {
    libevdev_uinput_write_event(uinput_, type, code, value);
  }
  void report() { send(EV_SYN, SYN_REPORT, 0); }

 private:
  int uinput_fd_ = -1;
  libevdev_uinput* uinput_ = nullptr;
};

TEST(EvdevGamepadSource, ReadsAVirtualPadAndStopsPromptly) {
  VirtualPad virtual_pad;
  if (!virtual_pad.made()) GTEST_SKIP() << "this machine offers no /dev/uinput to make a pad";
  for (int i = 0; i < 200 && !std::filesystem::exists(virtual_pad.devnode()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  GamePad pad(std::make_unique<EvdevGamepadSource>(virtual_pad.devnode()));
  pad.start();
  // Events sent before the reader has the device open are lost, and the kernel drops repeats
  // of a value, so each round moves every control away and back until the reader has them.
  const auto pressed = [&] { return value_of(pad.read(), "button_north") == GamepadValue{true}; };
  for (int i = 0; i < 500 && !pressed(); ++i) {
    virtual_pad.send(EV_ABS, ABS_RX, 0);
    virtual_pad.send(EV_ABS, ABS_HAT0Y, 0);
    virtual_pad.send(EV_KEY, BTN_NORTH, 0);
    virtual_pad.report();
    virtual_pad.send(EV_ABS, ABS_RX, 32767);
    virtual_pad.send(EV_ABS, ABS_HAT0Y, -1);
    virtual_pad.send(EV_KEY, BTN_NORTH, 1);
    virtual_pad.report();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(pressed()) << pad.error().value_or("no events arrived");
  const auto snapshot = pad.read();
  EXPECT_DOUBLE_EQ(std::get<double>(value_of(snapshot, "right_stick_x")), 1.0);
  EXPECT_EQ(value_of(snapshot, "pad_button_top"), GamepadValue{true});
  // The pad stays quiet: the stop is honoured without another event.
  pad.stop();
  pad.join();
  EXPECT_FALSE(pad.error());
}

}  // namespace
}  // namespace velmora_qvx::sdk
