/*
 * Moves or holds a robot's upper body in stepped loops, each of which looks for a stop request at
 * the start of a step, so an interrupt takes effect between steps. Tracking targets are pure
 * functions of the step number, worked out in degrees and converted to radians at the end. The two
 * server-side demonstrations enable the robot, send 20-entry vectors through DemoRobot and disable
 * it when done; the client version of that interface places the entries into a whole-robot vector.
 * The free-drag demonstration goes through FreeDrag instead.
 */
#include "velmora_qvx/demo/impedance_demos.hpp"

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "velmora_qvx/algorithm/qv1/impedance_controller/freedrag.hpp"
#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/demo/position_error_metrics.hpp"
#include "velmora_qvx/sdk/core/messages.hpp"
#include "velmora_qvx_client/control_group.hpp"
#include "velmora_qvx_client/robot_client.hpp"

namespace velmora_qvx::demo {

namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;
constexpr int kTrackingSteps = 4000;
// Together with the free-drag step's 5 ms this makes up kTrackingStepSeconds (0.007). Changed
// alone, it would leave the velocity targets out of step with how fast the position targets move.
constexpr double kTrackingPause = 0.002;
constexpr int kServerSteps = 6000;
constexpr int kHoldSteps = 10000;
// Added to the time the step's own work takes, so the real rate stays below 120 Hz.
constexpr double kHoldPause = 1.0 / 120.0;
constexpr const char* kClosing = "progress ending......";

// The slice starts at joint 12 and holds 20 entries, so at least 32 positions are needed. The size
// is checked here because Eigen's own bounds check is an assertion that release builds usually
// drop.
Eigen::VectorXd upper_body_of(const Eigen::VectorXd& all) {
  const auto range = velmora_qvx_client::ControlGroup::UPPER_EXTENDED.slice();
  const auto start = static_cast<Eigen::Index>(range.start);
  const auto size = static_cast<Eigen::Index>(range.size());
  if (all.size() < start + size) {
    throw std::runtime_error("the robot reported " + std::to_string(all.size()) +
                             " joint positions, fewer than the upper body needs");
  }
  return all.segment(start, size);
}

}  // namespace

//---- the robot client -------------------------------------------------------------------------

void RobotClientDemoRobot::set_enable(bool enable) { client_.set_enable(enable); }

Eigen::VectorXd RobotClientDemoRobot::joint_positions() { return client_.joint_positions(); }

void RobotClientDemoRobot::move_upper_body_gravity_compensation(const Eigen::VectorXd& position) {
  // The server's impedance mode takes a whole-robot vector and tracks its upper-body part; the
  // legs go along at their measured positions.
  Eigen::VectorXd all = client_.joint_positions();
  const auto range = velmora_qvx_client::ControlGroup::UPPER_EXTENDED.slice();
  const auto start = static_cast<Eigen::Index>(range.start);
  const auto size = static_cast<Eigen::Index>(range.size());
  // The targets must match the slice exactly, while the robot may report more joints than it
  // reaches: 20 targets, and 32 joints or more.
  if (position.size() != size || all.size() < start + size) {
    throw std::invalid_argument("an upper-body move needs " + std::to_string(size) +
                                " targets and a robot of at least " + std::to_string(start + size) +
                                " joints");
  }
  all.segment(start, size) = position;
  client_.control_impedance(
      sdk::GravityCompensationMsg{sdk::NdArray::from_vector(all), std::nullopt, std::nullopt});
}

void RobotClientDemoRobot::disable() { client_.set_enable(false); }

//---- context ----------------------------------------------------------------------------------

