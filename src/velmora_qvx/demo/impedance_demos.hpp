// Demonstrations of the upper-body impedance and gravity-compensation control on a robot reached
// through a running robot server: impedance tracking with free drag, sinusoidal tracking by the
// server itself with per-joint error statistics, and a gravity-compensated hold of the pose just
// measured. Progress goes to the given stream; the loops are paced by plain pauses after each
// step.
#pragma once

#include <Eigen/Core>
#include <functional>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace velmora_qvx_client {
class RobotClient;
}

namespace velmora_qvx::algorithm::qv1 {
class FreeDrag;
}

namespace velmora_qvx::demo {

// Upper-body vector: 20 entries, entry i is robot joint 12 + i.
inline constexpr int kUpperBodyJoints = 20;

// What the demonstrations need of the robot client.
class DemoRobot {
 public:
  virtual ~DemoRobot() = default;
  virtual void set_enable(bool enable) = 0;
  // The latest measured positions of all 32 joints, radians.
  virtual Eigen::VectorXd joint_positions() = 0;
  // The 20 upper-body targets (radians), tracked by the server in its gravity-compensation mode.
  virtual void move_upper_body_gravity_compensation(const Eigen::VectorXd& position) = 0;
  virtual void disable() = 0;
};

// The robot client as a DemoRobot: the gravity-compensated move is one step of the server's
// upper-body impedance mode.
class RobotClientDemoRobot final : public DemoRobot {
 public:
  explicit RobotClientDemoRobot(velmora_qvx_client::RobotClient& client) : client_(client) {}
  void set_enable(bool enable) override;
  Eigen::VectorXd joint_positions() override;
  void move_upper_body_gravity_compensation(const Eigen::VectorXd& position) override;
  void disable() override;

 private:
  velmora_qvx_client::RobotClient& client_;
};

// Thrown out of a demonstration loop when a stop was requested (Ctrl-C): the loop ends where it
// is, without its closing message and without disabling the robot.
class DemoInterrupted : public std::runtime_error {
 public:
  DemoInterrupted() : std::runtime_error("interrupted") {}
};

// Where a demonstration writes, how it pauses and how it learns of a stop request.
struct DemoContext {
  std::ostream* out = &std::cout;
  std::function<void(double seconds)> sleep;  // empty: a real pause
  std::function<bool()> stop_requested;       // empty: never

  void pause(double seconds) const;
  void check_stop() const;
};

// One tracking step of the free-drag demonstration: targets of the first five left-arm joints
// (entries 6 to 10), the rest 0.
struct TrackTargets {
  Eigen::VectorXd position;  // rad
  Eigen::VectorXd velocity;  // rad/s
};

// A tracking step lasts the free-drag step's fixed 5 ms plus the demonstration's 2 ms pause;
// the target rate, computed per step, is sent per second over this period, the unit the
// impedance law compares with the measured joint rates.
inline constexpr double kTrackingStepSeconds = 0.007;

// s = 15 sin(0.01 k - pi/2) + 15 degrees: -s on entries 6, 8, 9, 10, +s on entry 7.
TrackTargets impedance_track_targets(int k);
// s = 50 sin(0.01 k - pi/2) + 50 degrees: -s on entries 6, 8, 9, 10, 13, 14, 16, +s on 7, 15, 17.
Eigen::VectorXd server_track_targets(int k);

// The tracked entries of the server-side tracking, in the order of the printed error blocks
// (left-arm joints 18 to 22, then right-arm joints 25 to 29).
inline constexpr int kServerTrackedEntries[10] = {6, 7, 8, 9, 10, 13, 14, 15, 16, 17};

// A vector as the demonstrations print it: "[a, b, ...]", each value in its shortest text.
std::string vector_text(const Eigen::VectorXd& values);

// 4000 impedance-tracking steps with free drag, "progress ending......", then gravity
// compensation alone until a stop is requested (DemoInterrupted).
void test_impedance_control(algorithm::qv1::FreeDrag& drag, const DemoContext& context = {});
// 6000 steps of server-side tracking at a nominal 120 Hz, "progress ending......", ten blocks of
// error statistics each closed by 19 hyphens, then the robot is disabled.
void test_server_impedance_control(DemoRobot& robot, const DemoContext& context = {});
// 10000 gravity-compensated holds of the measured upper-body pose at a nominal 120 Hz, each
// printed, "progress ending......", then the robot is disabled.
void test_zero_gravity(DemoRobot& robot, const DemoContext& context = {});

}  // namespace velmora_qvx::demo
