// The 29-joint robots without devices: every named variant's construction from its tables, the
// IMU mounting transform, the state update, the control dispatch (the whole record checked
// first) and the home calibration.
#include <cmath>
#include <functional>
#include <numbers>
#include <ostream>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "velmora_core/config.hpp"
#include "velmora_qvx/algorithm/staged_stand_controller.hpp"
#include "velmora_qvx/predefine/zd_robot_type.hpp"
#include "velmora_qvx/robot/qv2/qv2.hpp"
#include "velmora_qvx/robot/qv2/zd_robot_qv2.hpp"
#include "velmora_qvx/robot/qvmini1/qvmini1.hpp"
#include "velmora_qvx/robot/qvtiny1/qvtiny1.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv2.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace velmora_qvx::robot::humanoid29 {
namespace {

using namespace velmora_core;
using predefine::RobotTypeQVX;
using qv2::create_qv2_robot;
using qv2::RobotQV2;
using qv2::RobotQV2T1;
using qv2::RobotQV2T2;
using task::menu::TaskMenuQV2;

// Degrees per radian: the joint table holds its limits in radians, while the joints hold theirs in
// degrees.
constexpr double kRad = 180.0 / std::numbers::pi;

struct CapturedLog : velmora_test::LogCapture {
  explicit CapturedLog(const char* level = "DEBUG") : LogCapture(level, "%v") {}
  // A plain substring search over everything captured so far, so a test can match a fragment of a
  // message that also carries other text.
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
};

// Every named class, built the way the robot selection builds one.
struct VariantCase {
  const char* name;
  // A function and not a ready robot: the table is built at static initialization, before a
  // fixture has loaded the configuration that construction reads.
  std::function<std::shared_ptr<Humanoid29Robot>()> make;
  RobotType type;
  // The robot name expected when the configuration gives none.
  const char* default_name;
  // True expects the fixed actuator table and the flipped joint directions; false expects the
  // actuators from the configuration and the directions as the joint table gives them.
  bool revision;
  // Whether both stand tasks and the "circle" shortcut must be registered.
  bool stand_tasks;
};

// Test names and failure messages show the class, not the bytes of the case.
void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

template <class Robot>
std::function<std::shared_ptr<Humanoid29Robot>()> maker() {
  // Returns the base pointer type, so that different robot classes fit one table. Nothing is built
  // until a test calls the function, and each call builds a new robot.
  return [] { return RobotTORVI::create<Robot>(); };
}

// The name does double duty: it is compared with the variant's class_name and it becomes the
// test's suffix, so it has to be unique and may hold only letters, digits and underscores. A
// revision shares type and default name with its base model, which leaves class_name to tell them
// apart.
const VariantCase kCases[] = {
    {"RobotQV2", maker<RobotQV2>(), RobotTypeQVX::QV2, "QV2", false, true},
    {"RobotQV2T1", maker<RobotQV2T1>(), RobotTypeQVX::QV2, "QV2", true, true},
    {"RobotQV2T2", maker<RobotQV2T2>(), RobotTypeQVX::QV2, "QV2", true, true},
    {"RobotQVMini1", maker<qvmini1::RobotQVMini1>(), RobotTypeQVX::QVMini1, "QVMini1", false,
     false},
    {"RobotQVMini1T1", maker<qvmini1::RobotQVMini1T1>(), RobotTypeQVX::QVMini1, "QVMini1", true,
     false},
    {"RobotQVTiny1", maker<qvtiny1::RobotQVTiny1>(), RobotTypeQVX::QVTiny1, "QVTiny1", false,
     false},
    {"RobotQVTiny1T1", maker<qvtiny1::RobotQVTiny1T1>(), RobotTypeQVX::QVTiny1, "QVTiny1", true,
     false},
};

// A configuration with one IMU and, for the base models, 29 configured actuators that are not
// the revisions' addresses (so a revision that read them would show it).
std::string config_with_actuators(const std::string& head = "") {
  // Joint 13 gets an address ending in 113 here, where a revision's own table has 93, and the
  // single type used throughout differs from the one a revision has on joint 0. The head is put in
  // front unchanged, so it must be whole YAML lines ending in a newline.
  std::string ips, types;
  for (int i = 0; i < kNumberOfJoints; ++i) {
    ips += (i ? ", " : "") + std::string("192.168.137.") + std::to_string(100 + i);
    types += (i ? ", " : "") + std::string("VDR_TYPE_19D664");
  }
  return head + "sensor_usb_imu: {usb: [sim-h29]}\nactuator: {ip: [" + ips + "], type: [" + types +
         "]}\n";
}

class Humanoid29Variants : public ::testing::TestWithParam<VariantCase> {
 protected:
  // The configuration is shared by the whole process: it has to be loaded before make() runs, and
  // it is cleared afterwards so that the next test does not inherit it.
  void SetUp() override { gl_config().load_string(config_with_actuators()); }
  void TearDown() override { gl_config().clear(); }
};

// The fixture's configuration has no robot section, so the name must come from the class and the
// mechanism must stay empty.
TEST_P(Humanoid29Variants, ConstructsFromItsTablesWithItsIdentityAndTasks) {
  const VariantCase& c = GetParam();
  const auto r = c.make();
  EXPECT_EQ(r->variant().class_name, c.name);
  EXPECT_EQ(r->robot_name, c.default_name);
  EXPECT_EQ(r->robot_mechanism_type, "");
  EXPECT_EQ(r->robot_type, c.type);
  EXPECT_FALSE(r->velmora_qvx_version.empty());

  // Devices: a revision's fixed table whatever the configuration says, else the configured ones.
  ASSERT_EQ(r->actuators.size(), 29u);
  // Both sizes are asserted because the checks below index up to 28.
  ASSERT_EQ(r->joints.size(), 29u);
  if (c.revision) {
    EXPECT_EQ(r->actuators[13]->ip, "192.168.137.93");
    EXPECT_EQ(r->actuators[0]->type, ActuatorZDVDRType::VDR_TYPE_83P61K);
    EXPECT_EQ(r->actuators[28]->type, ActuatorZDVDRType::VDR_TYPE_38D507Z);
  } else {
    EXPECT_EQ(r->actuators[13]->ip, "192.168.137.113");
    EXPECT_EQ(r->actuators[0]->type, ActuatorZDVDRType::VDR_TYPE_19D664);
  }
  for (int i = 0; i < kNumberOfJoints; ++i) {
    // Compares pointers, not contents: joint i must hold the very actuator stored at index i, not
    // an equal one.
    EXPECT_EQ(r->joints[i]->actuator, r->actuators[i]) << i;
  }

  // Joint table: the revisions flip joints 1, 4, 5, 6, 7, 8 and 10.
  for (int i = 0; i < kNumberOfJoints; ++i) {
    // For i = 5 a revision must have the opposite sign of the table's direction and a base model
    // the same sign. Joints 9 and 11 lie next to flipped ones and keep their sign in both.
    const bool flipped = c.revision && (i == 1 || (i >= 4 && i <= 8) || i == 10);
    const double base = joint29_table()[i].direction;
    EXPECT_DOUBLE_EQ(r->joints[i]->direction, flipped ? -base : base) << i;
    EXPECT_DOUBLE_EQ(r->joints[i]->home_position, 0.0);
    EXPECT_DOUBLE_EQ(r->joints[i]->kinematic_reduction_ratio, 1.0);
    EXPECT_DOUBLE_EQ(r->joints[i]->kinetic_reduction_ratio, 1.0);
  }
  EXPECT_DOUBLE_EQ(r->joints[0]->min_position, -2.617 * kRad);
  // The literals from here on are rounded to three decimals, hence a tolerance of half a unit in
  // the last place: -2.617 rad is about -149.943 degrees. The line above computes its expected
  // value instead and can compare more tightly.
  EXPECT_NEAR(r->joint_min_position[0], -149.943, 5e-4);
  EXPECT_NEAR(r->joint_max_position[16], 159.913, 5e-4);
  EXPECT_NEAR(r->joints[5]->max_position, 24.981, 5e-4);
  EXPECT_EQ(r->joint_reduction_ratio[5], 30);
  // Position and velocity loop gains reach the joints; PD gains stay on the robot.
  EXPECT_DOUBLE_EQ(r->joints[0]->target_position_control_kp, 0.9971);
  EXPECT_DOUBLE_EQ(r->joints[0]->target_velocity_control_kp, 0.0445);
  EXPECT_DOUBLE_EQ(r->joints[0]->target_velocity_control_ki, 0.0);
  EXPECT_DOUBLE_EQ(r->joints[0]->target_pd_control_kp, 0.0);
  EXPECT_DOUBLE_EQ(r->joint_pd_control_kp[0], 251.625);
  EXPECT_DOUBLE_EQ(r->joint_pd_control_kd[28], 1.0);
  EXPECT_EQ(r->number_of_lower_body_joints, 12);
  EXPECT_EQ(r->number_of_upper_body_joints, 17);
  // The upper body starts right after the 12 lower-body joints, at index 12, and 12 + 17 covers
  // all 29.
  EXPECT_EQ(r->indexes_of_upper_body_joints.front(), 12);

  // Base, share buffers, flags.
  EXPECT_EQ(r->base_xyz, (std::array<double, 3>{0.0, 0.0, 0.998}));
  // The shared copy is separate from base_xyz: construction already sets the height of 0.998 on
  // the robot, yet the shared copy and the reported state are still zero because no update has
  // run.
  EXPECT_EQ(r->share_base_xyz, (std::array<double, 3>{}));
  EXPECT_EQ(r->control_loop_get_state().at("base_estimate_xyz"), (std::vector<double>{0, 0, 0}));
  // One configured IMU gives one quaternion, hence 4 values.
  EXPECT_EQ(r->share_sensor_usb_imu_group_measured_quat.size(), 4u);
  EXPECT_EQ(r->share_joint_group_measured_current.size(), 29u);
  EXPECT_TRUE(r->share_end_effector_group_measured_position.empty());
  EXPECT_TRUE(r->end_effector_group);
  EXPECT_EQ(r->flag_actuator_communication_time_out,
            std::vector<double>(29, value_of(FlagState::CLEAR)));
  EXPECT_EQ(r->actuator_communication_check_count.size(), 29u);

  // Tasks: QV2 stands (and "circle" selects it); no robot here registers a set-home task.
  EXPECT_EQ(r->has_task(TaskMenuQV2::TASK_STAND_CONTROL), c.stand_tasks);
  EXPECT_EQ(r->has_task(TaskMenuQV2::TASK_STAND_PD_CONTROL), c.stand_tasks);
  EXPECT_FALSE(r->has_task(TaskMenuQV2::TASK_SET_HOME));
  if (c.stand_tasks) {
    EXPECT_EQ(r->task_shortcuts.at("circle"), TaskMenuQV2::TASK_STAND_CONTROL);
    // The models are those of the last registration, the one that runs.
    EXPECT_EQ(r->algorithm_stand_model, task::task_model<algorithm::StagedStandController>(
                                            *r, TaskMenuQV2::TASK_STAND_CONTROL));
    // The two stand tasks must own separate controllers, so that one does not carry over the
    // other's progress.
    EXPECT_NE(r->algorithm_stand_model, r->algorithm_stand_pd_model);
    EXPECT_EQ(r->_ready_state(), FunctionResult::SUCCESS);
    r->update();
    EXPECT_EQ(r->task_command, TaskMenuQV2::TASK_STAND_CONTROL);
  } else {
    EXPECT_FALSE(r->task_shortcuts.contains("circle"));
    EXPECT_FALSE(r->algorithm_stand_model);
    // The stand command finds no task: the robot stays idle.
    CapturedLog log("ERROR");
    // Readying still returns SUCCESS when the stand task is missing. The miss shows only in the
    // error log and in task_command staying at TASK_NONE, so a caller cannot learn it from the
    // result.
    EXPECT_EQ(r->_ready_state(), FunctionResult::SUCCESS);
    r->update();
    EXPECT_EQ(r->task_command, TaskMenuRobotBase::TASK_NONE);
    EXPECT_TRUE(log.has("is not registered")) << log.text();
  }
}

// Every actuator drives its joint alone, one ampere per N·m: it may be sent the joint's effort
// limit in the variant's description as a torque and as a current, and its velocity limit as a
// speed, and no more.
TEST_P(Humanoid29Variants, RatesEveryActuatorByItsJointsLimits) {
  const auto r = GetParam().make();
  // The limits come from the description of the variant under test, so a revision is held against
  // its own description and not against its base model's.
  const auto described =
      velmora_robot_descriptions::joint_limits(humanoid29_description(r->variant()));
  ASSERT_EQ(described.size(), 29u);
  for (int i = 0; i < kNumberOfJoints; ++i) {
    SCOPED_TRACE(described[i].name);
    const ActuatorRating& rating = r->actuators[i]->rating;
    // Without these two checks, limits that were missing on both sides and read as zero would
    // compare equal below and pass.
    EXPECT_GT(described[i].effort, 0.0);
    EXPECT_GT(described[i].velocity, 0.0);
    EXPECT_DOUBLE_EQ(rating.max_torque, described[i].effort);
    // The same number serves as torque and as current because the rating is one N·m per ampere: an
    // effort limit of 50 N·m would be expected as 50 A.
    EXPECT_DOUBLE_EQ(rating.max_current, described[i].effort);
    EXPECT_DOUBLE_EQ(rating.torque_per_ampere, 1.0);
    // The description gives radians per second and the rating holds degrees per second: 10 rad/s
    // would be expected as about 572.96. The tolerance allows for the conversion being rounded in
    // another order.
    EXPECT_NEAR(rating.max_velocity, described[i].velocity * 180.0 / M_PI, 1e-9);
  }
}

TEST_P(Humanoid29Variants, ConfiguredNameIsKeptAndTheTypeFollowsTheClass) {
  // Loaded before make(), since construction reads it. For RobotQV2 this name contradicts the
  // class: robot_name must become "QVTiny1" while robot_type stays QV2, which shows that the type
  // is not derived from the configured name.
  gl_config().load_string(config_with_actuators("robot: {name: QVTiny1, mechanism: T1}\n"));
  const auto r = GetParam().make();
  EXPECT_EQ(r->robot_name, "QVTiny1");
  EXPECT_EQ(r->robot_mechanism_type, "T1");
  EXPECT_EQ(r->robot_type, GetParam().type);
}

// The lambda turns the case name into the suffix, so a failure names the class instead of an
// index.
INSTANTIATE_TEST_SUITE_P(AllClasses, Humanoid29Variants, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two addresses are too few whether the types are null or listed; the second configuration also
// has fewer types than addresses. The error comes out of create() itself, so no partly equipped
// robot reaches the caller.
TEST(Humanoid29Robot, BaseModelNeedsTwentyNineActuators) {
  gl_config().load_string("actuator: {ip: [192.168.137.70, 192.168.137.71], type: null}\n");
  EXPECT_THROW(RobotTORVI::create<RobotQV2>(), Robot29ConfigError);
  gl_config().load_string(
      "actuator: {ip: [192.168.137.70, 192.168.137.71], type: [VDR_TYPE_83P61K]}\n");
  EXPECT_THROW(RobotTORVI::create<RobotQV2>(), Robot29ConfigError);
  // A plain TEST has no fixture to clear the shared configuration. EXPECT_THROW does not end the
  // test on failure, so this line is still reached then.
  gl_config().clear();
}

// A mechanism the factory does not build gives an empty pointer, not an exception, so callers must
// test the result. The match is case-sensitive, and an empty string does not mean the base model.
// RobotQV2T2 exists as a class, yet this factory refuses "T2"; the tables here build it through
// create(). No actuators are configured because the T1 classes bring their own.
TEST(Humanoid29Robot, FactoriesBuildTheT1RevisionOnly) {
  EXPECT_EQ(create_qv2_robot("T1")->variant().class_name, "RobotQV2T1");
  EXPECT_EQ(qvmini1::create_qvmini1_robot("T1")->variant().class_name, "RobotQVMini1T1");
  EXPECT_EQ(qvtiny1::create_qvtiny1_robot("T1")->variant().class_name, "RobotQVTiny1T1");
  EXPECT_FALSE(create_qv2_robot("T2"));
  EXPECT_FALSE(qvmini1::create_qvmini1_robot("t1"));
  EXPECT_FALSE(qvtiny1::create_qvtiny1_robot(""));
}

// ---- IMU mounting transform ---------------------------------------------------------------

struct ImuCase {
  const char* name;
  // The braces in the cases fill quaternion, angle, angular velocity and linear acceleration, in
  // that order. The angles are in degrees.
  Imu29Readings in;
  Imu29Readings out;
};

void PrintTo(const ImuCase& c, std::ostream* os) { *os << c.name; }

class ImuTransform : public ::testing::TestWithParam<ImuCase> {};

// The transform is called without a robot, so these cases need no configuration and no devices.
TEST_P(ImuTransform, RemapsTheFirstImuIntoTheBaseFrame) {
  const auto got = Humanoid29Robot::base_imu_transform(GetParam().in);
  const auto& want = GetParam().out;
  // The expected order is (-q3, -q2, q0, -q1): in "Tilted", (0.5, 0.1, 0.2, 0.3) becomes (-0.3,
  // -0.2, 0.5, -0.1).
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(got.quat[k], want.quat[k], 1e-12) << "quat " << k;
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(got.angle[k], want.angle[k], 1e-12) << "angle " << k;
    // Velocity swaps x and y and negates all three axes: (1, 2, 3) becomes (-2, -1, -3).
    EXPECT_NEAR(got.angular_velocity[k], want.angular_velocity[k], 1e-12) << "w " << k;
    // Acceleration swaps x and y, keeps the signs and is scaled by 9.81: (1, 2, 3) becomes (19.62,
    // 9.81, 29.43).
    EXPECT_NEAR(got.linear_acceleration[k], want.linear_acceleration[k], 1e-12) << "a " << k;
  }
}

// Only the first angle changes. A positive one becomes 180 minus itself, so 179 gives 1 and 90
// stays 90; zero or a negative one becomes -180 minus itself, so -179 gives -1 and 0 gives -180.
// Both 180 and -180 therefore end at 0. The cases sit on these edges because the sign test decides
// which branch applies, and zero belongs to the negative one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImuTransform,
    ::testing::Values(ImuCase{"Identity",
                              {{1, 0, 0, 0}, {179, 10, 20}, {1, 2, 3}, {1, 2, 3}},
                              {{0, 0, 1, 0}, {1, 10, 20}, {-2, -1, -3}, {19.62, 9.81, 29.43}}},
                      ImuCase{"Tilted",
                              {{0.5, 0.1, 0.2, 0.3}, {-179, 10, 20}, {0, 0, 0}, {0, 0, 1}},
                              {{-0.3, -0.2, 0.5, -0.1}, {-1, 10, 20}, {0, 0, 0}, {0, 0, 9.81}}},
                      ImuCase{"ZeroRollFoldsToMinus180",
                              {{0.1, 0.2, 0.3, 0.4}, {0, 20, 30}, {0, 0, 0}, {0, 0, -1}},
                              {{-0.4, -0.3, 0.1, -0.2}, {-180, 20, 30}, {0, 0, 0}, {0, 0, -9.81}}},
                      ImuCase{"PlusAndMinus180FoldTo0",
                              {{0, 0, 0, 1}, {180, 0, 0}, {0, 0, 0}, {0, 0, 0}},
                              {{-1, 0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
                      ImuCase{"Minus180",
                              {{0, 0, 0, 1}, {-180, 0, 0}, {0, 0, 0}, {0, 0, 0}},
                              {{-1, 0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
                      ImuCase{"NinetyStays",
                              {{0, 0, 0, 1}, {90, -10, 0}, {0, 0, 0}, {0, 0, 0}},
                              {{-1, 0, 0, 0}, {90, -10, 0}, {0, 0, 0}, {0, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- State update -------------------------------------------------------------------------

TEST(Humanoid29State, RevisionTurnsOnlyTheFirstImuAndFixesTheBase) {
  // Two IMUs are needed to show that the transform stops after the first. No actuators are
  // configured, since the revision uses its own table.
  gl_config().load_string("sensor_usb_imu: {usb: [sim-h29-a, sim-h29-b]}\n");
  // The sources are looked up by the same names the configuration gives the robot. The two
  // readings differ, so mixing up the IMUs would show.
  SimulatedImuSource::for_device("sim-h29-a")->set_state({0.1, 0.2, 0.3, 0.9}, {1, 2, 3});
  SimulatedImuSource::for_device("sim-h29-b")->set_state({0.0, 0.3, 0.0, 0.95}, {4, 5, 6});
  const auto r = RobotTORVI::create<RobotQV2T1>();
  // Values the update must overwrite; with the defaults left in place, the base checks below could
  // pass without the update doing anything.
  r->base_xyz = {1, 2, 3};
  r->base_xyz_vel = {4, 5, 6};
  // No actuator answers here: the update says so, and the IMUs are read all the same.
  ASSERT_EQ(r->control_loop_intf_update_state(), FunctionResult::FAIL);

  const auto& a = *r->sensor_usb_imus[0];
  const auto& b = *r->sensor_usb_imus[1];
  // The expected values are computed after the update from what the sensor object holds, so that
  // object must still carry the raw reading. If the update wrote the transformed values back into
  // it, they would be transformed a second time here.
  const Imu29Readings want = Humanoid29Robot::base_imu_transform(
      {a.measured_quat, a.measured_angle, a.measured_angular_velocity, a.measured_acceleration});
  const auto state = r->control_loop_get_state();
  const auto& quat = state.at("imu_quat");
  const auto& acc = state.at("imu_acceleration");
  // Two IMUs are laid end to end: quaternions take 2 x 4 values and accelerations 2 x 3, so the
  // second one starts at index 4 and at index 3. The sizes are asserted because the loops index
  // that far.
  ASSERT_EQ(quat.size(), 8u);
  ASSERT_EQ(acc.size(), 6u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_DOUBLE_EQ(quat[k], want.quat[k]);
    EXPECT_DOUBLE_EQ(quat[4 + k], b.measured_quat[k]);  // the second IMU as it reads
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_DOUBLE_EQ(acc[k], want.linear_acceleration[k]);
    EXPECT_DOUBLE_EQ(acc[3 + k], b.measured_acceleration[k]);
  }
  // The update replaces the {1, 2, 3} and {4, 5, 6} set above with the fixed height and zero
  // velocity.
  EXPECT_EQ(state.at("base_estimate_xyz"), (std::vector<double>{0.0, 0.0, 0.998}));
  EXPECT_EQ(state.at("base_estimate_xyz_vel"), (std::vector<double>{0.0, 0.0, 0.0}));
  // URDF space is a copy of joint space: writing one leaves the other.
  r->joint_urdf_group_measured_position[3] = 42.0;
  EXPECT_NE(r->joint_group_measured_position[3], 42.0);
  gl_config().clear();
}

TEST(Humanoid29State, WithoutAnImuTheUpdateSkipsTheTransformAndSaysSoOnce) {
  gl_config().clear();
  const auto r = RobotTORVI::create<qvmini1::RobotQVMini1T1>();
  // The capture starts after construction, so only messages from the updates are searched.
  CapturedLog log("WARNING");
  for (int i = 0; i < 3; ++i) {
    // No actuator answers here: the update says so and goes on.
    ASSERT_EQ(r->control_loop_intf_update_state(), FunctionResult::FAIL);
  }
  const auto state = r->control_loop_get_state();
  // The keys must be present with empty lists: at() would throw on a missing key, and a
  // zero-filled quaternion would pass for a reading.
  EXPECT_TRUE(state.at("imu_quat").empty());
  EXPECT_TRUE(state.at("imu_acceleration").empty());
  // The fixed base does not depend on an IMU, so it must be set even when the transform is
  // skipped.
  EXPECT_EQ(state.at("base_estimate_xyz"), (std::vector<double>{0.0, 0.0, 0.998}));
  EXPECT_EQ(state.at("joint_position").size(), 29u);
  const std::string text = log.text();
  const auto first = text.find("no IMU configured");
  ASSERT_NE(first, std::string::npos) << text;
  // The second search starts one character past the first hit, so finding nothing proves that
  // three updates logged the message once.
  EXPECT_EQ(text.find("no IMU configured", first + 1), std::string::npos);
}

// ---- Control dispatch ---------------------------------------------------------------------

ControlRecord mixed_record(std::size_t n) {
  // The position is i + 1, so a joint driven from a wrong index shows, and velocity, effort and
  // current hold different numbers, so a joint driven from a wrong field shows too. The fields are
  // filled whatever the joint's mode is.
  ControlRecord rec = ControlRecord::zeros(n);
  for (std::size_t i = 0; i < n; ++i) {
    rec.control_mode[i] = value_of(JointControlMode::POSITION);
    rec.position[i] = 1.0 + static_cast<double>(i);
    rec.velocity[i] = 2.0;
    rec.effort[i] = 3.0;
    rec.current[i] = 4.0;
    rec.position_control_kp[i] = 0.5;
    rec.velocity_control_kp[i] = 0.25;
    rec.velocity_control_ki[i] = 5.0;
    rec.pd_control_kp[i] = 100.0;
    rec.pd_control_kd[i] = 2.0;
  }
  // Joints 1 to 6 each get another mode, while joint 0 and those from 7 on stay in POSITION. These
  // writes are not bounds-checked, so n must be at least 7.
  rec.control_mode[1] = value_of(JointControlMode::POSITION_PSEUDO_PD);
  rec.control_mode[2] = value_of(JointControlMode::NONE);
  rec.control_mode[3] = value_of(JointControlMode::KINETIC);
  rec.control_mode[4] = value_of(JointControlMode::CURRENT);
  rec.control_mode[5] = value_of(JointControlMode::VELOCITY);
  rec.control_mode[6] = value_of(JointControlMode::PD);
  return rec;
}

class Humanoid29Dispatch : public ::testing::TestWithParam<VariantCase> {
 protected:
  void SetUp() override { gl_config().load_string(config_with_actuators()); }
  void TearDown() override { gl_config().clear(); }
};

TEST_P(Humanoid29Dispatch, EveryJointByItsModeFromALongerRecord) {
  const auto r = GetParam().make();
  // Copies the ControlTargets part of the joint by value; a reference would follow later changes
  // and compare equal to itself.
  const ControlTargets untouched = *r->joints[2];
  // A null record means there is nothing to command: it is accepted, and the work space stays
  // NONE.
  EXPECT_EQ(r->control_loop_set_control(nullptr), FunctionResult::SUCCESS);
  EXPECT_EQ(r->work_space, RobotWorkSpace::NONE);

  const ControlRecord rec = mixed_record(32);  // entries past joint 28 are not read
  ASSERT_EQ(r->control_loop_set_control(&rec), FunctionResult::SUCCESS);
  EXPECT_EQ(r->work_space, RobotWorkSpace::JOINT_SPACE);
  const auto& j = r->joints;
  EXPECT_EQ(j[0]->target_control_mode, JointControlMode::POSITION);
  EXPECT_DOUBLE_EQ(j[0]->target_position, 1.0);
  // POSITION passes the record's integral gain through, unlike the pseudo-PD joint below.
  EXPECT_DOUBLE_EQ(j[0]->target_velocity_control_ki, 5.0);
  // Pseudo-PD: the loop gains come from the PD gains, the integral gain is always 0.
  const auto [pkp, vkp] = j[1]->calculate_position_pseudo_pd_kp_kd(100.0, 2.0);
  EXPECT_DOUBLE_EQ(j[1]->target_position_control_kp, pkp);
  EXPECT_DOUBLE_EQ(j[1]->target_velocity_control_kp, vkp);
  // The record carries 5.0 for this joint, so 0.0 proves that its integral gain was dropped.
  EXPECT_DOUBLE_EQ(j[1]->target_velocity_control_ki, 0.0);
  EXPECT_DOUBLE_EQ(j[1]->target_position, 2.0);
  EXPECT_EQ(static_cast<const ControlTargets&>(*j[2]), untouched);  // NONE: no call at all
  EXPECT_DOUBLE_EQ(j[3]->target_kinetic, 3.0);
  EXPECT_DOUBLE_EQ(j[4]->target_current, 4.0);
  EXPECT_DOUBLE_EQ(j[5]->target_velocity, 2.0);
  EXPECT_DOUBLE_EQ(j[6]->target_pd_control_kp, 100.0);
  EXPECT_DOUBLE_EQ(j[6]->target_position, 7.0);
  // The last joint takes entry 28 of the record, 1.0 + 28, although the record goes on to entry
  // 31.
  EXPECT_DOUBLE_EQ(j[28]->target_position, 29.0);
}

TEST_P(Humanoid29Dispatch, ARecordThatCannotDriveEveryJointIsRefusedWhole) {
  const auto r = GetParam().make();
  // Keeps the targets part of each joint by value, to compare after the refused calls.
  std::vector<ControlTargets> before;
  for (const auto& j : r->joints) before.push_back(*j);

  ControlRecord short_current = mixed_record(29);
  short_current.current.resize(28);  // no joint is in CURRENT past 4, yet the record is unusable
  ControlRecord not_finite = mixed_record(29);
  // Joints 0 to 19 have valid entries, so a check made joint by joint while dispatching would
  // already have changed them before reaching this one.
  not_finite.position[20] = std::nan("");
  ControlRecord empty;
  CapturedLog log("ERROR");
  for (const ControlRecord* rec : {&short_current, &not_finite, &empty}) {
    // One robot takes all three records in turn, so the comparison below covers their combined
    // effect.
    EXPECT_EQ(r->control_loop_set_control(rec), FunctionResult::FAIL);
  }
  // A refused record must not switch the work space either.
  EXPECT_EQ(r->work_space, RobotWorkSpace::NONE);
  for (std::size_t i = 0; i < r->joints.size(); ++i) {
    EXPECT_EQ(static_cast<const ControlTargets&>(*r->joints[i]), before[i]) << "joint " << i;
  }
  // The log has collected the messages of all three calls. Each names the field, with the length
  // found or the index at fault, so the sender of a record can tell what to correct.
  EXPECT_TRUE(log.has("\"current\" has 28 entries, 29 needed")) << log.text();
  EXPECT_TRUE(log.has("\"position\"[20] is not a finite number")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(AllClasses, Humanoid29Dispatch, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Home calibration ---------------------------------------------------------------------

class Humanoid29Prepare : public ::testing::TestWithParam<DeployMode> {
 protected:
  void TearDown() override { gl_config().clear(); }
};

TEST_P(Humanoid29Prepare, RevisionZeroesEveryHomeAndTakesTwoReadings) {
  const auto r = RobotTORVI::create<RobotQV2T1>();
  std::vector<double> pauses;
  // Replaces the robot's wait with a recorder, so the test takes no real time and can check the
  // number and length of the pauses.
  r->sleep = [&](double s) { pauses.push_back(s); };
  // Homes the robot had before: the calibration's readings must be taken from the new ones.
  for (const auto& j : r->joints) j->home_position = 12.5;
  r->describe_joints();
  // Set before _prepare(), which decides by the mode whether to calibrate.
  r->deploy_mode = GetParam();
  CapturedLog log;
  EXPECT_EQ(r->_prepare(), FunctionResult::SUCCESS);
  EXPECT_EQ(pauses, (std::vector<double>{0.01, 0.01, 0.01}));
  for (const auto& j : r->joints) EXPECT_DOUBLE_EQ(j->home_position, 0.0);
  for (std::size_t i = 0; i < r->joints.size(); ++i) {
    EXPECT_DOUBLE_EQ(r->joint_group_measured_position[i], r->joints[i]->measured_position);
    // With homes at zero and reduction ratios of 1, a joint's position is just its direction times
    // the actuator's reading. A reading still taken with the old home of 12.5 would be off by that
    // offset.
    EXPECT_DOUBLE_EQ(r->joint_group_measured_position[i],
                     r->joints[i]->direction * r->actuators[i]->measured_position)
        << i;
  }
  EXPECT_EQ(r->flag_calibration, FlagState::SET);
  std::string zeros = "[";
  // The first entry has no leading space, which gives "[0.0 0.0 ... 0.0]" with 29 entries and no
  // commas.
  for (int i = 0; i < 29; ++i) zeros += i ? " 0.0" : "0.0";
  EXPECT_TRUE(log.has("joint_home_position = \n" + zeros + "]")) << log.text();
  EXPECT_TRUE(log.has("joint_group_measured_position (before calibration) = \n[")) << log.text();
  EXPECT_TRUE(log.has("Finish joint home position calibration !")) << log.text();
}

// These three modes must run the same calibration with the same log lines; AGV_MODE, in the next
// test, must not.
INSTANTIATE_TEST_SUITE_P(AcceptedModes, Humanoid29Prepare,
                         ::testing::Values(DeployMode::DEFAULT, DeployMode::DEVELOPER_MODE,
                                           DeployMode::SDK_MODE),
                         [](const auto& info) { return to_string(info.param); });

TEST(Humanoid29PrepareOther, OtherDeployModeOnlyWarnsAndBaseModelDoesNotRecurse) {
  const auto r = RobotTORVI::create<qvtiny1::RobotQVTiny1T1>();
  std::vector<double> pauses;
  r->sleep = [&](double s) { pauses.push_back(s); };
  for (const auto& j : r->joints) j->home_position = 12.5;
  r->deploy_mode = DeployMode::AGV_MODE;
  CapturedLog log;
  // SUCCESS does not mean that calibration took place: in this mode there are no pauses, the homes
  // keep 12.5 and the flag stays CLEAR. A caller that needs to know must look at flag_calibration.
  EXPECT_EQ(r->_prepare(), FunctionResult::SUCCESS);
  EXPECT_TRUE(pauses.empty());
  EXPECT_DOUBLE_EQ(r->joints[0]->home_position, 12.5);
  EXPECT_EQ(r->flag_calibration, FlagState::CLEAR);
  EXPECT_TRUE(log.has("Unknown deploy mode: AGV_MODE")) << log.text();
  EXPECT_FALSE(log.has("Finish joint home position calibration !"));

  // The base model takes its actuators from the configuration and would throw in create() without
  // 29 of them; the T1 robot above needed none.
  gl_config().load_string(config_with_actuators());
  const auto base = RobotTORVI::create<RobotQV2>();
  EXPECT_EQ(base->_prepare(), FunctionResult::SUCCESS);
  gl_config().clear();
}

}  // namespace
}  // namespace velmora_qvx::robot::humanoid29
