#include "velmora_core/robot_torvi.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fake_device_link.hpp"
#include "support/log_capture.hpp"

namespace velmora_core {
namespace {

using testing::FakeDeviceLink;

constexpr TaskId kHold{1000};

// Two joints on two actuators; its task holds a pose and can be told to fail mid-tick.
class TwoJointRobot : public RobotTORVI {
 public:
  explicit TwoJointRobot(std::shared_ptr<FakeDeviceLink> link) : link_(std::move(link)) {}

  bool ask_servo_off_in_tick = false;
  int ticks = 0;

 protected:
  FunctionResult construct() override {
    for (const char* ip : {"127.0.0.70", "127.0.0.71"}) {
      actuators.push_back(std::make_shared<ActuatorZDVDR>(ip, std::nullopt, link_));
      joints.push_back(std::make_shared<JointRotary>(actuators.back(), -1.0));
    }
    actuator_group = std::make_shared<ActuatorZDVDRGroup>(actuators);
    joint_group = std::make_shared<JointGroup>(joints, actuator_group);
    add_task(kHold, nullptr, [this] {
      ++ticks;
      work_space = RobotWorkSpace::JOINT_SPACE;
      for (auto& j : joints) {
        j->set_target_control_mode(JointControlMode::POSITION);
        j->set_target_position(5.0);
      }
      // A failed conversion inside a tick asks for servo-off after setting its targets.
      if (ask_servo_off_in_tick) set_task_command(TaskMenuRobotBase::TASK_SERVO_OFF);
      return FunctionResult::SUCCESS;
    });
    return FunctionResult::SUCCESS;
  }

 private:
  std::shared_ptr<FakeDeviceLink> link_;
};

// Rounds a device that fell silent takes, once it answers promptly again, to count as answering:
// a quiet spell, then two requests answered in time, each followed by a spell without stray
// replies.
constexpr int kRoundsToAnswerAgain =
    ActuatorZDVDR::kQuietRounds + ActuatorZDVDR::kProbesInTime * (ActuatorZDVDR::kMissLimit + 1) +
    2;

struct RobotFixture : ::testing::Test {
  std::shared_ptr<FakeDeviceLink> link = std::make_shared<FakeDeviceLink>();
  std::shared_ptr<TwoJointRobot> robot = RobotTORVI::create<TwoJointRobot>(link);

  void SetUp() override {
    link->readings["127.0.0.70"] = {10.0, 1.0, 0.5};
    link->readings["127.0.0.71"] = {-20.0, 0.0, 0.0};
  }
  void tick() {
    robot->control_loop_intf_update_state();
    robot->control_loop_intf_algorithm();
    robot->control_loop_intf_output_control();
  }
};

TEST_F(RobotFixture, TickReadsRunsTheTaskAndCommandsTheDevices) {
  robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  tick();
  robot->set_task_command(kHold);
  tick();
  EXPECT_DOUBLE_EQ(robot->joints[0]->measured_position, -10.0);
  const auto state = robot->control_loop_get_state();
  EXPECT_EQ(state.at("joint_position"), (std::vector<double>{-10.0, 20.0}));
  EXPECT_EQ(state.at("joint_effort"), (std::vector<double>{-0.5, 0.0}));

  EXPECT_EQ(
      link->commands_to("127.0.0.70"),
      (std::vector<ZDFastIdentifier>{ZDFastIdentifier::ENABLE, ZDFastIdentifier::MODE_POSITION,
                                     ZDFastIdentifier::SET_POSITION}));
  EXPECT_EQ(link->sent.back().value, -5.0f);
}

// Servo on starts every joint and actuator at rest, whatever mode it was left in: held where it
// is measured, with no speed, torque or current left from before the servo off. A joint left in
// VELOCITY was sent the speed it ran at before, and ran off again as its servo came on.
TEST_F(RobotFixture, ServoOnStartsEveryJointFromRest) {
  robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  tick();
  robot->work_space = RobotWorkSpace::JOINT_SPACE;
  robot->joints[0]->set_target_control_mode(JointControlMode::KINETIC);
  robot->joints[0]->set_target_kinetic(2.0);
  robot->joints[1]->set_target_control_mode(JointControlMode::VELOCITY);
  robot->joints[1]->set_target_velocity(30.0);
  tick();
  ASSERT_EQ(link->sent.back().command, ZDFastIdentifier::SET_VELOCITY);
  ASSERT_EQ(link->sent.back().value, -30.0f);
  robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_OFF);
  tick();

