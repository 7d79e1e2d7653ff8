// Every 29-joint class on its own simulated devices (made from the class's tables), built by the
// robot selection and run by the control system at its period: the home calibration, then the
// stand task (QV2: every servo on, all 29 joints at the stand pose) or idling (QVMini1, QVTiny1:
// no task, no servo on, the state published all the same).
#include <functional>
#include <numbers>
#include <ostream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "devices/simulated_device.hpp"
#include "sdk/kinematics/kinematics_fixtures.hpp"
#include "support/robot_on_simulator.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/control_targets.hpp"
#include "velmora_qvx/algorithm/qv2/qv2_joint_tables.hpp"
#include "velmora_qvx/robot/humanoid29/humanoid29_simulated_devices.hpp"
#include "velmora_qvx/robot/qv2/qv2.hpp"
#include "velmora_qvx/robot/qv2/zd_robot_qv2.hpp"
#include "velmora_qvx/robot/qvmini1/qvmini1.hpp"
#include "velmora_qvx/robot/qvtiny1/qvtiny1.hpp"
#include "velmora_qvx/sdk/kinematics/robot_wrapper.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv2.hpp"

namespace velmora_qvx::robot::humanoid29 {
namespace {

using namespace velmora_core;
using qv2::create_qv2_robot;
using qv2::RobotQV2;
using qv2::RobotQV2T2;

struct OnSimulatorCase {
  const char* name;
  // The shipped configuration (config/), or else robot.name and robot.mechanism of one made here.
  const char* config_file;
  const char* robot;
  const char* mechanism;
  std::function<std::shared_ptr<Humanoid29Robot>()> make;
  const Humanoid29Variant& (*variant)();
  bool stands;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const OnSimulatorCase& c, std::ostream* os) { *os << c.name; }

template <class Robot>
std::function<std::shared_ptr<Humanoid29Robot>()> maker() {
  return [] { return RobotTORVI::create<Robot>(); };
}

const OnSimulatorCase kCases[] = {
    {"QV2T1", "qv2_t1.yaml", "QV2", "T1", [] { return create_qv2_robot("T1"); }, variant_qv2_t1,
     true},
    {"QV2T2", "qv2_t2.yaml", "QV2", "T2", maker<RobotQV2T2>(), variant_qv2_t2, true},
    {"QV2Base", nullptr, "QV2", "", maker<RobotQV2>(), variant_qv2, true},
    {"QVMini1T1", "qvmini1_t1.yaml", "QVMini1", "T1",
     [] { return qvmini1::create_qvmini1_robot("T1"); }, variant_qvmini1_t1, false},
    {"QVMini1Base", nullptr, "QVMini1", "", maker<qvmini1::RobotQVMini1>(), variant_qvmini1, false},
    {"QVTiny1T1", "qvtiny1_t1.yaml", "QVTiny1", "T1",
     [] { return qvtiny1::create_qvtiny1_robot("T1"); }, variant_qvtiny1_t1, false},
    {"QVTiny1Base", nullptr, "QVTiny1", "", maker<qvtiny1::RobotQVTiny1>(), variant_qvtiny1, false},
};

class Humanoid29OnSimulator
    : public velmora_test::RobotOnSimulator<Humanoid29Robot,
                                            ::testing::TestWithParam<OnSimulatorCase>> {
 protected:
  void SetUp() override {
    const auto& c = GetParam();
    if (c.config_file) {
      gl_config().load_file(std::string(VELMORA_CONFIG_DIR) + "/" + c.config_file);
    } else {
      // The base models take their actuators from the configuration: the same robot addresses.
      std::string ips;
      for (const auto& row : actuator29_table()) {
        ips += (ips.empty() ? "" : ", ") + std::string(row.ip);
      }
      gl_config().load_string(std::string("robot: {name: ") + c.robot + ", mechanism: '" +
                              c.mechanism + "', control_period: 0.0025}\n" +
                              "sensor_usb_imu: {usb: [sim-h29-" + c.name + "]}\n" +
                              "actuator: {ip: [" + ips + "], type: null}\n");
    }
    EXPECT_EQ(gl_config().parameters().get("robot.name", ""), c.robot);
    start(humanoid29_simulated_devices(c.variant(), gl_config().parameters()), c.make);
  }

  int enabled_count() {
    int n = 0;
    for (int i = 0; i < kNumberOfJoints; ++i) {
      if (device(i).enabled) ++n;
    }
    return n;
  }
};

TEST_P(Humanoid29OnSimulator, CalibratesAndStandsOrIdles) {
  const auto& c = GetParam();
  EXPECT_EQ(robot_->variant().class_name, c.variant().class_name);
  EXPECT_EQ(robot_->flag_calibration, c.variant().revision ? FlagState::SET : FlagState::CLEAR);
  for (const auto& j : robot_->joints) EXPECT_DOUBLE_EQ(j->home_position, 0.0);

  // Start the devices away from the stand pose, so that standing is a real move.
  for (int i = 0; i < kNumberOfJoints; ++i) {
    segment_.sim->set_position("joint" + std::to_string(i), i % 2 ? 6.0 : -6.0);  // degrees
  }
  run(1000);  // 2.5 s: the stand controller's move takes 2 s
  const auto state = robot_->control_loop_get_state();
  ASSERT_EQ(state.at("joint_position").size(), 29u);
  EXPECT_EQ(state.at("imu_quat").size(), 4u);
  EXPECT_EQ(state.at("joint_current").size(), 29u);
  if (c.variant().revision) {
    EXPECT_EQ(state.at("base_estimate_xyz"), (std::vector<double>{0.0, 0.0, 0.998}));
  }

  if (c.stands) {
    EXPECT_EQ(robot_->task_state, task::menu::TaskMenuQV2::TASK_STAND_CONTROL);
    EXPECT_EQ(enabled_count(), kNumberOfJoints);
    for (int i = 0; i < kNumberOfJoints; ++i) {
      EXPECT_NEAR(state.at("joint_position")[i],
                  algorithm::qv2::kQV2WholeBodyStandPose[i] * 180.0 / std::numbers::pi, 0.5)
          << c.name << " joint " << i;
    }
  } else {
    // No stand task on these robots: nothing is commanded and no servo comes on; the joints
    // read where the devices are.
    EXPECT_EQ(robot_->task_state, TaskMenuRobotBase::TASK_NONE);
    EXPECT_EQ(enabled_count(), 0);
    const double first = state.at("joint_position")[0];
    EXPECT_NEAR(std::abs(first), 6.0, 1e-4);
  }
}

INSTANTIATE_TEST_SUITE_P(Classes, Humanoid29OnSimulator, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each simulated joint under its own PD gains, closed over the link as the robot's PD mode does
// (the law on the device's reading, its torque held until the next tick), on a loop four times
// slower than the robot's with every reading a tick late, as a loaded or sanitized build runs:
// a 2 degree step settles and stays, on every joint.
TEST(Humanoid29SimulatedJoints, PdModeSettlesOnASlowLoopWithLateReadings) {
  namespace vw = velmora_qvx::sdk::velmora_works;
  using vw::ZDFastIdentifier;
  const auto fast = [](ZDFastIdentifier id, std::vector<vw::FastValue> values = {}) {
    return vw::ZDFastProtocol(id, std::move(values)).encode();
  };
  constexpr vw::VelmoraUDPPort kFast = vw::VelmoraActuatorUDPPort::FAST;
  // Four times the robots' 2.5 ms period.
  constexpr double kSlowPeriod = 0.01, kStep = 2.0;
  const auto profiles =
      humanoid29_simulated_devices(variant_qv2_t1(), gl_config().parameters()).profiles;
  ASSERT_EQ(profiles.size(), static_cast<std::size_t>(kNumberOfJoints));
  for (int i = 0; i < kNumberOfJoints; ++i) {
    const Joint29Row& row = joint29_table()[i];
    JointTransmission transmission;
    transmission.direction = row.t1_direction;
    ControlTargets joint;
    joint.target_control_mode = JointControlMode::PD;
    joint.target_pd_control_kp = row.pd_kp;
    joint.target_pd_control_kd = row.pd_kd;
    joint.target_position = kStep;
    ControlTargets actuator;
    joint_to_actuator(joint, transmission, actuator);

    velmora_devices::SimulatedDevice device(profiles[i], 0.0);
    device.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
    device.handle(kFast, fast(ZDFastIdentifier::MODE_TORQUE), 0.0);
    velmora_devices::DeviceState late = device.state(0.0);
    double worst_last_second = 0.0;
    for (int tick = 0; tick * kSlowPeriod < 3.0; ++tick) {
      const double t = tick * kSlowPeriod;
      const auto command = device_command(actuator, {}, late.position, late.velocity);
      ASSERT_TRUE(command);
      device.handle(kFast, fast(command->set_packet, {static_cast<float>(command->value)}), t);
      late = device.state(t);
      if (t >= 2.0) {
        worst_last_second =
            std::max(worst_last_second, std::abs(late.position - actuator.target_position));
      }
    }
    EXPECT_LT(worst_last_second, 0.05) << "joint " << i;
  }
}

// Every variant's devices carry its description's weight, joint i of the description on
// device i through the joint's direction as the variant builds it (a revision's, else the base
// model's), and stop at the joint table's ends.
TEST(Humanoid29SimulatedJoints, CarryTheirDescriptionsWeightWithinTheTablesRange) {
  // Arms forward and out, elbows bent, the waist turned, the legs bent: every joint loaded.
  std::vector<double> q(kNumberOfJoints, 0.0);  // radians, robot order
  for (int side : {0, 6}) {
    q[side + 0] = -0.4;
    q[side + 3] = 0.6;
  }
  q[12] = 0.3;
  q[15] = -0.7;
  q[16] = 0.4;
  q[18] = -0.9;
  q[22] = -0.7;
  q[23] = -0.4;
  q[25] = -0.9;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Humanoid29Variant& variant = c.variant();
    std::string ips;
    for (const auto& row : actuator29_table())
      ips += (ips.empty() ? "" : ", ") + std::string(row.ip);
    const velmora_core::ConfigNode parameters(YAML::Load("actuator: {ip: [" + ips + "]}"));
    const auto devices = humanoid29_simulated_devices(variant, parameters);
    ASSERT_EQ(devices.profiles.size(), static_cast<std::size_t>(kNumberOfJoints));
    ASSERT_TRUE(devices.load);

    std::string description(variant.class_name.substr(std::string_view("Robot").size()));
    const sdk::RobotWrapper model(
        sdk::testing::robot_config(description, "fixed", velmora_test::k29JointNames));
    pinocchio::Data data(model.model());
    const Eigen::VectorXd q_real = Eigen::Map<const Eigen::VectorXd>(q.data(), kNumberOfJoints);
    const Eigen::VectorXd holding = model.dq_pin2real(
        pinocchio::computeGeneralizedGravity(model.model(), data, model.q_real2pin(q_real)));
    EXPECT_GT(holding.cwiseAbs().maxCoeff(), 0.5);  // the smallest robot too

    std::vector<double> positions(kNumberOfJoints), pull(kNumberOfJoints);
    for (int i = 0; i < kNumberOfJoints; ++i) {
      const Joint29Row& row = joint29_table()[i];
      const double direction = variant.revision ? row.t1_direction : row.direction;
      positions[i] = direction * q[i] * 180.0 / std::numbers::pi;
      const auto& p = devices.profiles[i];
      EXPECT_NEAR(std::min(p.min_position, p.max_position) * std::numbers::pi / 180.0,
                  std::min(direction * row.min_position_rad, direction * row.max_position_rad),
                  1e-9)
          << i;
    }
    devices.load->torques(positions, pull);
    for (int i = 0; i < kNumberOfJoints; ++i) {
      const Joint29Row& row = joint29_table()[i];
      const double direction = variant.revision ? row.t1_direction : row.direction;
      EXPECT_NEAR(pull[i], -direction * holding[i], 1e-9) << i;
    }
  }
}

}  // namespace
}  // namespace velmora_qvx::robot::humanoid29