void DemoContext::pause(double seconds) const {
  // A caller that supplies sleep decides how time passes, so the loops can run without real
  // waiting.
  if (sleep) {
    sleep(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

void DemoContext::check_stop() const {
  if (stop_requested && stop_requested()) throw DemoInterrupted();
}

//---- targets ----------------------------------------------------------------------------------

TrackTargets impedance_track_targets(int k) {
  // The quarter-turn offset starts the motion at rest from zero: k = 0 gives s = 0 and c = 0, k =
  // 157 about s = 15 and c = 0.15, k = 314 about s = 30 and c = 0 again. A full cycle takes about
  // 628 steps.
  const double phi = 0.01 * k - std::numbers::pi / 2.0;
  const double s = 15.0 * std::sin(phi) + 15.0;  // degrees
  // The derivative of s by k: 15 times the 0.01 of the phase. The amplitude or phase step cannot
  // change without this factor.
  const double c = 0.15 * std::cos(phi);         // degrees per step
  TrackTargets t{Eigen::VectorXd::Zero(kUpperBodyJoints), Eigen::VectorXd::Zero(kUpperBodyJoints)};
  for (const int i : {6, 8, 9, 10}) {
    t.position[i] = -s;
    t.velocity[i] = -c;
  }
  t.position[7] = s;
  t.velocity[7] = c;
  t.position *= kDegToRad;
  // Degrees per step become radians per second: the peak of 0.15 degrees per step over 0.007 s is
  // about 0.374 rad/s.
  t.velocity *= kDegToRad / kTrackingStepSeconds;
  return t;
}

Eigen::VectorXd server_track_targets(int k) {
  // Runs from 0 at k = 0 through about 50 at k = 157 to about 100 degrees at k = 314, so the
  // signed targets never cross zero.
  const double s = 50.0 * std::sin(0.01 * k - std::numbers::pi / 2.0) + 50.0;
  Eigen::VectorXd target = Eigen::VectorXd::Zero(kUpperBodyJoints);
  for (const int i : {6, 8, 9, 10, 13, 14, 16}) target[i] = -s;
  for (const int i : {7, 15, 17}) target[i] = s;
  return target * kDegToRad;
}

// An empty vector gives "[]".
std::string vector_text(const Eigen::VectorXd& values) {
  std::string text = "[";
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += base::float_repr(values[i]);
  }
  return text + "]";
}

//---- demonstrations ---------------------------------------------------------------------------

void test_impedance_control(algorithm::qv1::FreeDrag& drag, const DemoContext& context) {
  // Put the preset coefficients back as read: the controller holds its own copies afterwards.
  auto [k, b] = drag.motion_controller().get_impedance_coeff();
  const Eigen::VectorXd stiffness = k;
  const Eigen::VectorXd damping = b;
  drag.motion_controller().set_impedance_coeff(stiffness, damping);

  for (int step = 0; step < kTrackingSteps; ++step) {
    context.check_stop();
    const TrackTargets t = impedance_track_targets(step);
    drag.run(t.position, t.velocity, std::nullopt, 0.005, true);
    context.pause(kTrackingPause);
  }
  *context.out << kClosing << std::endl;
  // Left only by an exception, such as the one check_stop() throws on a stop request, so this
  // function does not return normally.
  for (;;) {
    context.check_stop();
    drag.run();
  }
}

void test_server_impedance_control(DemoRobot& robot, const DemoContext& context) {
  robot.set_enable(true);
  std::vector<std::vector<double>> series(std::size(kServerTrackedEntries));
  // Room for every step is reserved up front, so recording an error does not reallocate in the
  // middle of the tracking.
  for (auto& s : series) s.reserve(kServerSteps);
  for (int k = 0; k < kServerSteps; ++k) {
    context.check_stop();
    const Eigen::VectorXd target = server_track_targets(k);
    *context.out << vector_text(target) << "\n";
    robot.move_upper_body_gravity_compensation(target);
    const Eigen::VectorXd measured = upper_body_of(robot.joint_positions());
    for (std::size_t i = 0; i < series.size(); ++i) {
      const int p = kServerTrackedEntries[i];
      // p indexes both upper-body vectors, so entry 6 compares target and measurement of joint 18.
      // The measurement is read right after the command is sent, so the error includes the joint's
      // lag behind the moving target.
      series[i].push_back(target[p] - measured[p]);
    }
    context.pause(kHoldPause);
  }
  *context.out << kClosing << "\n";
  for (auto& s : series) {
    // Each series is moved into its metrics and left without usable contents, so nothing may read
    // it after this loop.
    PositionErrorMetrics metrics{std::move(s)};
    metrics.calculate_metrics();
    metrics.display_metrics(*context.out);
    *context.out << "-------------------\n";
  }
  context.out->flush();
  // Comes after the statistics, so the robot stays enabled while they are computed and printed.
  robot.disable();
}

void test_zero_gravity(DemoRobot& robot, const DemoContext& context) {
  robot.set_enable(true);
  for (int k = 0; k < kHoldSteps; ++k) {
    context.check_stop();
    // Measured afresh in each step, so the held pose follows the arms when they are moved instead
    // of pulling them back to where they started.
    const Eigen::VectorXd hold = upper_body_of(robot.joint_positions());
    *context.out << vector_text(hold) << "\n";
    robot.move_upper_body_gravity_compensation(hold);
    context.pause(kHoldPause);
  }
  *context.out << kClosing << std::endl;
  robot.disable();
}

}  // namespace velmora_qvx::demo