  link->sent.clear();
  robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  tick();
  for (const ControlTargets* t : {static_cast<const ControlTargets*>(robot->joints[0].get()),
                                  static_cast<const ControlTargets*>(robot->joints[1].get()),
                                  static_cast<const ControlTargets*>(robot->actuators[0].get()),
                                  static_cast<const ControlTargets*>(robot->actuators[1].get())}) {
    EXPECT_EQ(t->target_velocity, 0.0);
    EXPECT_EQ(t->target_kinetic, 0.0);
    EXPECT_EQ(t->target_current, 0.0);
  }
  EXPECT_DOUBLE_EQ(robot->joints[1]->target_position, robot->joints[1]->measured_position);
  EXPECT_EQ(robot->joints[1]->target_control_mode, JointControlMode::VELOCITY);
  std::vector<float> set_points;
  for (const auto& s : link->sent) {
    if (s.value) set_points.push_back(*s.value);
  }
  EXPECT_EQ(set_points, (std::vector<float>{0.0f, 0.0f}));
}

TEST_F(RobotFixture, ServoOffAskedInsideATickSwitchesServosOffInThatTick) {
  robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  tick();
  robot->set_task_command(kHold);
  tick();
  link->sent.clear();

  robot->ask_servo_off_in_tick = true;
  tick();
  // The same tick's output disables both devices; no set-point follows.
  EXPECT_EQ(link->commands_to("127.0.0.70"),
            (std::vector<ZDFastIdentifier>{ZDFastIdentifier::DISABLE}));
  EXPECT_EQ(link->commands_to("127.0.0.71"),
            (std::vector<ZDFastIdentifier>{ZDFastIdentifier::DISABLE}));

  link->sent.clear();
  tick();  // the servo-off task runs, then the robot idles with servos off
  tick();
  EXPECT_TRUE(link->sent.empty());
  EXPECT_EQ(robot->task_command, TaskMenuRobotBase::TASK_NONE);
  EXPECT_EQ(robot->ticks, 2);  // the hold task never ticked again
}

TEST_F(RobotFixture, ThrowingTaskSwitchesServosOff) {
  robot->add_task(kHold, nullptr, []() -> FunctionResult { throw std::runtime_error("boom"); });
  robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  tick();
  robot->set_task_command(kHold);
  link->sent.clear();
  tick();
  EXPECT_EQ(link->commands_to("127.0.0.70"),
            (std::vector<ZDFastIdentifier>{ZDFastIdentifier::DISABLE}));
}

TEST_F(RobotFixture, ClientRecordIsDispatchedByModeOrRefusedWhole) {
  robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  tick();
  auto record = ControlRecord::zeros(2);
  record.control_mode = {value_of(JointControlMode::POSITION),
                         value_of(JointControlMode::VELOCITY)};
  record.position = {15.0, 99.0};
  record.velocity = {0.0, 30.0};
  robot->set_control_record(record);
  tick();
  EXPECT_EQ(robot->work_space, RobotWorkSpace::JOINT_SPACE);
  EXPECT_DOUBLE_EQ(robot->actuators[0]->target_position, -15.0);
  EXPECT_EQ(robot->actuators[1]->target_control_mode, JointControlMode::VELOCITY);
  EXPECT_DOUBLE_EQ(robot->actuators[1]->target_velocity, -30.0);

  // Faulty records are refused whole; the last good record stays in force.
  struct Bad {
    const char* why;
    std::function<void(ControlRecord&)> spoil;
  };
  const Bad bad[] = {
      {"short list", [](ControlRecord& r) { r.current.resize(1); }},
      {"not finite", [](ControlRecord& r) { r.position[0] = std::nan(""); }},
      {"unknown mode", [](ControlRecord& r) { r.control_mode[1] = 7; }},  // 5 to 8: none
  };
  for (const auto& b : bad) {
    auto spoilt = record;
    spoilt.position = {40.0, 40.0};
    b.spoil(spoilt);
    EXPECT_EQ(robot->set_control_record(spoilt), FunctionResult::FAIL) << b.why;
    // Refused on the caller's thread: handed over by swap, it stays with the caller as it was.
    const auto kept = spoilt;
    EXPECT_EQ(robot->hand_over_control_record(spoilt), FunctionResult::FAIL) << b.why;
    EXPECT_EQ(spoilt.control_mode, kept.control_mode) << b.why;
    EXPECT_EQ(spoilt.current.size(), kept.current.size()) << b.why;
    tick();
    EXPECT_DOUBLE_EQ(robot->actuators[0]->target_position, -15.0) << b.why;
  }
}

// A record handed to the set-control hook itself (a task's own, a test's) has not been through
// a hand-over: the hook checks it, refuses it whole and says so once per fault.
TEST_F(RobotFixture, RecordHandedStraightToTheHookIsCheckedThere) {
  auto good = ControlRecord::zeros(2);
  good.control_mode.assign(2, value_of(JointControlMode::POSITION));
  good.position = {15.0, 25.0};
  ASSERT_EQ(robot->control_loop_set_control(&good), FunctionResult::SUCCESS);
  EXPECT_DOUBLE_EQ(robot->joints[1]->target_position, 25.0);

  velmora_test::LogCapture log("ERROR", "%v");
  auto short_list = good;
  short_list.position = {40.0, 40.0};
  short_list.pd_control_kd.resize(1);
  auto not_finite = good;
  not_finite.position = {40.0, std::numeric_limits<double>::infinity()};
  for (const ControlRecord* bad : {&short_list, &short_list, &not_finite, &not_finite}) {
    EXPECT_EQ(robot->control_loop_set_control(bad), FunctionResult::FAIL);
    EXPECT_DOUBLE_EQ(robot->joints[0]->target_position, 15.0);
  }
  EXPECT_EQ(log.count("control record refused:"), 2u) << log.text();
  EXPECT_EQ(log.count("\"pd_control_kd\" has 1 entries, 2 needed"), 1u) << log.text();
  // A good record ends the spell: the same fault is said again when it comes back.
  ASSERT_EQ(robot->control_loop_set_control(&good), FunctionResult::SUCCESS);
  EXPECT_EQ(robot->control_loop_set_control(&not_finite), FunctionResult::FAIL);
  EXPECT_EQ(log.count("control record refused:"), 3u) << log.text();
}

// A reader that copies the whole state every tick gets the entries in key order, told when the
// keys change (the state gained an entry) so it can find what it needs of them again.
TEST_F(RobotFixture, StateSnapshotFollowsTheValuesAndSaysWhenTheKeysChange) {
  robot->publish_state("joint_position", std::vector<double>{1.0, 2.0});
  robot->publish_state("imu_quat", std::vector<double>{0.0, 0.0, 0.0, 1.0});
  StateSnapshot snapshot;
  ASSERT_TRUE(robot->copy_state(snapshot));
  const auto expect_same_as_state = [&] {
    const StateDict state = robot->control_loop_get_state();
    ASSERT_EQ(snapshot.keys.size(), state.size());
    ASSERT_EQ(snapshot.values.size(), state.size());
    std::size_t i = 0;
    for (const auto& [key, values] : state) {
      EXPECT_EQ(snapshot.keys[i], key);
      EXPECT_EQ(snapshot.values[i], values) << key;
      ++i;
    }
  };
  expect_same_as_state();

  robot->publish_state("joint_position", std::vector<double>{3.0});
  EXPECT_FALSE(robot->copy_state(snapshot));
  expect_same_as_state();

  robot->publish_state("base_estimate_xyz", std::vector<double>{0.0, 0.0, 0.9});
  EXPECT_TRUE(robot->copy_state(snapshot));
  expect_same_as_state();
  EXPECT_FALSE(robot->copy_state(snapshot));
  // Another reader's copy starts from nothing.
  StateSnapshot other;
  EXPECT_TRUE(robot->copy_state(other));
}

TEST_F(RobotFixture, RecordsHandedOverBetweenTicksTheNewestApplies) {
  robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  tick();
  const auto holding = [](double position) {
    auto r = ControlRecord::zeros(2);
    r.control_mode.assign(2, value_of(JointControlMode::POSITION));
    r.position = {position, position};
    return r;
  };
  auto first = holding(15.0);
  auto second = holding(25.0);
  ASSERT_EQ(robot->hand_over_control_record(first), FunctionResult::SUCCESS);
  ASSERT_EQ(robot->hand_over_control_record(second), FunctionResult::SUCCESS);
  tick();
  EXPECT_DOUBLE_EQ(robot->actuators[0]->target_position, -25.0);
  // What a hand-over gives back is a record's buffers, fit to be filled and handed over again.
  second = holding(35.0);
  ASSERT_EQ(robot->hand_over_control_record(second), FunctionResult::SUCCESS);
  tick();
  EXPECT_DOUBLE_EQ(robot->actuators[0]->target_position, -35.0);
  // No new record: the last one stays in force.
  tick();
  EXPECT_DOUBLE_EQ(robot->actuators[1]->target_position, -35.0);
}

// A client thread hands records over while the loop ticks: every tick applies one whole record,
// never parts of two.
TEST_F(RobotFixture, ATickNeverAppliesHalfOfOneRecordAndHalfOfAnother) {
  robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  tick();
  const auto fill = [](ControlRecord& r, int k) {
    r.control_mode.assign(2, value_of(JointControlMode::POSITION));
    r.position.assign(2, static_cast<double>(k % 1000));
    for (auto* v :
         {&r.velocity, &r.effort, &r.current, &r.position_control_kp, &r.velocity_control_kp,
          &r.velocity_control_ki, &r.pd_control_kp, &r.pd_control_kd}) {
      v->assign(2, 0.0);
    }
  };
  auto first = ControlRecord::zeros(2);
  fill(first, 0);
  ASSERT_EQ(robot->hand_over_control_record(first), FunctionResult::SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> handed{0};
  std::thread client([&] {
    auto r = ControlRecord::zeros(2);
    for (int k = 1; !stop.load(); ++k) {
      fill(r, k);
      robot->hand_over_control_record(r);
      handed.store(k);
    }
  });
  int ticks = 0, mixed = 0;
  std::set<double> seen;
  while (handed.load() < 20000 || ticks < 2000) {
    tick();
    ++ticks;
    seen.insert(robot->actuators[0]->target_position);
    mixed += robot->actuators[0]->target_position != robot->actuators[1]->target_position;
    link->sent.clear();
  }
  stop = true;
  client.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(seen.size(), 1u);  // the ticks did take the client's records as they came
}

TEST_F(RobotFixture, SilentDeviceIsReportedAndStopsCostingWaitTime) {
  link->silent.insert("127.0.0.71");
  for (int i = 0; i < ActuatorZDVDR::kMissLimit; ++i) tick();
  EXPECT_EQ(robot->actuators[1]->flag_communication_time_out, FlagState::SET);
  EXPECT_EQ(robot->flag_actuator_communication_time_out[1], value_of(FlagState::SET));
  EXPECT_EQ(robot->flag_actuator_communication_time_out[0], value_of(FlagState::CLEAR));

  // From now on the group waits for nothing from the silent device, while answering devices get
  // the round's reply budget; when the silent one is asked again, only what has arrived counts.
  for (int i = 0; i < ActuatorZDVDR::kQuietRounds + 1; ++i) {
    link->waits.clear();
    tick();
    std::map<std::string, DeviceLink::Clock::time_point> deadline;
    for (const auto& [ip, d] : link->waits) deadline[ip] = d;
    ASSERT_TRUE(deadline.contains("127.0.0.70"));
    if (deadline.contains("127.0.0.71")) {
      EXPECT_LT(deadline.at("127.0.0.71"), deadline.at("127.0.0.70"));
      EXPECT_LE(deadline.at("127.0.0.71"), DeviceLink::Clock::now());
    }
  }
  // It answers again: the flag clears once it has answered in time.
  link->silent.clear();
  for (int i = 0; i < kRoundsToAnswerAgain; ++i) tick();
  EXPECT_EQ(robot->actuators[1]->flag_communication_time_out, FlagState::CLEAR);
}

// A failed state update can say which devices it waited for in vain: those of this round only,
// in the robot's order, the silent ones among them; none once they answer again.
TEST_F(RobotFixture, TheStateUpdateKnowsWhichActuatorsDidNotAnswer) {
  using Indexes = std::vector<std::size_t>;
  const auto unanswered = [&] {
    const auto span = robot->unanswered_actuators();
    return Indexes(span.begin(), span.end());
  };
  EXPECT_EQ(robot->control_loop_intf_update_state(), FunctionResult::SUCCESS);
  EXPECT_EQ(unanswered(), Indexes{});
  link->silent.insert("127.0.0.71");
  EXPECT_EQ(robot->control_loop_intf_update_state(), FunctionResult::FAIL);
  EXPECT_EQ(unanswered(), Indexes{1});
  link->silent.insert("127.0.0.70");
  for (int i = 0; i < ActuatorZDVDR::kMissLimit; ++i) robot->control_loop_intf_update_state();
  ASSERT_EQ(robot->actuators[1]->flag_communication_time_out, FlagState::SET);
  EXPECT_EQ(unanswered(), (Indexes{0, 1}));
  link->silent.clear();
  for (int i = 0; i < kRoundsToAnswerAgain; ++i) robot->control_loop_intf_update_state();
  EXPECT_EQ(robot->control_loop_intf_update_state(), FunctionResult::SUCCESS);
  EXPECT_EQ(unanswered(), Indexes{});
}

// A loaded host can make devices miss and answer again many times a second: each change is one
// line at most once a second, naming the devices, with the changes held back since.
TEST_F(RobotFixture, DevicesThatFlapAreReportedAtMostOnceASecondPerKind) {
  velmora_test::LogCapture log("INFO", "%v");
  const auto flap = [&] {
    link->silent = {"127.0.0.70", "127.0.0.71"};
    for (int i = 0; i < ActuatorZDVDR::kMissLimit; ++i) tick();
    link->silent.clear();
    for (int i = 0; i < kRoundsToAnswerAgain; ++i) tick();
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < 10; ++k) flap();
  if (std::chrono::steady_clock::now() - t0 >= std::chrono::seconds(1)) {
    GTEST_SKIP() << "the flaps took a second or more on this machine";
  }
  EXPECT_EQ(log.count("127.0.0.70, 127.0.0.71 does not answer"), 1u) << log.text();
  EXPECT_EQ(log.count("127.0.0.70, 127.0.0.71 answers again"), 1u) << log.text();
  EXPECT_EQ(log.lines().size(), 2u) << log.text();
  EXPECT_TRUE(robot->silent_actuators().empty());
}

TEST_F(RobotFixture, ServoOffIsReadBackFromEveryDeviceAndTheOnesThatDoNotConfirmAreNamed) {
  using std::chrono_literals::operator""ms;
  struct Case {
    const char* name;
    std::function<void(FakeDeviceLink&)> fault;
    std::vector<std::string> unconfirmed;
  };
  const Case cases[] = {
      {"all confirm", [](FakeDeviceLink&) {}, {}},
      {"one stays enabled",
       [](FakeDeviceLink& l) { l.stuck_on.insert("127.0.0.71"); },
       {"127.0.0.71"}},
      {"one is silent", [](FakeDeviceLink& l) { l.silent.insert("127.0.0.70"); }, {"127.0.0.70"}},
      {"no servo state in the reply",
       [](FakeDeviceLink& l) {
         l.json_replies["/"] = {{"status", "OK"}};
       },
       {"127.0.0.70", "127.0.0.71"}},
  };
  for (const auto& c : cases) {
    auto l = std::make_shared<FakeDeviceLink>();
    l->readings = link->readings;
    auto r = RobotTORVI::create<TwoJointRobot>(l);
    r->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
    r->control_loop_intf_update_state();
    r->control_loop_intf_algorithm();
    r->control_loop_intf_output_control();
    ASSERT_TRUE(l->enabled["127.0.0.70"] && l->enabled["127.0.0.71"]) << c.name;
    c.fault(*l);
    l->sent.clear();
    EXPECT_EQ(r->servo_off_and_confirm(50ms), c.unconfirmed) << c.name;
    // DISABLE went out even though the servo request had not changed since the last tick...
    EXPECT_EQ(l->commands_to("127.0.0.70").front(), ZDFastIdentifier::DISABLE) << c.name;
    // ...and is sent again to a device that does not confirm.
    if (!c.unconfirmed.empty()) {
      EXPECT_GT(l->commands_to(c.unconfirmed[0]).size(), 1u) << c.name;
    } else {
      EXPECT_FALSE(l->enabled["127.0.0.70"] || l->enabled["127.0.0.71"]);
    }
  }
}

TEST_F(RobotFixture, DeviceFallingSilentSwitchesServosOffAndOnlyAnExplicitServoOnEnablesAgain) {
  using std::chrono_literals::operator""ms;
  robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  tick();
  robot->set_task_command(kHold);
  tick();
  link->sent.clear();

  link->silent.insert("127.0.0.71");
  for (int i = 0; i < ActuatorZDVDR::kMissLimit; ++i) tick();
  // The answering device is switched off in the tick that found the other one silent.
  EXPECT_EQ(link->commands_to("127.0.0.70").back(), ZDFastIdentifier::DISABLE);
  EXPECT_FALSE(link->enabled["127.0.0.70"]);
  EXPECT_EQ(robot->silent_actuators(), (std::vector<std::string>{"127.0.0.71"}));
  // Servo on is refused while it is silent, naming it.
  EXPECT_EQ(robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON), FunctionResult::FAIL);
  EXPECT_NE(robot->task_refusal(TaskMenuRobotBase::TASK_SERVO_ON).find("127.0.0.71"),
            std::string::npos);

  // It answers again, still enabled (it missed the DISABLE): it is switched off, not on.
  link->silent.clear();
  for (int i = 0; i < kRoundsToAnswerAgain; ++i) tick();
  EXPECT_TRUE(robot->silent_actuators().empty());
  EXPECT_FALSE(link->enabled["127.0.0.71"]);
  for (const auto& ip : {"127.0.0.70", "127.0.0.71"}) {
    for (const auto c : link->commands_to(ip)) EXPECT_NE(c, ZDFastIdentifier::ENABLE) << ip;
  }
  EXPECT_TRUE(robot->actuators_not_confirming(false, 20ms).empty());

  // A device that restarted meanwhile (disabled, knowing nothing) is enabled by servo on.
  link->enabled["127.0.0.71"] = false;
  ASSERT_EQ(robot->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON), FunctionResult::SUCCESS);
  tick();
  EXPECT_TRUE(robot->actuators_not_confirming(true, 20ms).empty());
}

