// What differs between the QV1 revisions: device tables, solvers, IMU mounting, re-set joints,
// configuration checks, and the one linkage convention shared by state update and output.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <numbers>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qv1_test_support.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

// The allocations of a thread while it counts them: the linkage bound runs on every client sample.
namespace {
thread_local bool counting_allocations = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting_allocations) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velmora_qvx::robot::qv1 {
namespace {

using namespace velmora_core;
using testing::load_config;

constexpr double kRad = 180.0 / std::numbers::pi;

const char* const kT3Encoders =
    "sensor_abs_encoder: {ip: [192.168.137.174, 192.168.137.175, 192.168.137.154, "
    "192.168.137.155]}\n";

struct RevisionCase {
  const char* mechanism;
  std::size_t encoders;
  std::vector<int> encoder_joints;  // first and last
  double encoder5_direction;        // 0: no encoder 5
  bool neck;
};

class Qv1Revisions : public ::testing::TestWithParam<RevisionCase> {
 protected:
  void SetUp() override {
    load_config(std::string("sensor_usb_imu: {usb: [sim-r]}\n") + kT3Encoders);
  }
  void TearDown() override { gl_config().clear(); }
};

TEST_P(Qv1Revisions, BuildsItsTables) {
  const auto& c = GetParam();
  const auto r = create_qv1_robot(c.mechanism);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->revision().mechanism, c.mechanism);
  ASSERT_EQ(r->sensor_zd_vnc.size(), c.encoders);
  EXPECT_EQ(r->indexes_of_joints_match_sensor_zd_vnc.front(), c.encoder_joints.front());
  EXPECT_EQ(r->indexes_of_joints_match_sensor_zd_vnc.back(), c.encoder_joints.back());
  if (c.encoder5_direction != 0) {
    EXPECT_EQ(r->sensor_zd_vnc[5]->direction, c.encoder5_direction);
  }
  EXPECT_EQ(r->parallel_head != nullptr, c.neck);
  EXPECT_EQ(r->actuators.size(), 32u);
  EXPECT_EQ(r->sensor_zd_vnc.front()->id(), r->sensor_zd_vnc.front()->ip);
}

INSTANTIATE_TEST_SUITE_P(All, Qv1Revisions,
                         ::testing::Values(RevisionCase{"T1", 15, {0, 14}, 1.0, false},
                                           RevisionCase{"T1V2", 15, {0, 14}, 1.0, false},
                                           RevisionCase{"T1V3", 15, {0, 14}, 1.0, false},
                                           RevisionCase{"T2", 15, {0, 14}, -1.0, true},
                                           RevisionCase{"T3", 4, {4, 11}, 0.0, false}),
                         [](const auto& info) { return std::string(info.param.mechanism); });

// The package offers the QV2 T1 robot under its own name: the class of its own header.
static_assert(std::is_same_v<RobotQV2T1, qv2::RobotQV2T1>);

TEST(Qv1RevisionChanges, T1V2AndT1V3ResetTheirRowsOnTheJointsOnly) {
  load_config("");
  const auto t1 = create_qv1_robot("T1");
  const auto v2 = create_qv1_robot("T1V2");
  const auto v3 = create_qv1_robot("T1V3");
  for (const auto& r : {v2, v3}) {
    const JointRotary& hip_roll = *r->joints[6];
    EXPECT_DOUBLE_EQ(hip_roll.reduction_ratio, 29.0);
    EXPECT_DOUBLE_EQ(hip_roll.kinetic_reduction_ratio, 29.0);
    EXPECT_NEAR(hip_roll.max_position, 45.263666, 1e-6);  // T1: 5.16
    EXPECT_DOUBLE_EQ(hip_roll.target_position_control_kp, 0.99715523);
    EXPECT_DOUBLE_EQ(hip_roll.target_velocity_control_kp, 0.07590791);
    // The robot-level table keeps the base values.
    EXPECT_EQ(r->joint_reduction_ratio[6], 31);
  }
  EXPECT_DOUBLE_EQ(v2->joints[2]->reduction_ratio, 7.0);
  EXPECT_DOUBLE_EQ(v3->joints[2]->reduction_ratio, 14.0);
  EXPECT_NEAR(v3->joints[8]->min_position, -100.267614, 1e-6);
  EXPECT_NEAR(v3->joints[9]->max_position, 110.007897, 1e-6);
  EXPECT_EQ(v3->joints[8]->direction, -1.0);
  EXPECT_EQ(v3->joints[9]->direction, 1.0);
  EXPECT_DOUBLE_EQ(v3->joints[3]->target_position_control_kp, 0.53030303);
  EXPECT_NEAR(t1->joints[6]->max_position, 0.09 * kRad, 1e-9);
  for (int j : {1, 4, 5, 12, 31}) {
    EXPECT_EQ(v3->joints[j]->reduction_ratio, t1->joints[j]->reduction_ratio) << j;
  }
  // The tick converts as the revised joints do, not as the base table says: a torque on the hip
  // roll reads through the revision's ratio (29, where the table has 0.121 * 31).
  for (const auto& r : {t1, v2, v3}) {
    for (std::size_t j = 0; j < r->joints.size(); ++j) {
      EXPECT_EQ(r->description.transmissions.at(j), r->joints[j]->transmission()) << j;
      EXPECT_EQ(r->description.actuator_of_joint.at(j), j);
    }
  }
  v2->actuators[6]->measured_kinetic = 1.0;
  v2->control_loop_update_state();
  EXPECT_DOUBLE_EQ(v2->joint_group_measured_kinetic[6], v2->joints[6]->direction * 29.0);
}

TEST(Qv1Configuration, BadListsEndConstructionWithAClearError) {
  struct Case {
    const char* mechanism;
    const char* yaml;
    const char* message;  // empty: builds
  };
  const std::vector<Case> cases{
      {"T1", "actuator: {comm_enable: [true, true, false]}", "actuator.comm_enable must list"},
      {"T3", "sensor_abs_encoder: {ip: [192.168.137.174]}", "sensor_abs_encoder.ip must list 4"},
      {"T3", "", "sensor_abs_encoder.ip must list 4"},
      {"T1", "", ""},
  };
  for (const auto& c : cases) {
    load_config(c.yaml);
    if (std::string(c.message).empty()) {
      EXPECT_NO_THROW(create_qv1_robot(c.mechanism)) << c.yaml;
      continue;
    }
    try {
      create_qv1_robot(c.mechanism);
      ADD_FAILURE() << c.yaml << " built";
    } catch (const RobotConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  gl_config().clear();
}

TEST(Qv1Configuration, OnlyALiteralFalseOrANullAddressLeavesAnEncoderOut) {
  load_config(
      "actuator: {comm_enable: [1, true, true, false, true, true, true, true, true, true, true,"
      " true, true, true, true, true, true]}");
  const auto t1 = create_qv1_robot("T1");
  EXPECT_TRUE(t1->sensor_zd_vnc[0]);
  EXPECT_FALSE(t1->sensor_zd_vnc[3]);
  EXPECT_EQ(t1->sensor_zd_vnc.size(), 15u);
  load_config(
      "sensor_abs_encoder: {ip: [192.168.137.174, null, 192.168.137.154, 192.168.137.155]}");
  const auto t3 = create_qv1_robot("T3");
  EXPECT_FALSE(t3->sensor_zd_vnc[1]);
  EXPECT_EQ(t3->sensor_zd_vnc[2]->ip, "192.168.137.154");
  EXPECT_EQ(t3->sensor_zd_vnc[1 + 1]->direction, -1.0);
  gl_config().clear();
}

TEST(Qv1ImuMounting, TransformsOfBothMountings) {
  const ImuReadings in{{0.1, 0.2, 0.3, 0.4}, {10, 20, 30}, {1, 2, 3}, {1, 0, 0}};
  const auto t1 = RobotQV1T1::base_imu_transform(in);
  EXPECT_EQ(t1.quat, (std::array<double, 4>{-0.4, -0.3, 0.1, -0.2}));
  EXPECT_EQ(t1.angle, (std::array<double, 3>{170, 20, 30}));
  EXPECT_EQ(t1.angular_velocity, (std::array<double, 3>{-2, -1, -3}));
  EXPECT_NEAR(t1.linear_acceleration[1], 9.81, 1e-12);
  const auto t2 = RobotQV1T1::base_imu_transform_t2(in);
  EXPECT_EQ(t2.quat, (std::array<double, 4>{-0.4, -0.3, -0.1, 0.2}));
  EXPECT_EQ(t2.angle, (std::array<double, 3>{-170, -20, 30}));
  EXPECT_EQ(t2.angular_velocity, (std::array<double, 3>{2, 1, -3}));
  EXPECT_NEAR(t2.linear_acceleration[1], -9.81, 1e-12);
  // The first angle folds about 180°, and exactly 0 takes the second branch.
  for (const auto& [a, want1, want2] : {std::tuple{179.5, 0.5, -0.5},
                                        {-179.5, -0.5, 0.5},
                                        {0.0, -180.0, 180.0},
                                        {90.0, 90.0, -90.0}}) {
    ImuReadings x = in;
    x.angle[0] = a;
    EXPECT_DOUBLE_EQ(RobotQV1T1::base_imu_transform(x).angle[0], want1) << a;
    EXPECT_DOUBLE_EQ(RobotQV1T1::base_imu_transform_t2(x).angle[0], want2) << a;
  }
}

// A simulated sensor reads as its mounting expects, so the robot publishes the base's own
// attitude: the quaternion of the base, its roll, pitch and yaw, and gravity (m/s², gravity's
// sign) along the base's down axis, whichever of the two mountings the revision has.
TEST(Qv1ImuMounting, SimulatedSensorGivesTheBaseAttitudeThroughEitherMounting) {
  struct Pose {
    double roll, pitch, yaw;  // degrees
  };
  for (const char* mechanism : {"T1", "T2"}) {
    const std::string usb = std::string("sim-mount-") + mechanism;
    load_config("sensor_usb_imu: {usb: [" + usb + "]}\n" + std::string(kT3Encoders));
    const auto r = create_qv1_robot(mechanism);
    const auto source = SimulatedImuSource::for_device(usb);
    for (const Pose p : {Pose{0, 0, 0}, Pose{10, 0, 0}, Pose{0, -15, 0}, Pose{5, 10, 30}}) {
      const double cr = std::cos(p.roll / kRad / 2), sr = std::sin(p.roll / kRad / 2);
      const double cp = std::cos(p.pitch / kRad / 2), sp = std::sin(p.pitch / kRad / 2);
      const double cy = std::cos(p.yaw / kRad / 2), sy = std::sin(p.yaw / kRad / 2);
      const std::array<double, 4> q{sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
                                    cr * cp * sy - sr * sp * cy, cr * cp * cy + sr * sp * sy};
      source->set_state(q, {1, 2, 3});
      r->control_loop_intf_update_state();
      const auto s = r->control_loop_get_state();
      const std::string at = std::string(mechanism) + " rpy " + std::to_string(p.roll) + " " +
                             std::to_string(p.pitch) + " " + std::to_string(p.yaw);
      // The same rotation (a quaternion and its negative are one).
      const auto& quat = s.at("imu_quat");
      const double dot = quat[0] * q[0] + quat[1] * q[1] + quat[2] * q[2] + quat[3] * q[3];
      EXPECT_NEAR(std::abs(dot), 1.0, 1e-9) << at;
      const auto& euler = s.at("imu_euler_angle");
      EXPECT_NEAR(euler[0], p.roll, 1e-9) << at;
      EXPECT_NEAR(euler[1], p.pitch, 1e-9) << at;
      EXPECT_NEAR(euler[2], p.yaw, 1e-9) << at;
      // Gravity along the base's down axis: -9.81 * R^T z.
      const auto [x, y, z, w] = q;
      const std::array<double, 3> down{-9.81 * 2 * (x * z - w * y), -9.81 * 2 * (y * z + w * x),
                                       -9.81 * (1 - 2 * (x * x + y * y))};
      const auto& acceleration = s.at("imu_acceleration");
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(acceleration[k], down[k], 1e-9) << at << " " << k;
      EXPECT_EQ(s.at("imu_angular_velocity"), (std::vector<double>{1, 2, 3})) << at;
    }
    // A robot standing upright: identity attitude and -9.81 on z.
    source->set_state({0, 0, 0, 1}, {0, 0, 0});
    r->control_loop_intf_update_state();
    const auto s = r->control_loop_get_state();
    EXPECT_NEAR(s.at("imu_quat")[3], 1.0, 1e-12) << mechanism;
    EXPECT_EQ(s.at("imu_euler_angle"), (std::vector<double>{0, 0, 0})) << mechanism;
    EXPECT_NEAR(s.at("imu_acceleration")[2], -9.81, 1e-12) << mechanism;
    gl_config().clear();
  }
}

// A measured pose sent back as the command reproduces the measured actuator angles, through
// the state update, the record and the output, on every revision with its own solvers. The
// forward conversions are fitted networks, good to a few hundredths of a degree; a pair read
// or written the wrong way round, or a sign flipped, is off by degrees.
constexpr double kFitTolerance = 0.05;
// Every actuator is rated by the limits of the revision's description. One that drives its
// joint alone may be sent that joint's effort limit, through the joint's torque ratio (the
// revisions' own, where they set rows anew), and its velocity limit; a linkage's two actuators
// what the linkage needs of them to give its joints their limits at its neutral pose: at the
// corners of the limits' box each gives at most all it may, and all of it at one. A current is
// bounded by the same torque, through the joint's torque per ampere, which also turns a torque
// reading into a current.
class Qv1Ratings : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    load_config(std::string("sensor_usb_imu: {usb: [sim-r]}\n") + kT3Encoders);
  }
  void TearDown() override { gl_config().clear(); }
};

TEST_P(Qv1Ratings, EveryActuatorByItsJointsLimits) {
  const auto r = create_qv1_robot(GetParam());
  ASSERT_TRUE(r);
  constexpr double kDeg = 180.0 / M_PI;
  std::map<std::string, velmora_robot_descriptions::JointLimit> described;
  for (const auto& l : velmora_robot_descriptions::joint_limits(qv1_description(r->revision()))) {
    described[l.name] = l;
  }
  const auto names = qv1_description_joints(r->revision());
  // The joint-space torque and speed actuator i may be sent.
  const auto limit = [&](std::size_t i) {
    return r->actuators[i]->rating.max_torque * r->joints[i]->kinetic_reduction_ratio;
  };
  const auto speed = [&](std::size_t i) {
    return r->actuators[i]->rating.max_velocity / r->joints[i]->kinematic_reduction_ratio;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(described.contains(names[i]));
    if (!RobotQV1::parallel_joint_mask[i] || (!r->revision().neck && (i == 15 || i == 16))) {
      EXPECT_NEAR(limit(i), described[names[i]].effort, 1e-9);
      EXPECT_NEAR(speed(i), described[names[i]].velocity * kDeg, 1e-9);
    }
    const double per_ampere = qv1_torque_per_ampere()[i];
    EXPECT_NEAR(r->actuators[i]->rating.max_current * per_ampere, limit(i), 1e-9);
    EXPECT_NEAR(r->actuators[i]->rating.torque_per_ampere * r->joints[i]->kinetic_reduction_ratio,
                per_ampere, 1e-12);
  }
  struct Pair {
    std::shared_ptr<LinkagePair> solver;
    sdk::joint_layout::LinkageSlots slots;
  };
  std::vector<Pair> pairs{{r->parallel_ankle_left, sdk::joint_layout::kLeftAnkle},
                          {r->parallel_ankle_right, sdk::joint_layout::kRightAnkle},
                          {r->parallel_wrist_left, sdk::joint_layout::kLeftWrist},
                          {r->parallel_wrist_right, sdk::joint_layout::kRightWrist}};
  if (r->parallel_head) pairs.push_back({r->parallel_head, sdk::joint_layout::kHead});
  for (const auto& [solver, slots] : pairs) {
    SCOPED_TRACE(names[slots.first]);
    const auto& ja = described[names[slots.first]];
    const auto& jb = described[names[slots.second]];
    std::array<double, 2> most{}, fastest{};
    for (const double sa : {-1.0, 1.0}) {
      for (const double sb : {-1.0, 1.0}) {
        const PairValues torques =
            solver->inverse({{0.0, 0.0}, {0.0, 0.0}, {sa * ja.effort, sb * jb.effort}});
        const PairValues speeds = solver->inverse(
            {{0.0, 0.0}, {sa * ja.velocity * kDeg, sb * jb.velocity * kDeg}, {0.0, 0.0}});
        for (std::size_t k = 0; k < 2; ++k) {
          most[k] = std::max(most[k], std::abs(torques.torque[k]));
          fastest[k] = std::max(fastest[k], std::abs(speeds.velocity[k]));
        }
      }
    }
    EXPECT_NEAR(limit(slots.first), most[0], 1e-9);
    EXPECT_NEAR(limit(slots.second), most[1], 1e-9);
    EXPECT_NEAR(speed(slots.first), fastest[0], 1e-9);
    EXPECT_NEAR(speed(slots.second), fastest[1], 1e-9);
    EXPECT_GT(most[0], 0.0);
    EXPECT_GT(fastest[0], 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(All, Qv1Ratings, ::testing::Values("T1", "T1V2", "T1V3", "T2", "T3"),
                         [](const auto& info) { return std::string(info.param); });

// Which modes a revision can drive together: a linkage stage (both ankles, both wrists, the
// neck where there is one) converts its joints at once, so they must share one conversion. A
// split is named; everything each stage converts, and a stage whose joints all keep their
// command, is taken.
struct ModesCase {
  const char* name;
  std::vector<std::pair<int, JointControlMode>> changed;  // from PD everywhere
  const char* conflict;  // the stage named, or nullptr: taken; "neck?" only where there is one
};

void PrintTo(const ModesCase& c, std::ostream* out) { *out << c.name; }

class Qv1StageModes : public ::testing::TestWithParam<std::tuple<const char*, ModesCase>> {
 protected:
  void SetUp() override {
    load_config(std::string("sensor_usb_imu: {usb: [sim-r]}\n") + kT3Encoders);
  }
  void TearDown() override { gl_config().clear(); }
};

using M = JointControlMode;
const ModesCase kModesCases[] = {
    {"all_pd", {}, nullptr},
    {"one_ankle_joint_position", {{10, M::POSITION}}, nullptr},
    {"ankles_position_pd_pseudo_pd", {{4, M::POSITION}, {11, M::POSITION_PSEUDO_PD}}, nullptr},
    {"ankles_effort",
     {{4, M::KINETIC}, {5, M::KINETIC}, {10, M::KINETIC}, {11, M::KINETIC}},
     nullptr},
    {"wrists_current",
     {{23, M::CURRENT}, {24, M::CURRENT}, {30, M::CURRENT}, {31, M::CURRENT}},
     nullptr},
    {"wrists_velocity",
     {{23, M::VELOCITY}, {24, M::VELOCITY}, {30, M::VELOCITY}, {31, M::VELOCITY}},
     nullptr},
    {"wrists_none_and_other",
     {{23, M::NONE}, {24, M::OTHER}, {30, M::NONE}, {31, M::NONE}},
     nullptr},
    {"other_joints_in_any_mode", {{3, M::KINETIC}, {21, M::CURRENT}, {17, M::NONE}}, nullptr},
    {"left_ankle_pair_effort", {{4, M::KINETIC}, {5, M::KINETIC}}, "ankle"},
    {"one_ankle_joint_none", {{5, M::NONE}}, "ankle"},
    {"right_ankle_velocity", {{10, M::VELOCITY}, {11, M::VELOCITY}}, "ankle"},
    {"left_wrist_pair_velocity", {{23, M::VELOCITY}, {24, M::VELOCITY}}, "wrist"},
    {"one_wrist_joint_current", {{31, M::CURRENT}}, "wrist"},
    {"neck_split", {{15, M::PD}, {16, M::KINETIC}}, "neck?"},
    {"neck_none_and_pd", {{15, M::NONE}}, "neck?"},
};

TEST_P(Qv1StageModes, AStageIsDrivenInOneConversionOrItsModesAreNamed) {
  const auto& [mechanism, c] = GetParam();
  const auto r = create_qv1_robot(mechanism);
  ASSERT_TRUE(r);
  std::vector<int> modes(32, value_of(M::PD));
  for (const auto& [j, m] : c.changed) modes[static_cast<std::size_t>(j)] = value_of(m);
  std::string expected = c.conflict ? c.conflict : "";
  if (expected == "neck?") expected = r->revision().neck ? "neck" : "";
  const auto conflict = r->control_modes_conflict(modes);
  if (expected.empty()) {
    EXPECT_FALSE(conflict) << *conflict;
    return;
  }
  ASSERT_TRUE(conflict);
  const std::string joints = expected == "ankle"   ? "4, 5, 10, 11"
                             : expected == "wrist" ? "23, 24, 30, 31"
                                                   : "15, 16";
  EXPECT_EQ(conflict->rfind(
                "the " + expected + " linkage joints " + joints + " cannot be driven in modes ", 0),
            0u)
      << *conflict;
  EXPECT_NE(conflict->find("they must all be position-like (POSITION, PD), all VELOCITY, all "
                           "EFFORT, all CURRENT, or all NONE or OTHER"),
            std::string::npos)
      << *conflict;
}

INSTANTIATE_TEST_SUITE_P(All, Qv1StageModes,
                         ::testing::Combine(::testing::Values("T1", "T1V2", "T1V3", "T2", "T3"),
                                            ::testing::ValuesIn(kModesCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

class Qv1RoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(Qv1RoundTrip, MeasuredPoseSentBackIsTheIdentity) {
  load_config(kT3Encoders);
  const auto r = create_qv1_robot(GetParam());
  // Actuator angles of a pose well inside every linkage's reach.
  struct Pair {
    std::shared_ptr<LinkagePair> solver;
    int a, b;
    std::array<double, 2> pose;  // URDF values of slots a, b
  };
  std::vector<Pair> pairs{{r->parallel_ankle_left, 4, 5, {-8.0, 4.0}},
                          {r->parallel_ankle_right, 10, 11, {6.0, -3.0}},
                          {r->parallel_wrist_left, 23, 24, {7.0, -9.0}},
                          {r->parallel_wrist_right, 30, 31, {-5.0, 11.0}}};
  if (r->parallel_head) pairs.push_back({r->parallel_head, 15, 16, {4.0, -6.0}});
  std::array<double, 32> joint_space{};
  for (int i = 0; i < 32; ++i) joint_space[i] = 0.3 * i - 4.0;
  for (const auto& p : pairs) {
    PairValues pose;
    pose.position = p.pose;
    const PairValues act = p.solver->inverse(pose);
    joint_space[p.a] = act.position[0];
    joint_space[p.b] = act.position[1];
  }
  for (int i = 0; i < 32; ++i) {
    r->actuators[i]->measured_position = r->joints[i]->direction * joint_space[i];
  }
  r->flag_calibration = FlagState::SET;
  r->control_loop_intf_update_state();
  for (const auto& p : pairs) {
    EXPECT_NEAR(r->joint_urdf_group_measured_position[p.a], p.pose[0], kFitTolerance) << p.a;
    EXPECT_NEAR(r->joint_urdf_group_measured_position[p.b], p.pose[1], kFitTolerance) << p.b;
  }
  ControlRecord rec = ControlRecord::zeros(32);
  std::fill(rec.control_mode.begin(), rec.control_mode.end(), value_of(JointControlMode::POSITION));
  const auto state = r->control_loop_get_state();
  std::copy_n(state.at("joint_position").begin(), 32, rec.position.begin());
  ASSERT_EQ(r->control_loop_set_control(&rec), FunctionResult::SUCCESS);
  for (int i = 0; i < 32; ++i) {
    EXPECT_NEAR(r->joints[i]->target_position, joint_space[i], kFitTolerance)
        << GetParam() << " joint " << i;
  }
  r->update();
  EXPECT_NE(r->task_command, TaskMenuRobotBase::TASK_SERVO_OFF);
  gl_config().clear();
}

INSTANTIATE_TEST_SUITE_P(All, Qv1RoundTrip, ::testing::Values("T1", "T1V2", "T1V3", "T2", "T3"));

// Every linkage pair as the robot's solvers give it (the simulated body's weight goes through the
// same): an actuator's rate and torque count the way its angle counts, so the rate is the angle's
// derivative and rate times torque its power, both ways; forward still undoes inverse. Through
// the neck's solver as it stands (both actuators' rates and the l actuator's torque counted
// against their angles), a commanded +1°/s came out at -1°/s of the angles' own rate, and a
// pitch torque of 1 N·m came out as none at the pitch and -0.63 N·m at the roll.
class Qv1LinkageCounting : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { load_config(kT3Encoders); }
  void TearDown() override { gl_config().clear(); }

  struct Pair {
    const char* name;
    std::shared_ptr<LinkagePair> solver;
  };
  static std::vector<Pair> pairs(const RobotQV1T1& r) {
    std::vector<Pair> out{{"ankle left", r.parallel_ankle_left},
                          {"ankle right", r.parallel_ankle_right},
                          {"wrist left", r.parallel_wrist_left},
                          {"wrist right", r.parallel_wrist_right}};
    if (r.parallel_head) out.push_back({"neck", r.parallel_head});
    return out;
  }
  // Poses in slot order (degrees), inside every linkage's range and reach.
  static constexpr std::array<std::array<double, 2>, 5> kPoses{
      {{0.0, 0.0}, {12.0, -8.0}, {-10.0, 6.0}, {5.0, 14.0}, {-15.0, -12.0}}};

  static double power(const std::array<double, 2>& rate, const std::array<double, 2>& torque) {
    return rate[0] * torque[0] + rate[1] * torque[1];
  }
};

TEST_P(Qv1LinkageCounting, RatesAreTheAnglesDerivativesAndPowerIsKept) {
  const auto r = create_qv1_robot(GetParam());
  ASSERT_TRUE(r);
  constexpr double h = 1e-3;  // degrees
  for (const auto& [name, solver] : pairs(*r)) {
    for (const auto& pose : kPoses) {
      SCOPED_TRACE(::testing::Message() << name << " at " << pose[0] << ", " << pose[1]);
      // One joint turning at 1°/s: its actuators turn as their angles do.
      for (std::size_t axis = 0; axis < 2; ++axis) {
        PairValues unit{pose, {0.0, 0.0}, {0.0, 0.0}};
        unit.velocity[axis] = 1.0;
        PairValues plus = unit, minus = unit;
        plus.position[axis] += h;
        minus.position[axis] -= h;
        const auto rates = solver->inverse(unit).velocity;
        const auto up = solver->inverse(plus).position;
        const auto down = solver->inverse(minus).position;
        for (std::size_t k = 0; k < 2; ++k) {
          EXPECT_NEAR(rates[k], (up[k] - down[k]) / (2.0 * h), 1e-3)
              << "axis " << axis << ", " << k;
        }
      }
      // Power in the actuators' own counting, commanded and measured.
      const PairValues joints{pose, {7.0, -3.0}, {1.5, 2.5}};
      const PairValues actuators = solver->inverse(joints);
      EXPECT_NEAR(power(actuators.velocity, actuators.torque),
                  power(joints.velocity, joints.torque), 1e-9);
      const PairValues measured{actuators.position, {4.0, -9.0}, {0.5, -1.25}};
      const PairValues out = solver->forward(measured);
      EXPECT_NEAR(power(out.velocity, out.torque), power(measured.velocity, measured.torque), 1e-9);
      // Forward gives back what inverse was given, to its fitted accuracy: rates and torques
      // within 1.5 % of the larger of the two.
      const PairValues back = solver->forward(actuators);
      for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_NEAR(back.position[k], pose[k], 0.06) << k;
        EXPECT_NEAR(back.velocity[k], joints.velocity[k], 0.015 * 7.0) << k;
        EXPECT_NEAR(back.torque[k], joints.torque[k], 0.015 * 2.5) << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Revisions, Qv1LinkageCounting, ::testing::Values("T1", "T2", "T3"),
                         [](const auto& info) { return std::string(info.param); });

// The T2's neck on its tick: actuators read turning as a pose's angles do, the rates published are
// the pose's own, the power published is the actuators'; the rates and torques commanded at the
// pose measured are the actuators' that give them, rate for rate and power for power. Mixed alike
// both ways, the published rate read the pose's negated and a commanded rate turned the actuators
// against it, which comparing published with commanded values could not see.
TEST(Qv1NeckTick, PublishedAndCommandedRatesAndTorquesAreTheActuatorsOwn) {
  load_config(kT3Encoders);
  const auto r = create_qv1_robot("T2");
  ASSERT_TRUE(r && r->parallel_head);
  constexpr int kPitch = 15, kRoll = 16;
  constexpr double h = 1e-3;  // degrees
  struct Case {
    std::array<double, 2> pose;      // pitch, roll (degrees)
    std::array<double, 2> rate;      // degrees per second
    std::array<double, 2> torque;    // N·m commanded at the joints
    std::array<double, 2> measured;  // N·m read at the actuators
  };
  const Case cases[] = {
      {{0.0, 0.0}, {10.0, 0.0}, {2.0, 0.0}, {0.8, -0.3}},
      {{0.0, 0.0}, {0.0, -10.0}, {0.0, 2.0}, {-0.5, -0.5}},
      {{12.0, -8.0}, {-6.0, 9.0}, {1.0, -1.5}, {0.3, 1.1}},
      {{-10.0, 6.0}, {4.0, 4.0}, {-2.0, 0.5}, {-1.0, 0.2}},
  };
  r->flag_calibration = FlagState::SET;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pose " << c.pose[0] << ", " << c.pose[1]);
    const auto at = [&](double s) {
      return r->_calculate_parallel_head_inverse_position(c.pose[0] + s * c.rate[0],
                                                          c.pose[1] + s * c.rate[1]);
    };
    const auto angles = at(0.0);
    const auto up = at(h), down = at(-h);
    const std::array<double, 2> turning{(up[0] - down[0]) / (2.0 * h),
                                        (up[1] - down[1]) / (2.0 * h)};
    for (const auto& [slot, k] : {std::pair{kPitch, 0}, std::pair{kRoll, 1}}) {
      auto& a = *r->actuators[slot];
      const double d = r->joints[slot]->direction;
      a.measured_position = d * angles[k];
      a.measured_velocity = d * turning[k];
      a.measured_kinetic = d * c.measured[k] / r->joints[slot]->kinetic_reduction_ratio;
    }
    r->control_loop_intf_update_state();
    ASSERT_NEAR(r->joint_group_measured_velocity[kPitch], turning[0], 1e-9);
    ASSERT_NEAR(r->joint_group_measured_kinetic[kRoll], c.measured[1], 1e-9);
    const double scale = std::max(std::abs(c.rate[0]), std::abs(c.rate[1]));
    EXPECT_NEAR(r->joint_urdf_group_measured_velocity[kPitch], c.rate[0], 0.015 * scale);
    EXPECT_NEAR(r->joint_urdf_group_measured_velocity[kRoll], c.rate[1], 0.015 * scale);
    const auto& v = r->joint_urdf_group_measured_velocity;
    const auto& t = r->joint_urdf_group_measured_kinetic;
    EXPECT_NEAR(v[kPitch] * t[kPitch] + v[kRoll] * t[kRoll],
                turning[0] * c.measured[0] + turning[1] * c.measured[1], 1e-9);

    const auto rates = r->_calculate_parallel_head_inverse_velocity(c.rate[0], c.rate[1]);
    const auto torques = r->_calculate_parallel_head_inverse_kinetic(c.torque[0], c.torque[1]);
    const double fastest = std::max(std::abs(turning[0]), std::abs(turning[1]));
    EXPECT_NEAR(rates[0], turning[0], 0.015 * fastest);
    EXPECT_NEAR(rates[1], turning[1], 0.015 * fastest);
    EXPECT_NEAR(rates[0] * torques[0] + rates[1] * torques[1],
                c.rate[0] * c.torque[0] + c.rate[1] * c.torque[1], 1e-9);
  }
  EXPECT_NE(r->task_command, TaskMenuRobotBase::TASK_SERVO_OFF);
  gl_config().clear();
}

TEST(Qv1BaseEstimation, BuiltFromTheLowerLimbDescriptionAndFedEveryTick) {
  load_config("robot: {state_estimator: true}\nsensor_usb_imu: {usb: [sim-est]}\n");
  const auto r = create_qv1_robot("T1");
  ASSERT_TRUE(r->state_estimator);
  r->flag_calibration = FlagState::SET;
  // Knees bent (straight legs are the leg Jacobians' singular pose).
  for (const auto& [joint, deg] : {std::pair{2, -15.0}, {3, 30.0}, {8, -15.0}, {9, 30.0}}) {
    r->actuators[joint]->measured_position = r->joints[joint]->direction * deg;
  }
  for (int i = 0; i < 20; ++i) r->control_loop_intf_update_state();
  const auto s = r->control_loop_get_state();
  // Standing still and level: no speed worth the name, and the height is a height (the default
  // until a foot has been in stance).
  for (double v : s.at("base_estimate_xyz_vel")) {
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_LT(std::abs(v), 0.5);
  }
  EXPECT_GT(s.at("base_estimate_xyz")[2], 0.0);
  // Without the setting there is none, and the base state keeps its defaults.
  load_config("");
  EXPECT_FALSE(create_qv1_robot("T1")->state_estimator);
  gl_config().clear();
}

// A client's target for a linkage pair, bounded to what the pair reaches (linkage_reach_bound):
// across and past each joint's range, alone and together, every bounded target converts, with
// both actuators inside their rows, so the tick switches no servo off and no actuator's own clip
// turns the pair elsewhere. One the pair reaches is kept as sent; one it does not is brought to
// the edge of the reach on the line from the neutral pose to it (past each joint's range
// clipped first), each joint on its own side, neither dropped to 0, and the whole line up to it
// reaches. Without the bound, the left wrist at roll 50°, pitch 35° and the T2 neck at pitch
// -170° did not convert at all, and the wrist at roll 50°, pitch 10° had its actuators clipped
// to (34.95°, -34.95°), which turned it to pitch 0.
struct ReachCase {
  const char* mechanism;
  const char* name;
  int a, b;  // slots
};

void PrintTo(const ReachCase& c, std::ostream* out) { *out << c.mechanism << "_" << c.name; }

class Qv1LinkageReach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(Qv1LinkageReach, ATargetIsKeptOrBroughtToTheEdgeOfTheReachOnItsSide) {
  const ReachCase& c = GetParam();
  load_config(kT3Encoders);
  const auto r = create_qv1_robot(c.mechanism);
  r->flag_calibration = FlagState::SET;
  const auto bound = r->linkage_reach_bound();
  ASSERT_TRUE(bound);
  const std::map<int, std::shared_ptr<LinkagePair>> solvers{{4, r->parallel_ankle_left},
                                                            {10, r->parallel_ankle_right},
                                                            {23, r->parallel_wrist_left},
                                                            {30, r->parallel_wrist_right},
                                                            {15, r->parallel_head}};
  const LinkagePair& solver = *solvers.at(c.a);
  const auto described = velmora_robot_descriptions::joint_limits(qv1_description(r->revision()));
  const auto names = qv1_description_joints(r->revision());
  const auto range = [&](int slot) {
    for (const auto& l : described) {
      if (l.name == names[slot]) return std::array<double, 2>{degrees(l.lower), degrees(l.upper)};
    }
    throw std::invalid_argument(names[slot]);
  };
  const std::array<std::array<double, 2>, 2> ranges{range(c.a), range(c.b)};
  const auto& tr = r->description.transmissions;
  // What the tick's own solver makes of a pose: its actuators, if it converts with both inside
  // their rows.
  const auto actuators = [&](const std::array<double, 2>& pose) -> std::optional<PairValues> {
    for (int k = 0; k < 2; ++k) {
      if (pose[k] < ranges[k][0] || pose[k] > ranges[k][1]) return std::nullopt;
    }
    try {
      const PairValues a = solver.inverse({pose, {}, {}});
      const std::size_t slot[2] = {static_cast<std::size_t>(c.a), static_cast<std::size_t>(c.b)};
      for (int k = 0; k < 2; ++k) {
        if (a.position[k] < tr[slot[k]].min_position || a.position[k] > tr[slot[k]].max_position)
          return std::nullopt;
      }
      return a;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };

  std::vector<std::array<double, 2>> targets{{50.0, 35.0}, {50.0, 10.0}, {50.0, 30.0},
                                             {45.0, 35.0}, {30.0, 30.0}, {-170.0, 0.0}};
  // Each joint from 40° below its range to 40° above, alone and with the other.
  const auto grid = [&](int k) {
    std::vector<double> v{0.0};
    for (double x = ranges[k][0] - 40.0; x <= ranges[k][1] + 40.0; x += 4.0) v.push_back(x);
    return v;
  };
  for (const double x : grid(0)) {
    for (const double y : grid(1)) targets.push_back({x, y});
  }
  int kept = 0, moved = 0;
  for (const auto& target : targets) {
    SCOPED_TRACE(::testing::Message() << "target " << target[0] << ", " << target[1]);
    std::vector<double> command(32, 1.0);
    command[c.a] = target[0];
    command[c.b] = target[1];
    bound(command);
    for (int i = 0; i < 32; ++i) {
      if (i != c.a && i != c.b) {
        ASSERT_EQ(command[i], 1.0) << "joint " << i << ", not this pair's";
      }
    }
    const std::array<double, 2> got{command[c.a], command[c.b]};
    const auto solved = actuators(got);
    ASSERT_TRUE(solved) << "bounded to " << got[0] << ", " << got[1];
    if (actuators(target)) {
      ++kept;
      ASSERT_EQ(got, target);
    } else {
      ++moved;
      // On the line from the neutral pose to the target clipped to the joints' ranges.
      std::array<double, 2> clip{};
      for (int k = 0; k < 2; ++k) clip[k] = std::clamp(target[k], ranges[k][0], ranges[k][1]);
      const std::size_t along = std::abs(clip[0]) >= std::abs(clip[1]) ? 0 : 1;
      const double s = got[along] / clip[along];
      ASSERT_GT(s, 0.0);
      ASSERT_LE(s, 1.0);
      for (int k = 0; k < 2; ++k) {
        ASSERT_NEAR(got[k], s * clip[k], 1e-9);
        if (clip[k] != 0.0) {
          EXPECT_EQ(std::signbit(got[k]), std::signbit(clip[k])) << "joint " << k;
          EXPECT_GT(std::abs(got[k]), 0.01) << "joint " << k << " dropped to 0";
        }
      }
      // At the edge: 0.01° further along the line does not reach, and all of it up to there does.
      if (s < 1.0) {
        const double step = 0.01 / std::hypot(clip[0], clip[1]);
        EXPECT_FALSE(actuators({(s + step) * clip[0], (s + step) * clip[1]}))
            << "the reach goes on past " << got[0] << ", " << got[1];
      }
      for (int n = 1; n < 20; ++n) {
        const double f = s * n / 20.0;
        ASSERT_TRUE(actuators({f * clip[0], f * clip[1]})) << "a gap in the reach at " << f;
      }
    }
    // And the tick converts it: the pair's actuators get what the solver gives, no servo off.
    ControlRecord rec = ControlRecord::zeros(32);
    std::fill(rec.control_mode.begin(), rec.control_mode.end(), value_of(JointControlMode::PD));
    rec.position[c.a] = got[0];
    rec.position[c.b] = got[1];
    ASSERT_EQ(r->control_loop_set_control(&rec), FunctionResult::SUCCESS);
    EXPECT_DOUBLE_EQ(r->joints[c.a]->target_position, solved->position[0]);
    EXPECT_DOUBLE_EQ(r->joints[c.b]->target_position, solved->position[1]);
    ASSERT_NE(r->task_command, TaskMenuRobotBase::TASK_SERVO_OFF);
  }
  EXPECT_GT(kept, 20);
  EXPECT_GT(moved, 20);
  gl_config().clear();
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, Qv1LinkageReach,
    ::testing::Values(ReachCase{"T1", "left_ankle", 4, 5}, ReachCase{"T1", "right_ankle", 10, 11},
                      ReachCase{"T1", "left_wrist", 23, 24}, ReachCase{"T1", "right_wrist", 30, 31},
                      ReachCase{"T2", "neck", 15, 16}, ReachCase{"T2", "left_ankle", 4, 5},
                      ReachCase{"T3", "left_wrist", 23, 24}),
    [](const auto& info) { return std::string(info.param.mechanism) + "_" + info.param.name; });

// Bounding a whole command, every pair of it past its reach, allocates nothing: the conversions
// it tries say "none" where the solver's inverse would throw (an exception allocates).
TEST(Qv1LinkageReachBound, AllocatesNothing) {
  load_config(kT3Encoders);
  for (const char* mechanism : {"T1", "T2"}) {
    SCOPED_TRACE(mechanism);
    const auto r = create_qv1_robot(mechanism);
    const auto bound = r->linkage_reach_bound();
    ASSERT_TRUE(bound);
    std::vector<double> command(32, 0.0);
    for (const int j : {4, 10, 15, 23, 30}) command[j] = -170.0;
    for (const int j : {5, 11, 16, 24, 31}) command[j] = 35.0;
    const std::vector<double> sent = command;
    allocations = 0;
    counting_allocations = true;
    bound(command);
    counting_allocations = false;
    EXPECT_EQ(allocations, 0u);
    EXPECT_NE(command, sent);
  }
  gl_config().clear();
}

}  // namespace
}  // namespace velmora_qvx::robot::qv1
