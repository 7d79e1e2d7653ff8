// Client records through the whole output path of a tick: record -> joints -> actuators -> the
// packets the devices are sent.
#include "velmora_core/control_targets.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "support/log_capture.hpp"
#include "support/pd_loop_model.hpp"

#include "fake_device_link.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_core/robot_torvi.hpp"

namespace velmora_core {
namespace {

using testing::FakeDeviceLink;
using Id = ZDFastIdentifier;

constexpr double kRad = std::numbers::pi / 180.0;
const char* const kIps[] = {"127.0.0.80", "127.0.0.81", "127.0.0.82"};

// Three joints with different transmissions:
//   joint 0: direction +1, home 0,  kinematic ratio 1, kinetic ratio 1
//   joint 1: direction -1, home 10, kinematic ratio 2, kinetic ratio 2
//   joint 2: direction +1, home 0,  kinematic ratio 1, kinetic ratio 3
class ThreeJointRobot : public RobotTORVI {
 public:
  explicit ThreeJointRobot(std::shared_ptr<FakeDeviceLink> link) : link_(std::move(link)) {}

 protected:
  FunctionResult construct() override {
    const double direction[] = {1.0, -1.0, 1.0};
    const double home[] = {0.0, 10.0, 0.0};
    const double kinematic[] = {1.0, 2.0, 1.0};
    const double kinetic[] = {1.0, 2.0, 3.0};
    for (int i = 0; i < 3; ++i) {
      actuators.push_back(std::make_shared<ActuatorZDVDR>(kIps[i], std::nullopt, link_));
      joints.push_back(std::make_shared<JointRotary>(actuators.back(), direction[i], home[i],
                                                     -360.0, 360.0, kinematic[i], kinetic[i]));
    }
    actuator_group = std::make_shared<ActuatorZDVDRGroup>(actuators);
    joint_group = std::make_shared<JointGroup>(joints, actuator_group);
    return FunctionResult::SUCCESS;
  }

 private:
  std::shared_ptr<FakeDeviceLink> link_;
};

struct Rig {
  std::shared_ptr<FakeDeviceLink> link = std::make_shared<FakeDeviceLink>();
  std::shared_ptr<ThreeJointRobot> robot = RobotTORVI::create<ThreeJointRobot>(link);

  Rig() {
    // Actuator readings: position (deg), velocity (deg/s), torque.
    link->readings[kIps[0]] = {10.0, 0.0, 0.0};
    link->readings[kIps[1]] = {-10.0, 4.0, 0.0};
    link->readings[kIps[2]] = {0.0, 0.0, 0.0};
    robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
    tick();
    link->sent.clear();
  }
  FunctionResult tick() {
    robot->control_loop_intf_update_state();
    robot->control_loop_intf_algorithm();
    return robot->control_loop_intf_output_control();
  }
};

constexpr int P = value_of(JointControlMode::POSITION);
constexpr int PSEUDO = value_of(JointControlMode::POSITION_PSEUDO_PD);
constexpr int V = value_of(JointControlMode::VELOCITY);
constexpr int K = value_of(JointControlMode::KINETIC);
constexpr int C = value_of(JointControlMode::CURRENT);
constexpr int PD = value_of(JointControlMode::PD);
constexpr int NONE = value_of(JointControlMode::NONE);
constexpr int OTHER = value_of(JointControlMode::OTHER);

// What one actuator is expected to send after the record's tick, and the loop gains it holds.
struct Expect {
  std::vector<Id> packets;  // empty: nothing at all
  double value = 0.0;       // of the set packet
  double position_kp = 0.0, velocity_kp = 0.0, velocity_ki = 0.0;
};

struct RecordCase {
  const char* name;
  std::vector<int> modes;
  Expect expect[3];
};

// Every record has the same entries; only the modes differ:
//   position 20, velocity 30, effort 6, current 1.5, position kp 7, velocity kp 8, velocity ki
//   5, PD kp 100, PD kd 5.
ControlRecord record_with(const std::vector<int>& modes) {
  auto r = ControlRecord::zeros(3);
  r.control_mode = modes;
  r.position.assign(3, 20.0);
  r.velocity.assign(3, 30.0);
  r.effort.assign(3, 6.0);
  r.current.assign(3, 1.5);
  r.position_control_kp.assign(3, 7.0);
  r.velocity_control_kp.assign(3, 8.0);
  r.velocity_control_ki.assign(3, 5.0);
  r.pd_control_kp.assign(3, 100.0);
  r.pd_control_kd.assign(3, 5.0);
  return r;
}

// Position targets in actuator degrees: joint 1 is reversed, 10 deg from home, geared 2:1.
constexpr double kPos0 = 20.0, kPos1 = -60.0, kPos2 = 20.0;
// PD torques on the readings: joint 0 sits 10 deg below its target; joint 1 (at -5 deg, moving
// at -2 deg/s) is 25 deg from its target, which is -60 deg on its actuator; joint 2 is 20 deg
// from it.
const double kPd0 = 100.0 * 10.0 * kRad;
const double kPd1 = -(100.0 * 25.0 + 5.0 * 2.0) * kRad / 2.0;
const double kPd2 = 100.0 * 20.0 * kRad / 3.0;
// Pseudo-PD of stiffness 100 and damping 5: position loop 20, velocity loop 5, no integral.
const Expect kPseudo0{{Id::MODE_POSITION, Id::SET_POSITION}, kPos0, 20.0, 5.0, 0.0};
const Expect kPseudo1{{Id::MODE_POSITION, Id::SET_POSITION}, kPos1, 20.0, 5.0, 0.0};

const RecordCase kCases[] = {
    {"position",
     {P, P, P},
     {{{Id::MODE_POSITION, Id::SET_POSITION}, kPos0, 7, 8, 5},
      {{Id::MODE_POSITION, Id::SET_POSITION}, kPos1, 7, 8, 5},
      {{Id::MODE_POSITION, Id::SET_POSITION}, kPos2, 7, 8, 5}}},
    {"pseudo_pd",
     {PSEUDO, PSEUDO, PSEUDO},
     {kPseudo0, kPseudo1, {{Id::MODE_POSITION, Id::SET_POSITION}, kPos2, 20.0, 5.0, 0.0}}},
    {"velocity",
     {V, V, V},
     {{{Id::MODE_VELOCITY, Id::SET_VELOCITY}, 30.0, 0, 8, 5},
      {{Id::MODE_VELOCITY, Id::SET_VELOCITY}, -60.0, 0, 8, 5},
      {{Id::MODE_VELOCITY, Id::SET_VELOCITY}, 30.0, 0, 8, 5}}},
    {"kinetic",
     {K, K, K},
     {{{Id::MODE_TORQUE, Id::SET_TORQUE}, 6.0},
      {{Id::MODE_TORQUE, Id::SET_TORQUE}, -3.0},
      {{Id::MODE_TORQUE, Id::SET_TORQUE}, 2.0}}},
    {"current",
     {C, C, C},
     {{{Id::MODE_CURRENT, Id::SET_CURRENT}, 1.5},
      {{Id::MODE_CURRENT, Id::SET_CURRENT}, -1.5},
      {{Id::MODE_CURRENT, Id::SET_CURRENT}, 1.5}}},
    {"pd",
     {PD, PD, PD},
     {{{Id::MODE_TORQUE, Id::SET_TORQUE}, kPd0},
      {{Id::MODE_TORQUE, Id::SET_TORQUE}, kPd1},
      {{Id::MODE_TORQUE, Id::SET_TORQUE}, kPd2}}},
    {"pseudo_pd_pd_none",
     {PSEUDO, PD, NONE},
     {kPseudo0, {{Id::MODE_TORQUE, Id::SET_TORQUE}, kPd1}, {}}},
    {"kinetic_velocity_current",
     {K, V, C},
     {{{Id::MODE_TORQUE, Id::SET_TORQUE}, 6.0},
      {{Id::MODE_VELOCITY, Id::SET_VELOCITY}, -60.0, 0, 8, 5},
      {{Id::MODE_CURRENT, Id::SET_CURRENT}, 1.5}}},
    {"none_position_pseudo_pd",
     {NONE, P, PSEUDO},
     {{},
      {{Id::MODE_POSITION, Id::SET_POSITION}, kPos1, 7, 8, 5},
      {{Id::MODE_POSITION, Id::SET_POSITION}, kPos2, 20.0, 5.0, 0.0}}},
    {"other_position_pd",
     {OTHER, P, PD},
     {{},
      {{Id::MODE_POSITION, Id::SET_POSITION}, kPos1, 7, 8, 5},
      {{Id::MODE_TORQUE, Id::SET_TORQUE}, kPd2}}},
};

class RecordToDevices : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordToDevices, EachActuatorSendsTheModeAndSetPointOfItsJoint) {
  const RecordCase& c = GetParam();
  Rig rig;
  rig.robot->set_control_record(record_with(c.modes));
  ASSERT_EQ(rig.tick(), FunctionResult::SUCCESS);
  for (int i = 0; i < 3; ++i) {
    const Expect& e = c.expect[i];
    SCOPED_TRACE(kIps[i]);
    EXPECT_EQ(rig.link->commands_to(kIps[i]), e.packets);
    if (e.packets.empty()) continue;
    std::optional<float> value;
    for (const auto& s : rig.link->sent) {
      if (s.ip == kIps[i] && s.value) value = s.value;
    }
    ASSERT_TRUE(value.has_value());
    EXPECT_NEAR(*value, e.value, 1e-4);
    const ControlTargets& a = *rig.robot->actuators[i];
    if (e.packets.front() == Id::MODE_POSITION || e.packets.front() == Id::MODE_VELOCITY) {
      EXPECT_DOUBLE_EQ(a.target_velocity_control_kp, e.velocity_kp);
      EXPECT_DOUBLE_EQ(a.target_velocity_control_ki, e.velocity_ki);
    }
    if (e.packets.front() == Id::MODE_POSITION) {
      EXPECT_DOUBLE_EQ(a.target_position_control_kp, e.position_kp);
    }
  }