TEST_F(RobotFixture, LateReplyIsUsedAndTheDeviceCountsAsAnswering) {
  link->silent.insert("127.0.0.71");  // no reply within any round...
  for (int i = 0; i < 2 * ActuatorZDVDR::kMissLimit; ++i) {
    link->late["127.0.0.71"] = {-20.0 - i, 0.0, 0.0};  // ...but each comes before the next one
    tick();
  }
  EXPECT_EQ(robot->actuators[1]->flag_communication_time_out, FlagState::CLEAR);
  EXPECT_DOUBLE_EQ(robot->joints[1]->measured_position, 20.0 + 2 * ActuatorZDVDR::kMissLimit - 1);
}

// A device whose replies keep coming, one per request, but later than the silence limit: each
// reply answers a request that old, so the device stays silent, its readings unused and servo on
// refused naming it, until it answers in time again. Replies late by less count.
TEST_F(RobotFixture, RepliesThatKeepComingLateDoNotCountAsAnswers) {
  struct Case {
    int delay_rounds;
    bool silent;
  };
  const Case cases[] = {
      {ActuatorZDVDR::kMissLimit / 2, false},
      {ActuatorZDVDR::kMissLimit, true},
      {4 * ActuatorZDVDR::kMissLimit, true},  // 400 ms at 400 Hz
      {ActuatorZDVDR::kQuietRounds + ActuatorZDVDR::kMissLimit / 2, true},
      {5 * ActuatorZDVDR::kQuietRounds, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay_rounds);
    auto l = std::make_shared<FakeDeviceLink>();
    l->readings = link->readings;
    auto r = RobotTORVI::create<TwoJointRobot>(l);
    const auto run = [&](int ticks) {
      for (int i = 0; i < ticks; ++i) {
        r->control_loop_intf_update_state();
        r->control_loop_intf_algorithm();
        r->control_loop_intf_output_control();
      }
    };
    run(10);
    l->delay_rounds["127.0.0.71"] = c.delay_rounds;
    l->readings["127.0.0.71"] = {-30.0, 0.0, 0.0};  // what the late replies say
    bool answered_again = false;
    for (int i = 0; i < 6 * ActuatorZDVDR::kQuietRounds + c.delay_rounds; ++i) {
      run(1);
      const bool silent = !r->silent_actuators().empty();
      if (i > c.delay_rounds + ActuatorZDVDR::kMissLimit) {
        EXPECT_EQ(silent, c.silent) << "round " << i;
        if (silent != c.silent) break;
      }
    }
    if (c.silent) {
      EXPECT_EQ(r->silent_actuators(), (std::vector<std::string>{"127.0.0.71"}));
      EXPECT_DOUBLE_EQ(r->joints[1]->measured_position, 20.0);  // the last timely reading
      EXPECT_EQ(r->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON), FunctionResult::FAIL);
      EXPECT_NE(r->task_refusal(TaskMenuRobotBase::TASK_SERVO_ON).find("127.0.0.71"),
                std::string::npos);
    } else {
      EXPECT_DOUBLE_EQ(r->joints[1]->measured_position, 30.0);
    }
    // Prompt again: once what was on its way has come, it answers in time and counts again.
    l->delay_rounds["127.0.0.71"] = 0;
    for (int i = 0; i < c.delay_rounds + 2 * kRoundsToAnswerAgain && !answered_again; ++i) {
      run(1);
      answered_again = r->silent_actuators().empty();
    }
    EXPECT_TRUE(answered_again);
    EXPECT_EQ(r->set_task_command(TaskMenuRobotBase::TASK_SERVO_ON), FunctionResult::SUCCESS);
  }
}

