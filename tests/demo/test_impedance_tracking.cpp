// The free-drag tracking demonstration on virtual time against a recording client: 4000
// tracking steps with the preset coefficients unchanged, the closing line once, then
// gravity-only steps until the stop, and the robot put back when the tool goes.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "sdk/kinematics/kinematics_fixtures.hpp"
#include "velmora_qvx/algorithm/qv1/impedance_controller/freedrag.hpp"
#include "velmora_qvx/demo/impedance_demos.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace {

using velmora_qvx::algorithm::qv1::ControlSettings;
using velmora_qvx::algorithm::qv1::FreeDrag;
using velmora_qvx::algorithm::qv1::FreeDragClient;
using velmora_qvx::algorithm::qv1::GainMap;
using velmora_qvx::algorithm::qv1::JointSelection;
using velmora_qvx::sdk::ControlMode;

struct Counts {
  int currents = 0;
  int moves = 0;
  int moves_after_closing = 0;
  bool closed = false;
};

class CountingClient : public FreeDragClient {
 public:
  explicit CountingClient(Counts& counts) : counts_(counts) {
    settings_.control_mode.assign(32, ControlMode::PD);
    for (const auto name : velmora_qvx::algorithm::qv1::kGainNames)
      settings_.gains.emplace_back(std::string(name), std::vector<double>(32, 7.0));
  }
  void set_enable(bool) override {}
  void set_control_modes(const std::vector<ControlMode>&) override {}
  void set_gains(const GainMap&) override {}
  void control_joints(const std::string& type, const Eigen::VectorXd&) override {
    if (type == "current") ++counts_.currents;
  }
  void move_joints(const JointSelection&, const Eigen::VectorXd&, double, bool) override {
    ++counts_.moves;
    if (counts_.closed) ++counts_.moves_after_closing;
  }
  Eigen::VectorXd joint_positions() override { return Eigen::VectorXd::Zero(32); }
  Eigen::VectorXd joint_velocity() override { return Eigen::VectorXd::Zero(32); }
  Eigen::VectorXd joint_current() override { return Eigen::VectorXd::Zero(32); }
  ControlSettings control_settings() override { return settings_; }

 private:
  Counts& counts_;
  ControlSettings settings_;
};

TEST(ImpedanceControlDemo, TracksFourThousandStepsThenFreeDragsUntilStopped) {
  Counts counts;
  auto clock = std::make_shared<velmora_qvx::sdk::ManualClock>();
  FreeDrag drag(velmora_qvx::sdk::testing::qv1_config(), std::make_unique<CountingClient>(counts),
                clock);
  const auto [k_before, b_before] = drag.motion_controller().get_impedance_coeff();
  const Eigen::VectorXd k0 = k_before;
  const Eigen::VectorXd b0 = b_before;

  std::ostringstream out;
  velmora_qvx::demo::DemoContext context;
  context.out = &out;
  context.sleep = [&](double s) {
    clock->advance(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s)));
  };
  int polls = 0;
  context.stop_requested = [&] {
    counts.closed = !out.str().empty();
    return ++polls > 4000 + 25;
  };
  EXPECT_THROW(velmora_qvx::demo::test_impedance_control(drag, context),
               velmora_qvx::demo::DemoInterrupted);

  EXPECT_EQ(out.str(), "progress ending......\n");
  // Tracking also holds the head and the last arm joints by position; free drag does not.
  EXPECT_EQ(counts.moves, 4000);
  EXPECT_EQ(counts.moves_after_closing, 0);
  EXPECT_EQ(counts.currents, 4000 + 25);
  const auto [k_after, b_after] = drag.motion_controller().get_impedance_coeff();
  EXPECT_EQ(k_after, k0);
  EXPECT_EQ(b_after, b0);
  // Each tracking step lasts the free-drag step's 5 ms plus the 2 ms pause.
  EXPECT_GE(clock->now(), std::chrono::milliseconds(4000 * 7));
}

}  // namespace