  // The next tick sends only the set-points: the modes are already on the devices.
  rig.link->sent.clear();
  ASSERT_EQ(rig.tick(), FunctionResult::SUCCESS);
  for (int i = 0; i < 3; ++i) {
    const auto& packets = c.expect[i].packets;
    EXPECT_EQ(rig.link->commands_to(kIps[i]),
              packets.empty() ? std::vector<Id>{} : std::vector<Id>{packets.back()})
        << kIps[i];
  }
}

INSTANTIATE_TEST_SUITE_P(EveryModeAndMixes, RecordToDevices, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A joint whose mode becomes NONE or OTHER goes on with the command last applied to it, in its
// mode, whatever the record's entries for it say now; the other joints take the new record.
TEST(RecordToDevicesKeep, NoneAndOtherKeepTheCommandLastApplied) {
  for (const int keep : {NONE, OTHER}) {
    SCOPED_TRACE(keep);
    Rig rig;
    rig.robot->set_control_record(record_with({P, P, P}));
    ASSERT_EQ(rig.tick(), FunctionResult::SUCCESS);
    auto moved = record_with({keep, P, P});
    moved.position.assign(3, 50.0);
    moved.position_control_kp.assign(3, 70.0);
    rig.robot->set_control_record(moved);
    rig.link->sent.clear();
    ASSERT_EQ(rig.tick(), FunctionResult::SUCCESS);
    const ControlTargets& kept = *rig.robot->actuators[0];
    EXPECT_EQ(kept.target_control_mode, JointControlMode::POSITION);
    EXPECT_DOUBLE_EQ(kept.target_position, kPos0);
    EXPECT_DOUBLE_EQ(kept.target_position_control_kp, 7.0);
    EXPECT_EQ(rig.link->commands_to(kIps[0]), std::vector<Id>{Id::SET_POSITION});
    EXPECT_DOUBLE_EQ(rig.robot->actuators[2]->target_position, 50.0);
    EXPECT_DOUBLE_EQ(rig.robot->actuators[2]->target_position_control_kp, 70.0);
  }
}

// A pseudo-PD record converts the record's PD gains once: the joint's own PD gains (stale from
// an earlier PD command) play no part in what the actuator gets.
TEST(RecordToDevicesPseudoPd, StaleJointPdGainsDoNotReplaceTheRecordsConversion) {
  Rig rig;
  rig.robot->joints[0]->set_target_pd_control_kp(900.0);
  rig.robot->joints[0]->set_target_pd_control_kd(3.0);
  auto record = record_with({PSEUDO, NONE, NONE});
  record.pd_control_kp[0] = 200.0;
  record.pd_control_kd[0] = 10.0;
  rig.robot->set_control_record(record);
  rig.tick();
  const ControlTargets& a = *rig.robot->actuators[0];
  EXPECT_DOUBLE_EQ(a.target_position_control_kp, 20.0);
  EXPECT_DOUBLE_EQ(a.target_velocity_control_kp, 10.0);
  EXPECT_DOUBLE_EQ(a.target_velocity_control_ki, 0.0);
}

// Joints listed as withheld keep their position target; everything else of the entry applies.
TEST(ApplyRecordEntry, WithheldPositionKeepsTheTargetButTakesGainsAndMode) {
  ControlTargets t;
  t.target_position = -4.0;
  const auto record = record_with({PD, PD, PD});
  apply_record_entry(t, record, 1, /*withhold_position=*/true);
  EXPECT_EQ(t.target_control_mode, JointControlMode::PD);
  EXPECT_DOUBLE_EQ(t.target_position, -4.0);
  EXPECT_DOUBLE_EQ(t.target_pd_control_kp, 100.0);
  apply_record_entry(t, record_with({NONE, NONE, NONE}), 1);
  EXPECT_EQ(t.target_control_mode, JointControlMode::PD);  // NONE changes nothing
}

// A joint commanded to a reading sends its actuator what reading back gives again: the reading
// kernel is the inverse of the command's, for every transmission the robots use (reversed,
// homed, geared, torque-scaled). Outside the limits the command clamps; the reading does not.
TEST(JointReading, InvertsTheCommandOfEveryQuantity) {
  const JointTransmission transmissions[] = {
      {},
      {-1.0, 0.0, -90.0, 90.0, 1.0, 1.0},
      {1.0, 30.0, -90.0, 90.0, 1.0, 1.0},
      {-1.0, -12.5, -90.0, 90.0, 2.0, 3.751},
  };
  const Reading joint{40.0, -15.0, 2.5, 0.75};
  for (const auto& tr : transmissions) {
    ControlTargets j;
    ControlTargets a;
    Reading actuator;
    for (const auto mode : {JointControlMode::POSITION, JointControlMode::VELOCITY,
                            JointControlMode::KINETIC, JointControlMode::CURRENT}) {
      j.target_control_mode = mode;
      j.target_position = joint.position;
      j.target_velocity = joint.velocity;
      j.target_kinetic = joint.kinetic;
      j.target_current = joint.current;
      joint_to_actuator(j, tr, a);
    }
    actuator = {a.target_position, a.target_velocity, a.target_kinetic, a.target_current};
    const Reading back = joint_reading(tr, actuator);
    EXPECT_NEAR(back.position, joint.position, 1e-12) << tr.home_position;
    EXPECT_NEAR(back.velocity, joint.velocity, 1e-12) << tr.home_position;
    EXPECT_NEAR(back.kinetic, joint.kinetic, 1e-12) << tr.home_position;
    EXPECT_NEAR(back.current, joint.current, 1e-12) << tr.home_position;

    j.target_control_mode = JointControlMode::POSITION;
    j.target_position = 500.0;
    joint_to_actuator(j, tr, a);
    actuator.position = a.target_position;
    EXPECT_NEAR(joint_reading(tr, actuator).position, tr.max_position, 1e-12);
    actuator.position *= 1.5;
    EXPECT_GT(std::abs(joint_reading(tr, actuator).position), std::abs(tr.max_position));
  }
}

// What a device is sent for one actuator's targets under its rating: a torque (commanded or the
// PD law's), a current and a velocity within the rating, an ordinary one as it is, and nothing at
// all for a set-point a packet cannot carry. A PD law whose gain overflows asks for all there is,
// in the direction of its sign; one whose two terms overflow against each other asks for nothing.
struct BoundCase {
  const char* name;
  JointControlMode mode;
  double target;  // the mode's target; in PD mode its kp (per radian)
  double kd = 0.0;
  std::optional<double> sent;  // none: nothing is sent
  bool limited = false;
  bool rated = true;
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

class DeviceCommandBounds : public ::testing::TestWithParam<BoundCase> {};

constexpr double kLargest = std::numeric_limits<double>::max();
// PD readings: 10 degrees below the target, moving towards it at 4 degrees per second.
constexpr double kPdTarget = 20.0, kPdPosition = 10.0, kPdVelocity = 4.0;

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceCommandBounds,
    ::testing::Values(
        BoundCase{"position", JointControlMode::POSITION, 20.0, 0.0, 20.0},
        BoundCase{"position_beyond_a_single", JointControlMode::POSITION, 1e300, 0.0, {}},
        BoundCase{"velocity", JointControlMode::VELOCITY, 57.0, 0.0, 57.0},
        BoundCase{"velocity_at_the_limit", JointControlMode::VELOCITY, -360.0, 0.0, -360.0},
        BoundCase{"velocity_1e3", JointControlMode::VELOCITY, 1e3, 0.0, 360.0, true},
        BoundCase{"velocity_1e30", JointControlMode::VELOCITY, 1e30, 0.0, 360.0, true},
        BoundCase{"velocity_largest", JointControlMode::VELOCITY, -kLargest, 0.0, -360.0, true},
        // Unrated, only the device's own loop bounds its speed; a speed a single cannot carry is
        // not sent.
        BoundCase{"unrated_velocity_fast", JointControlMode::VELOCITY, 1e30, 0.0, 1e30, false,
                  false},
        BoundCase{"unrated_velocity_beyond_a_single",
                  JointControlMode::VELOCITY,
                  -1e39,
                  0.0,
                  {},
                  false,
                  false},
        BoundCase{"torque", JointControlMode::KINETIC, 2.0, 0.0, 2.0},
        BoundCase{"torque_at_the_limit", JointControlMode::KINETIC, -5.0, 0.0, -5.0},
        BoundCase{"torque_1e30", JointControlMode::KINETIC, 1e30, 0.0, 5.0, true},
        BoundCase{"torque_largest", JointControlMode::KINETIC, -kLargest, 0.0, -5.0, true},
        BoundCase{"current", JointControlMode::CURRENT, 0.3, 0.0, 0.3},
        BoundCase{"current_1e3", JointControlMode::CURRENT, -1e3, 0.0, -4.0, true},
        BoundCase{"current_largest", JointControlMode::CURRENT, kLargest, 0.0, 4.0, true},
        BoundCase{"pd", JointControlMode::PD, 10.0, 1.0, (100.0 - 4.0) * kRad},
        BoundCase{"pd_kp_1e20", JointControlMode::PD, 1e20, 1.0, 5.0, true},
        BoundCase{"pd_kp_largest", JointControlMode::PD, kLargest, 1.0, 5.0, true},
        BoundCase{"pd_kd_largest", JointControlMode::PD, 0.0, kLargest, -5.0, true},
        BoundCase{"pd_both_largest", JointControlMode::PD, kLargest, kLargest, {}},
        BoundCase{"unrated_torque_1e30", JointControlMode::KINETIC, 1e30, 0.0, 1e30, false, false},
        BoundCase{"unrated_torque_beyond_a_single",
                  JointControlMode::KINETIC,
                  1e39,
                  0.0,
                  {},
                  false,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(DeviceCommandBounds, SetPointsWithinTheRatingNothingThatCannotBeSent) {
  const BoundCase& c = GetParam();
  ControlTargets a;
  a.target_control_mode = c.mode;
  a.target_position = c.mode == JointControlMode::PD ? kPdTarget : c.target;
  a.target_velocity = a.target_kinetic = a.target_current = c.target;
  a.target_pd_control_kp = c.target;
  a.target_pd_control_kd = c.kd;
  ActuatorRating rating;
  if (c.rated) {
    rating = ActuatorRating{5.0, 4.0, 1.1};
    rating.max_velocity = 360.0;
  }
  const auto command = device_command(a, rating, kPdPosition, kPdVelocity);
  ASSERT_EQ(command.has_value(), c.sent.has_value());
  if (!command) return;
  EXPECT_DOUBLE_EQ(command->value, *c.sent);
  EXPECT_EQ(command->limited, c.limited);
}

// The PD law's damping is at most kPdDampingBound·I/T, half of the inertia over the period: a
// larger one is cut to it, whatever the client asked. Below it, past the raised-damping bound
// ((√5 − 1)/4, half of what undamps a torque held for a tick and computed from a reading two
// ticks old by itself) too, and without an inertia or a period, the gain is the client's. Cut to
// the raised-damping bound, the walkers' tables (a hip roll's 57.30 N·m·s/rad at 0.3 kg·m²) ran
// with 35 % less damping than they were tuned with.
TEST(DeviceCommandBounds, ThePdDampingIsAtMostHalfTheInertiaOverThePeriod) {
  ControlTargets a;
  a.target_control_mode = JointControlMode::PD;
  a.target_position = kPdPosition;  // no position error: the torque is the damping's
  ActuatorRating rating{5.0, 4.0, 1.1};
  rating.inertia = 0.01;
  rating.control_period_s = 0.0025;
  const double top = 0.5 * 0.01 / 0.0025;
  EXPECT_DOUBLE_EQ(rating.max_pd_damping(), top);
  const double raised_top = (std::sqrt(5.0) - 1.0) / 4.0 * 0.01 / 0.0025;
  EXPECT_DOUBLE_EQ(rating.max_raised_pd_damping(), raised_top);
  const double past_the_raised_bound = (raised_top + top) / 2.0;
  const struct {
    double kd;
    ActuatorRating rating;
    double torque;
    bool limited;
  } cases[] = {
      {1.0, rating, -1.0 * kPdVelocity * kRad, false},
      {raised_top, rating, -raised_top * kPdVelocity * kRad, false},
      {past_the_raised_bound, rating, -past_the_raised_bound * kPdVelocity * kRad, false},
      {top, rating, -top * kPdVelocity * kRad, false},
      {1e3, rating, -top * kPdVelocity * kRad, true},
      {kLargest, rating, -top * kPdVelocity * kRad, true},
      {1e3, ActuatorRating{5.0, 4.0, 1.1}, -5.0, true},  // no inertia: the torque bound alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kd);
    a.target_pd_control_kd = c.kd;
    const auto command = device_command(a, c.rating, kPdPosition, kPdVelocity);
    ASSERT_TRUE(command);
    EXPECT_DOUBLE_EQ(command->value, c.torque);
    EXPECT_EQ(command->limited, c.limited);
  }
}

// The PD law's bounds hold for the loop its tick closes: the torque held over the tick and
// computed from a reading one tick old, or two when a reply comes after the tick's wait and is
// taken at the next tick (a loaded host does this often). Made for a reading a tick old only,
// the law rang with readings two ticks old: the elbow at kp 2e3 swung 0.085 rad, every joint at
// 1e6 up to 0.40 rad, and a damping raised to the least that kept the stiffness within half the
// edge left a step ringing for seconds.

using velmora_test::dies_down;
using velmora_test::settling;
using velmora_test::Settling;

// An actuator rated like a QV1 elbow, in its joint's units (ratios of 1): 0.05 kg·m², the
// joints' friction, 400 Hz.
ActuatorRating elbow_rating() {
  ActuatorRating r = actuator_rating(JointTransmission{}, 30.0, 6.828, 0.05);
  r.control_period_s = 0.0025;
  return r;
}

// In the loop's units.
double normal_stiffness(const ActuatorRating& r, double kp) {
  return kp * r.control_period_s * r.control_period_s / r.inertia;
}
double normal_damping(const ActuatorRating& r, double kd) {
  return kd * r.control_period_s / r.inertia;
}

TEST(PdStiffnessBound, IsHalfTheEdgeOfTheLoopWithAReadingTwoTicksOld) {
  const ActuatorRating elbow = elbow_rating();
  const double t = elbow.control_period_s, inertia = elbow.inertia;
  // The elbow's default damping, 3.1: b = 0.155, an edge of 0.0534 with a reading two ticks old
  // (0.0957 with one a tick old), a bound of 214 N·m/rad; its default stiffness is 112.06.
  EXPECT_NEAR(elbow.max_pd_stiffness(3.1), 213.7, 0.1);
  const double top = elbow.max_raised_pd_damping();
  EXPECT_NEAR(normal_damping(elbow, top), 0.30902, 1e-5);
  // b = kd T / I from the joint's friction (0.05 N·m·s/rad) to the raised-damping bound, and
  // past it where the edge has fallen again, to the damping bound.
  for (const double b : {0.0025, 0.01, 0.1, 0.155, 0.25, normal_damping(elbow, top), 0.45, 0.5}) {
    SCOPED_TRACE(b);
    const double a = normal_stiffness(elbow, elbow.max_pd_stiffness(b * inertia / t));
    // The edge is that loop's: within it the joint comes back, just past it it does not; and
    // the loop with a reading a tick old has a wider margin still.
    EXPECT_TRUE(dies_down(a, b, 2));
    EXPECT_TRUE(dies_down(1.95 * a, b, 2));
    EXPECT_FALSE(dies_down(2.05 * a, b, 2));
    EXPECT_TRUE(dies_down(3.0 * a, b, 1));
  }
  // Between them the edge rises past its value at the raised-damping bound and falls back
  // (highest about b = 0.38): the bound is the law's largest stiffness there, within half.
  const double limit = elbow.max_pd_stiffness(top);
  for (const double b : {0.33, 0.38, 0.42}) {
    SCOPED_TRACE(b);
    EXPECT_EQ(elbow.max_pd_stiffness(b * inertia / t), limit);
    EXPECT_TRUE(dies_down(1.95 * normal_stiffness(elbow, limit), b, 2));
  }
  // The raised-damping bound is half of what undamps the loop by itself: a little stiffness
  // with twice its damping does not die down, with its own it does, with either reading. The
  // damping bound, 1/2, is past that margin but within the edge.
  const double b_top = normal_damping(elbow, top);
  EXPECT_TRUE(dies_down(1e-4, b_top, 2));
  EXPECT_TRUE(dies_down(1e-4, b_top, 1));
  EXPECT_FALSE(dies_down(1e-4, 2.02 * b_top, 2));
  EXPECT_DOUBLE_EQ(normal_damping(elbow, elbow.max_pd_damping()), 0.5);
  EXPECT_TRUE(dies_down(1e-4, 0.5, 2));
  EXPECT_TRUE(dies_down(1e-4, 0.5, 1));
  // Damping beyond the law's own bound counts as that bound.
  EXPECT_DOUBLE_EQ(elbow.max_pd_stiffness(1e30), elbow.max_pd_stiffness(elbow.max_pd_damping()));
  // Unrated: no bound; a damping that is no number: none either.
  EXPECT_EQ(ActuatorRating{}.max_pd_stiffness(3.1), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(elbow.max_pd_stiffness(std::nan(""))));
}

// Without damping the delayed loop holds no stiffness at all, and only the joint's friction damps
// it: the bound is the one at that friction, not 0 (a joint given kd 0 keeps a stiffness and is
// not dropped). A damping below the friction counts as the friction.
TEST(PdStiffnessBound, WithoutDampingIsTheOneTheJointsFrictionHolds) {
  const ActuatorRating elbow = elbow_rating();
  EXPECT_DOUBLE_EQ(elbow.friction, kJointFrictionNmSPerRad);
  const double at_friction = elbow.max_pd_stiffness(kJointFrictionNmSPerRad);
  EXPECT_NEAR(at_friction, 3.99, 0.01);  // N·m/rad: about a fifth of the friction over the period
  for (const double kd : {0.0, 0.01, -1.0}) {
    EXPECT_DOUBLE_EQ(elbow.max_pd_stiffness(kd), at_friction) << kd;
  }
  EXPECT_GT(elbow.max_pd_stiffness(0.06), at_friction);
}

// The damping the law raises a damping too small for a stiffness to: the loop then settles a
// step as it does with the default gains, not within the edge's margin alone, with a reading a
// tick old and two. The least damping that kept the elbow's default stiffness within half the
// edge (0.86 N·m·s/rad) overshot a step by 57 % and took 0.6 s to settle within 2 %; the default
// damping, 3.1, settles it in 0.1 s.
TEST(PdStiffnessBound, ARaisedDampingSettlesAStepAsTheDefaultGainsDo) {
  const ActuatorRating elbow = elbow_rating();
  const double top = elbow.max_raised_pd_damping();
  const double limit = elbow.max_pd_stiffness(top);
  EXPECT_NEAR(limit, 338.8, 0.1);  // N·m/rad: the most the elbow's law exerts
  for (const int delay : {1, 2}) {
    SCOPED_TRACE(delay);
    const Settling defaults =
        settling(normal_stiffness(elbow, 112.06), normal_damping(elbow, 3.1), delay);
    EXPECT_LT(defaults.ticks, 60);
    // From just past what the friction holds to the limit: the head's and the elbow's default
    // stiffnesses, the bound at the elbow's default damping, the limit.
    for (const double kp : {5.0, 10.0, 112.06, 213.7, 300.0, limit}) {
      SCOPED_TRACE(kp);
      const double kd = elbow.raised_pd_damping(kp);
      EXPECT_GT(kd, elbow.friction);
      EXPECT_LE(kd, top);
      EXPECT_LE(kp, elbow.max_pd_stiffness(kd) * (1.0 + 1e-12)) << "the raised law is held";
      const double a = normal_stiffness(elbow, kp), b = normal_damping(elbow, kd);
      const Settling raised = settling(a, b, delay);
      EXPECT_LT(raised.overshoot, 0.3);
      // Within 2 % after about as many periods of the loop as the defaults take.
      const double periods = 2.0 * std::numbers::pi / std::sqrt(a);
      EXPECT_LT(raised.ticks, 2.5 * periods) << raised.ticks;
    }
  }
  EXPECT_NEAR(elbow.raised_pd_damping(112.06), 3.07, 0.01);  // about the default's 3.1
  EXPECT_EQ(elbow.raised_pd_damping(1e6), top);
  for (const double kp : {-1.0, 0.0, std::nan("")}) {
    EXPECT_EQ(elbow.raised_pd_damping(kp), 0.0) << kp;
  }
  EXPECT_EQ(ActuatorRating{}.raised_pd_damping(1e6), 0.0);
}

// The gains the law runs with: as given where the stiffness is within the bound at the damping
// given; a damping too small for the stiffness raised to the damping that settles it (not the
// stiffness cut to what the small damping holds: kp 112.06 at kd 0 was cut to 6.7 N·m/rad and a
// raised elbow sagged 0.4 rad); the stiffness cut only beyond what the raised-damping bound
// holds, at that bound; a damping past the raised-damping bound as given where the stiffness is
// within half the edge there, and up to the damping bound, past which it is at the bound; one
// whose edge has fallen below the stiffness set to the raised damping; a negative damping as
// none.
TEST(PdStiffnessBound, TheLawRaisesADampingTooSmallForItsStiffness) {
  const ActuatorRating elbow = elbow_rating();
  const double top = elbow.max_raised_pd_damping();
  const double bound = elbow.max_pd_damping();
  const double limit = elbow.max_pd_stiffness(top);
  const auto raised = [&](double kp) { return elbow.raised_pd_damping(kp); };
  const double nan = std::nan("");
  const struct {
    const char* name;
    double kp, kd;
    PdGains law;
  } cases[] = {
      {"defaults", 112.06, 3.1, {112.06, 3.1}},
      {"at_the_bound", 213.0, 3.1, {213.0, 3.1}},
      {"lightly_damped_within_the_bound", 112.06, 1.6, {112.06, 1.6}},
      {"soft_undamped", 3.0, 0.0, {3.0, 0.0}},
      {"undamped", 112.06, 0.0, {112.06, raised(112.06)}},
      {"a_tenth_of_the_damping", 112.06, 0.31, {112.06, raised(112.06)}},
      {"negative_damping", 112.06, -1.0, {112.06, raised(112.06)}},
      {"negative_damping_soft", 3.0, -1.0, {3.0, 0.0}},
      {"stiffer_than_the_default_damping_holds", 300.0, 3.1, {300.0, raised(300.0)}},
      {"damped_past_the_raised_bound", 112.06, 9.0, {112.06, 9.0}},
      {"stiff_and_damped_past_the_raised_bound", 330.0, 9.0, {330.0, 9.0}},
      {"at_the_damping_bound", 112.06, bound, {112.06, bound}},
      {"damping_past_its_bound", 112.06, 30.0, {112.06, bound}},
      {"stiffer_than_a_large_damping_holds", 330.0, 30.0, {330.0, raised(330.0)}},
      {"stiffness_past_the_limit_heavily_damped", 1e6, 30.0, {limit, top}},
      {"stiffness_past_the_limit", 1e6, 3.1, {limit, top}},
      {"stiffness_past_the_limit_undamped", 1e6, 0.0, {limit, top}},
      {"infinite", std::numeric_limits<double>::infinity(), 0.0, {limit, top}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PdGains law = elbow.pd_gains(c.kp, c.kd);
    EXPECT_DOUBLE_EQ(law.kp, c.law.kp);
    EXPECT_DOUBLE_EQ(law.kd, c.law.kd);
  }
  EXPECT_TRUE(std::isnan(elbow.pd_gains(nan, 3.1).kp));
  EXPECT_TRUE(std::isnan(elbow.pd_gains(112.06, nan).kd));
  // Unrated: the client's gains, but a damping below 0.
  EXPECT_DOUBLE_EQ(ActuatorRating{}.pd_gains(1e6, 0.0).kp, 1e6);
  EXPECT_DOUBLE_EQ(ActuatorRating{}.pd_gains(1e6, 0.0).kd, 0.0);
  EXPECT_DOUBLE_EQ(ActuatorRating{}.pd_gains(1e6, -2.0).kd, 0.0);
}

// What the PD law sends under the bounds: gains within them exactly as given (the ordinary
// ones), a damping too small for its stiffness raised, a stiffness beyond the limit (however
// large, up to infinite) the limit's torque at the damping bound, which is finite and within the
// torque limit; not a number stays unsent; `limited` says when a bound bit. On an actuator geared
// 6:1 the bounds are the joint's over both ratios.
TEST(DeviceCommandBounds, ThePdLawRunsWithTheGainsTheTickHolds) {
  JointTransmission geared;
  geared.kinetic_reduction_ratio = 6.0;
  ActuatorRating rating = actuator_rating(geared, 30.0, 6.828, 0.05);
  rating.control_period_s = 0.0025;
  const double kd = 3.1 / 6.0;
  const double bound = rating.max_pd_stiffness(kd);
  const double top = rating.max_raised_pd_damping();
  const double limit = rating.max_pd_stiffness(top);
  EXPECT_NEAR(bound * 6.0, elbow_rating().max_pd_stiffness(3.1), 1e-9);
  EXPECT_NEAR(joint_pd_stiffness_bound(3.1, geared, rating), bound * 6.0, 1e-9);
  EXPECT_NEAR(joint_pd_stiffness_limit(geared, rating), limit * 6.0, 1e-9);
  EXPECT_NEAR(limit * 6.0, elbow_rating().max_pd_stiffness(elbow_rating().max_raised_pd_damping()),
              1e-9);
  const double raised = rating.raised_pd_damping(300.0 / 6.0);
  const double raised_default = rating.raised_pd_damping(112.06 / 6.0);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  // Readings: 0.5 degrees below the target, moving towards it at 4 degrees per second.
  constexpr double kTarget = 20.0, kAt = 19.5, kSpeed = 4.0;
  const double error = (kTarget - kAt) * kRad, speed = kSpeed * kRad;
  const struct {
    const char* name;
    double kp, kd, position;
    std::optional<double> torque;
    bool limited;
  } cases[] = {
      {"default", 112.06 / 6.0, kd, kAt, 112.06 / 6.0 * error - kd * speed, false},
      {"at_the_bound", bound, kd, kAt, bound * error - kd * speed, false},
      {"undamped", 112.06 / 6.0, 0.0, kAt, 112.06 / 6.0 * error - raised_default * speed, true},
      {"300", 300.0 / 6.0, kd, kAt, 300.0 / 6.0 * error - raised * speed, true},
      {"2e3", 2e3 / 6.0, kd, kAt, limit * error - top * speed, true},
      {"1e45", 1e45, kd, kAt, limit * error - top * speed, true},
      {"largest", kLargest, kd, kAt, limit * error - top * speed, true},
      {"infinite", kInf, kd, kAt, limit * error - top * speed, true},
      {"infinite_undamped", kInf, 0.0, kAt, limit * error - top * speed, true},
      {"infinite_no_error", kInf, kd, kTarget, -top * speed, true},
      {"1e45_far", 1e45, kd, kAt - 300.0, 5.0, true},  // the torque limit
      {"not_a_number", nan, kd, kAt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlTargets a;
    a.target_control_mode = JointControlMode::PD;
    a.target_position = kTarget;
    a.target_pd_control_kp = c.kp;
    a.target_pd_control_kd = c.kd;
    const auto command = device_command(a, rating, c.position, kSpeed);
    ASSERT_EQ(command.has_value(), c.torque.has_value());
    if (!command) continue;
    EXPECT_TRUE(std::isfinite(command->value));
    if (c.limited) {
      EXPECT_NEAR(command->value, *c.torque, 1e-12);
    } else {
      EXPECT_EQ(command->value, *c.torque);  // untouched: the same arithmetic as unbounded
    }
    EXPECT_EQ(command->limited, c.limited);
  }
  // A damping that is no number leaves nothing to send either.
  ControlTargets a;
  a.target_control_mode = JointControlMode::PD;
  a.target_pd_control_kp = 10.0;
  a.target_pd_control_kd = nan;
  EXPECT_FALSE(device_command(a, rating, 0.0, 0.0));
}

// The stiffness each joint's law exerts, as another thread asks it of the table: a PD joint's
// gain within its limit (the ordinary gain as given, whatever its damping: the law raises a
// damping too small for it), a linkage pair's within the lower of its two limits when both are
// in PD, and the record's gain for a joint in another mode or without an actuator. Joints: 0 and
// 1 a pair, each geared 6:1, the second turning twice the inertia; 2 a joint alone, 3 with no
// actuator.
TEST(PdStiffnessTable, GivesTheStiffnessTheLawExertsForARecordsGains) {
  JointTransmission geared;
  geared.kinetic_reduction_ratio = 6.0;
  PdStiffnessTable table;
  table.transmissions = {geared, geared, JointTransmission{}, JointTransmission{}};
  for (const double inertia : {0.05, 0.1, 0.05, 0.05}) {
    ActuatorRating r =
        actuator_rating(table.transmissions[table.ratings.size()], 30.0, 6.828, inertia);
    r.control_period_s = 0.0025;
    table.ratings.push_back(r);
  }
  table.ratings[3].reset();
  table.pairs = {{0, 1}};
  const auto limit = [&](std::size_t j) {
    return joint_pd_stiffness_limit(table.transmissions[j], *table.ratings[j]);
  };
  ASSERT_LT(limit(0), limit(1));
  const int pd = value_of(JointControlMode::PD);
  const int position = value_of(JointControlMode::POSITION);
  auto record = ControlRecord::zeros(4);
  record.control_mode = {pd, pd, pd, pd};
  record.pd_control_kd = {3.1, 3.1, 3.1, 3.1};
  record.pd_control_kp = {112.06, 112.06, 112.06, 1e5};  // ordinary gains, the last unrated
  EXPECT_EQ(table.in_force(record), record.pd_control_kp);
  record.pd_control_kd = {0.0, 0.0, 0.0, 0.0};  // undamped: the law damps them as they need
  EXPECT_EQ(table.in_force(record), record.pd_control_kp);

  record.pd_control_kd = {3.1, 0.0, 3.1, 3.1};
  record.pd_control_kp = {1e5, 1e5, 1e5, 1e5};
  // The pair's second joint could hold more; it shares its partner's limit.
  EXPECT_EQ(table.in_force(record), (std::vector<double>{limit(0), limit(0), limit(2), 1e5}));

  record.control_mode = {pd, position, position, pd};  // the pair split: each its own
  EXPECT_EQ(table.in_force(record), (std::vector<double>{limit(0), 1e5, 1e5, 1e5}));

  // A record longer than the table keeps its further gains; an empty table keeps them all.
  record = ControlRecord::zeros(6);
  record.control_mode.assign(6, pd);
  record.pd_control_kp.assign(6, 1e5);
  EXPECT_EQ(table.in_force(record)[5], 1e5);
  EXPECT_EQ(PdStiffnessTable{}.in_force(record), record.pd_control_kp);
}

// A joint's rating in its actuator's units: the effort limit and the torque per ampere through
// the torque ratio, the velocity limit through the kinematic ratio, the inertia and the friction
// through both ratios; the current's limit is the same at both ends.
TEST(ActuatorRating, TheJointsLimitAndTorquePerAmpereThroughItsRatio) {
  JointTransmission elbow;
  elbow.direction = -1.0;
  elbow.kinetic_reduction_ratio = 6.0;
  elbow.kinematic_reduction_ratio = 2.0;
  const ActuatorRating r = actuator_rating(elbow, 30.0, 6.828, 0.06, 458.0);
  EXPECT_DOUBLE_EQ(r.max_torque, 5.0);
  EXPECT_DOUBLE_EQ(r.max_current, 30.0 / 6.828);
  EXPECT_DOUBLE_EQ(r.torque_per_ampere, 6.828 / 6.0);
  EXPECT_DOUBLE_EQ(r.inertia, 0.06 / 12.0);
  EXPECT_DOUBLE_EQ(r.friction, kJointFrictionNmSPerRad / 12.0);
  EXPECT_DOUBLE_EQ(r.max_velocity, 916.0);  // the joint's speed through the kinematic ratio
  EXPECT_EQ(r.max_pd_damping(), std::numeric_limits<double>::infinity()) << "no period yet";
  // No limit known (none, not finite, or 0 as descriptions write "none"), no torque constant.
  const double inf = std::numeric_limits<double>::infinity();
  for (const double none : {inf, std::nan(""), 0.0}) {
    const ActuatorRating n = actuator_rating(elbow, none, 0.0);
    EXPECT_EQ(n.max_torque, inf) << none;
    EXPECT_EQ(n.max_current, inf) << none;
    EXPECT_EQ(n.torque_per_ampere, 0.0) << none;
    EXPECT_EQ(actuator_rating(elbow, 30.0, 6.828, none).inertia, 0.0) << none;
    EXPECT_EQ(actuator_rating(elbow, 30.0, 6.828, 0.06, none).max_velocity, inf) << none;
  }
}

// Every line while alive; count() counts the lines holding a text.
struct LogCapture : velmora_test::LogCapture {
  int count(std::string_view text) const {
    return static_cast<int>(velmora_test::LogCapture::count(text));
  }
};

// A packet the link cannot send is counted, fails the tick, is logged once when sending starts
// failing and once when it works again, and is sent again on the next tick.
TEST(FailedSends, AreCountedFailTheTickAndAreLoggedOnChangeOnly) {
  LogCapture log;
  auto link = std::make_shared<FakeDeviceLink>();
  link->readings[kIps[0]] = {0.0, 0.0, 0.0};
  link->readings[kIps[1]] = {0.0, 0.0, 0.0};
  link->readings[kIps[2]] = {0.0, 0.0, 0.0};
  link->unreachable.insert(kIps[1]);
  auto robot = RobotTORVI::create<ThreeJointRobot>(link);
  const auto tick = [&] {
    robot->control_loop_intf_update_state();
    robot->control_loop_intf_algorithm();
    return robot->control_loop_intf_output_control();
  };
  robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  EXPECT_EQ(tick(), FunctionResult::FAIL);
  EXPECT_EQ(tick(), FunctionResult::FAIL);
  EXPECT_EQ(robot->actuators[1]->failed_sends, 2u);  // ENABLE, tried on both ticks
  EXPECT_EQ(robot->actuators[0]->failed_sends, 0u);
  EXPECT_EQ(log.count("127.0.0.81 cannot be sent to"), 1);

  link->unreachable.clear();
  link->sent.clear();
  EXPECT_EQ(tick(), FunctionResult::SUCCESS);
  EXPECT_EQ(link->commands_to(kIps[1]), std::vector<Id>{Id::ENABLE});
  EXPECT_EQ(log.count("127.0.0.81 can be sent to again"), 1);

  // Datagrams the link could not put on the wire when flushing the tick count too.
  link->unsent_per_flush = 2;
  EXPECT_EQ(tick(), FunctionResult::FAIL);
  EXPECT_EQ(tick(), FunctionResult::FAIL);
  EXPECT_EQ(robot->actuator_group->failed_sends, 4u);
  EXPECT_EQ(log.count("set-point packets of a tick were not sent"), 1);
}

// A set-point that cannot be sent (a PD law whose two terms overflow against each other) sends
// the device nothing, not even the mode: it keeps its last command, here the position it holds.
// It is counted, and logged when its spell starts, once however long the spell lasts; an ordinary
// command after it is sent at once. A set-point bounded by the rating is counted too. The current
// read is the torque the device reports over the rating's torque per ampere (none unrated).
TEST(SetPointsThatCannotBeSent, LeaveTheDeviceWithItsLastCommand) {
  LogCapture log;
  Rig rig;
  ActuatorZDVDR& a = *rig.robot->actuators[0];
  a.rating = {5.0, 4.0, 2.0};
  rig.link->readings[kIps[0]] = {10.0, 4.0, 2.2};  // 10 deg below the target, moving to it
  rig.robot->set_control_record(record_with({P, NONE, NONE}));
  rig.tick();
  EXPECT_EQ(rig.link->commands_to(kIps[0]), (std::vector<Id>{Id::MODE_POSITION, Id::SET_POSITION}));

  auto hostile = record_with({PD, NONE, NONE});
  hostile.pd_control_kp[0] = hostile.pd_control_kd[0] = std::numeric_limits<double>::max();
  rig.robot->set_control_record(hostile);
  for (int tick = 0; tick < 3; ++tick) {
    rig.link->sent.clear();
    rig.tick();
    EXPECT_TRUE(rig.link->commands_to(kIps[0]).empty()) << tick;
  }
  EXPECT_EQ(a.refused_set_points, 3u);
  EXPECT_EQ(log.count("127.0.0.80 PD set-point is not a finite number a packet carries"), 1);
  EXPECT_EQ(a.limited_set_points, 0u);

  auto stiff = record_with({PD, NONE, NONE});
  stiff.pd_control_kp[0] = 1e20;
  rig.robot->set_control_record(stiff);
  rig.link->sent.clear();
  rig.tick();
  EXPECT_EQ(rig.link->commands_to(kIps[0]), (std::vector<Id>{Id::MODE_TORQUE, Id::SET_TORQUE}));
  EXPECT_EQ(rig.link->sent.back().value, 5.0f);
  EXPECT_EQ(a.limited_set_points, 1u);
  EXPECT_EQ(a.refused_set_points, 3u);

  EXPECT_DOUBLE_EQ(rig.robot->joints[0]->measured_current, 1.1);
  EXPECT_DOUBLE_EQ(rig.robot->joints[2]->measured_current, 0.0);
}

// After a restart the actuators switch nothing back on by themselves; the next servo on sends
// the devices everything the first one did.
TEST(Restart, NextServoOnSendsEnableAndModeAgain) {
  Rig rig;
  rig.robot->set_control_record(record_with({PD, V, K}));
  rig.tick();
  const auto packets = [&] {
    std::vector<std::vector<Id>> out;
    for (const char* ip : kIps) out.push_back(rig.link->commands_to(ip));
    return out;
  };
  rig.robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  rig.link->sent.clear();
  rig.tick();
  const auto steady = packets();  // set-points only
  for (const auto& sent : steady) EXPECT_EQ(sent.size(), 1u);

  for (const auto& a : rig.robot->actuators) a->forget_sent();
  rig.link->sent.clear();
  rig.tick();
  for (const auto& sent : packets()) EXPECT_EQ(sent, std::vector<Id>{Id::DISABLE});
  rig.link->sent.clear();
  rig.tick();
  EXPECT_TRUE(rig.link->sent.empty());

  rig.robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  rig.link->sent.clear();
  rig.tick();
  const auto again = packets();
  for (std::size_t i = 0; i < again.size(); ++i) {
    ASSERT_EQ(again[i].size(), 3u) << kIps[i];
    EXPECT_EQ(again[i][0], Id::ENABLE) << kIps[i];
    EXPECT_EQ(again[i][2], steady[i][0]) << kIps[i];  // the same set-point, after its mode
  }
  EXPECT_EQ(again[1][1], Id::MODE_VELOCITY);
}

}  // namespace
}  // namespace velmora_core
