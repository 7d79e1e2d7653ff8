// The single-process program, as a process of its own, on a QV1 T1's simulated devices: it
// starts, calibrates from the stored encoder offsets, stands, and on Ctrl-C switches every
// servo off and exits with status 0. A configuration naming no robot ends it at start-up; one
// that cannot be read ends it before anything starts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devices/loopback_segment.hpp"
#include "velmora_core/config.hpp"
#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using velmora_qvx::robot::qv1::qv1_revision_t1;

// A child process whose standard output and error are collected line by line.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // SIGPIPE at its default, as a shell on a terminal starts a program, whatever the test runner
    // left ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) {
      throw std::runtime_error("spawn " + args[0]);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      pollfd ready{fd, POLLIN, 0};
      while (!stop_reading_.load()) {
        if (::poll(&ready, 1, 20) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // Stops reading the program's output and closes the pipe's only reader, as a `| tee log`
  // whose tee has ended: the program's next write finds no reader.
  void close_output() {
    stop_reading_.store(true);
    if (reader_.joinable()) reader_.join();
  }
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }
  bool wait_for_output(const std::string& text, std::chrono::seconds limit) const {
    return wait_until([&] { return output().find(text) != std::string::npos; }, limit);
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Whether a file whose path holds `part` is mapped into the running program.
  bool maps(const std::string& part) const {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    for (std::string line; std::getline(maps, line);) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The exit status, or -1 when it has not ended within `limit` (or ended by a signal).
  int wait_exit(std::chrono::seconds limit) {
    int status = 0;
    const bool ended = wait_until(
        [&] {
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exited_ = true;
          return true;
        },
        limit);
    if (!ended) return -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::atomic<bool> stop_reading_{false};
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string output_;
};

class MainProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-main-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (segment_.sim) segment_.sim->stop();
    velmora_core::gl_config().clear();
    std::filesystem::remove_all(dir_);
  }

  // The T1's devices on a free loopback subnet, a configuration that reaches them, and stored
  // offsets equal to the encoders' present angles (what set home writes).
  std::string start_qv1_t1() {
    velmora_core::gl_config().load_string("robot: {name: QV1, mechanism: T1}\n");
    segment_ =
        velmora_devices::start_loopback_segment(velmora_qvx::robot::qv1::qv1_simulated_devices(
            qv1_revision_t1(), velmora_core::gl_config().parameters()));
    nlohmann::json offsets = nlohmann::json::object();
    for (const auto& e : qv1_revision_t1().encoders) offsets[std::string(e.ip)] = 0.0;
    std::ofstream(dir_ / "sensor_offset.json") << offsets.dump();
    const auto config = dir_ / "qv1_t1.yaml";
    std::ofstream(config) << "robot: {name: QV1, mechanism: T1, control_period: 0.0025}\n"
                          << "device_link:\n"
                          << "  broadcast_ip: 192.168.137.255\n"
                          << "  address_map:\n"
                          << "    - {robot: 192.168.137.0/24, wire: " << segment_.wire_network
                          << "}\n"
                          << "sensor_usb_imu: {usb: [sim-imu0]}\n"
                          << "sensor_abs_encoder: {data_path: "
                          << (dir_ / "sensor_offset.json").string() << "}\n";
    return config.string();
  }

  int enabled_joints() {
    int n = 0;
    for (int i = 0; i < 32; ++i) n += segment_.sim->state("joint" + std::to_string(i)).enabled;
    return n;
  }

  std::filesystem::path dir_;
  velmora_devices::LoopbackSegment segment_;
};

TEST_F(MainProgram, CalibratesStandsAndOnCtrlCServosOffAndExitsZero) {
  Program program({VELMORA_QVX_MAIN, "--config", start_qv1_t1()});
  ASSERT_TRUE(program.wait_for_output("] You can start playing with the robot right now.", 30s))
      << program.output();
  const std::string started = program.output();
  EXPECT_NE(started.find("Process main start..."), std::string::npos);
  EXPECT_NE(started.find("RobotInterface().instance init RobotQV1T1"), std::string::npos);
  EXPECT_NE(started.find("Finish joint home position calibration !"), std::string::npos) << started;
  EXPECT_LT(started.find("RobotInterface().instance init RobotQV1T1"),
            started.find("schedule_control start..."));
  // The stand makes no network, so the network library is never loaded.
  EXPECT_FALSE(program.maps("/libtorch")) << "the network library is loaded";

  // The stand task switches every servo on and bends the knees towards the stand pose.
  EXPECT_TRUE(Program::wait_until([&] { return enabled_joints() == 32; }, 10s))
      << enabled_joints() << " joints on\n"
      << program.output();
  EXPECT_TRUE(Program::wait_until(
      [&] {
        return std::abs(segment_.sim->state("joint3").position) > 1.0 &&
               std::abs(segment_.sim->state("joint9").position) > 1.0;
      },
      15s))
      << segment_.sim->state("joint3").position;

  program.signal(SIGINT);
  EXPECT_EQ(program.wait_exit(10s), 0) << program.output();
  EXPECT_EQ(enabled_joints(), 0);
  const std::string out = program.output();
  const auto interrupt = out.find("main program KeyboardInterrupt...");
  ASSERT_NE(interrupt, std::string::npos) << out;
  EXPECT_LT(interrupt, out.find("main program stop..."));
}

// `velmora-qvx-main ... | tee log`, then Ctrl-C: tee ends at once, and the program's next line
// finds no reader. The stop goes on all the same: servos off, status 0.
TEST_F(MainProgram, AnOutputWhoseReaderHasGoneDoesNotEndItBeforeTheServosAreOff) {
  Program program({VELMORA_QVX_MAIN, "--config", start_qv1_t1()});
  ASSERT_TRUE(program.wait_for_output("] You can start playing with the robot right now.", 30s))
      << program.output();
  ASSERT_TRUE(Program::wait_until([&] { return enabled_joints() == 32; }, 10s))
      << enabled_joints() << " joints on\n"
      << program.output();
  program.close_output();
  program.signal(SIGINT);
  EXPECT_EQ(program.wait_exit(10s), 0);
  EXPECT_EQ(enabled_joints(), 0);
}

TEST_F(MainProgram, AConfigurationNamingNoRobotEndsStartUpWithStatus255) {
  const auto config = dir_ / "qv2_t2.yaml";
  std::ofstream(config) << "robot: {name: QV2, mechanism: T2}\n";
  Program program({VELMORA_QVX_MAIN, "--config", config.string()});
  EXPECT_EQ(program.wait_exit(30s), 255) << program.output();
  const std::string out = program.output();
  EXPECT_NE(out.find("robot.name \"QV2\" with robot.mechanism \"T2\""), std::string::npos) << out;
  EXPECT_EQ(out.find("] You can start playing"), std::string::npos);
}

// A configuration the program cannot read ends it with status 1, as every program, and the
// reason: before the banner, any device or the robot.
TEST_F(MainProgram, AConfigurationThatCannotBeReadEndsItWithStatus1) {
  struct Case {
    const char* file;
    const char* text;  // nullptr: no such file
    std::string reason;
  };
  for (const Case& c : {
           Case{"missing.yaml", nullptr, "No such file or directory"},
           Case{"misspelt.yaml", "robot: {name: QV1, mechanism: T1}\nrobbot: {}\n",
                "unknown section \"robbot\""},
           Case{"unclosed.yaml", "robot: [\n", "end of sequence flow not found"},
       }) {
    const auto config = dir_ / c.file;
    if (c.text) std::ofstream(config) << c.text;
    Program program({VELMORA_QVX_MAIN, "--config", config.string()});
    EXPECT_EQ(program.wait_exit(30s), 1) << c.file << "\n" << program.output();
    const std::string out = program.output();
    EXPECT_NE(out.find(config.string()), std::string::npos) << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    EXPECT_EQ(out.find("Process main start..."), std::string::npos) << out;
  }
}

}  // namespace