// Replies from a silent device that answer nothing it was just asked (a burst of old ones, or
// copies) hold it silent: its next request waits for a quiet spell.
TEST_F(RobotFixture, StrayRepliesKeepASilentDeviceSilent) {
  link->silent.insert("127.0.0.71");
  for (int i = 0; i < ActuatorZDVDR::kMissLimit; ++i) tick();
  ASSERT_EQ(robot->silent_actuators(), (std::vector<std::string>{"127.0.0.71"}));
  link->silent.clear();
  // A stray reply every few rounds, each before the device was asked anew.
  for (int i = 0; i < 3 * kRoundsToAnswerAgain; ++i) {
    if (i % (ActuatorZDVDR::kMissLimit / 2) == 0) link->late["127.0.0.71"] = {-25.0, 0.0, 0.0};
    tick();
    ASSERT_FALSE(robot->silent_actuators().empty()) << "round " << i;
  }
  for (int i = 0; i < kRoundsToAnswerAgain; ++i) tick();
  EXPECT_TRUE(robot->silent_actuators().empty());
  EXPECT_DOUBLE_EQ(robot->joints[1]->measured_position, 20.0);
}

// Actuators left enabled by a program that was killed are switched off at start and read back;
// one that stays on is named. Nothing is said or sent when none is enabled.
TEST_F(RobotFixture, ActuatorsLeftEnabledAreSwitchedOffAtStart) {
  using std::chrono_literals::operator""ms;
  velmora_test::LogCapture log("WARNING");
  EXPECT_TRUE(robot->switch_off_actuators_left_enabled(50ms).empty());
  EXPECT_TRUE(link->sent.empty());
  EXPECT_EQ(log.count("enabled at start"), 0u);

  link->enabled["127.0.0.70"] = link->enabled["127.0.0.71"] = true;
  link->stuck_on.insert("127.0.0.71");
  EXPECT_EQ(robot->switch_off_actuators_left_enabled(50ms),
            (std::vector<std::string>{"127.0.0.71"}));
  EXPECT_FALSE(link->enabled["127.0.0.70"]);
  EXPECT_EQ(log.count("2 actuators are enabled at start"), 1u) << log.text();
  EXPECT_TRUE(log.has(velmora_test::LoggerLevel::ERROR, "servo off not confirmed by: 127.0.0.71"))
      << log.text();
}

TEST(RobotTORVI, FreshRobotHasClearCalibrationAndIdleTasks) {
  auto robot = RobotTORVI::create<RobotTORVI>();
  EXPECT_EQ(robot->flag_calibration, FlagState::CLEAR);
  EXPECT_EQ(robot->task_command, TaskMenuRobotBase::TASK_NONE);
  EXPECT_TRUE(robot->has_task(TaskMenuRobotBase::TASK_SERVO_ON));
  EXPECT_TRUE(robot->has_task(TaskMenuRobotBase::TASK_SERVO_OFF));
  // No devices: the steps run and do nothing.
  robot->control_loop_intf_update_state();
  robot->control_loop_intf_algorithm();
  EXPECT_EQ(robot->control_loop_intf_output_control(), FunctionResult::SUCCESS);
  EXPECT_TRUE(robot->control_loop_get_state().at("imu_quat").empty());
}

}  // namespace
}  // namespace velmora_core
