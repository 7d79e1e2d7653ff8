// The class-style tasks: the mechanism on the idle and template tasks, and the nohla stand and
// walking tasks through a recording robot client (test networks) and on a robot double.
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_task_manager.hpp"
#include "support/log_capture.hpp"
#include "support/nohla_tasks.hpp"
#include "support/task_test_robot.hpp"
#include "support/test_networks.hpp"
#include "velmora_qvx/algorithm/template/zd_algorithm_qvx.hpp"
#include "velmora_qvx/algorithm/template/zd_algorithm_qvx_demo.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_rl_walk_class.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_stand_class.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_none_class.hpp"
#include "velmora_qvx/task/qvmini1/zd_task_qvmini1_none_class.hpp"
#include "velmora_qvx/task/qvtiny1/zd_task_qvtiny1_none_class.hpp"
#include "velmora_qvx/task/template/zd_task_qvx_demo_class.hpp"

namespace velmora_qvx::task {
namespace {

using qv1::nohla::TaskQV1NohlaRLWalk;
using qv1::nohla::TaskQV1NohlaStand;
using testing::RecordingClientManager;
using testing::TaskTestRobot;
using velmora_core::TaskBase;
using velmora_core::TaskManager;
using velmora_core::TaskMenuRobotBase;
using velmora_qvx_client::ControlMode;

using testing::kDeg;
using testing::kUndriven;

//---- mechanism and idle tasks ----

struct IdleCase {
  // A plain name beside a factory lets one test body run over several task classes; the name is
  // both the expected get_name() and the suffix of the generated test name.
  const char* name;
  std::shared_ptr<TaskBase> (*create)(TaskManager&, TaskFunctionType);
};

// Hides the concrete task class behind TaskBase, so each instantiation has the same
// function-pointer type and fits the create field of an IdleCase row.
template <class Task>
std::shared_ptr<TaskBase> create_task(TaskManager& m, TaskFunctionType type) {
  return TaskBase::create<Task>(m, type);
}

class IdleTasks : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleTasks, RegisterUnderTaskNoneWithoutModelAndTickNothing) {
  // Two managers make re-registration visible: creation ties the task to the first, and register_
  // at the end must move task_manager over to the second.
  TaskManager first, second;
  auto task = GetParam().create(first, TaskFunctionType::LEGACY);
  EXPECT_EQ(task->get_name(), GetParam().name);
  EXPECT_EQ(task->get_key(), TaskMenuRobotBase::TASK_NONE);
  EXPECT_EQ(task->task_model, nullptr);
  EXPECT_EQ(task->task_manager, &first);
  EXPECT_EQ(task->function_legacy(), FunctionResult::SUCCESS);
  EXPECT_EQ(task->function_zenoh(), FunctionResult::SUCCESS);
  task->task_function();  // no callbacks set: the tick alone
  EXPECT_EQ(first.set_task_command(task->get_key()), FunctionResult::SUCCESS);
  EXPECT_EQ(task->register_(second), FunctionResult::SUCCESS);
  EXPECT_EQ(task->task_manager, &second);
}

INSTANTIATE_TEST_SUITE_P(
    Models, IdleTasks,
    ::testing::Values(IdleCase{"task_qv1_none", &create_task<qv1::TaskQV1None>},
                      IdleCase{"task_qvmini1_none", &create_task<qvmini1::TaskQVMini1None>},
                      IdleCase{"task_qvtiny1_none", &create_task<qvtiny1::TaskQVTiny1None>}),
    [](const auto& info) { return std::string(info.param.name); });

// A task whose tick and callbacks record themselves and throw on demand.
class ScriptedTask : public TaskBase {
 public:
  // Null until a test assigns it, and the tick dereferences it unchecked, so set it after creation
  // and before the first task_function() call.
  std::vector<std::string>* log = nullptr;
  bool tick_throws = false;
  FunctionResult function_zenoh() override {
    // Recorded before the possible throw, so a failing tick still leaves its mark and can be told
    // apart from a tick that was never reached.
    log->push_back("tick");
    if (tick_throws) throw std::runtime_error("tick");
    return FunctionResult::SUCCESS;
  }
};

TEST(ClassTaskMechanism, CallbacksRunAroundEveryTickAndAnErrorSkipsWhatFollows) {
  TaskManager m;
  std::vector<std::string> log;
  bool start_throws = false;
  // The callbacks capture by reference, so changing start_throws later alters how this already
  // created task behaves without registering it again.
  auto task = TaskBase::create<ScriptedTask>(
      m, TaskFunctionType::ZENOH,
      [&] {
        log.push_back("start");
        if (start_throws) throw std::runtime_error("start");
      },
      [&] { log.push_back("stop"); });
  task->log = &log;
  // Three runs show that the callbacks are not used up by the first: 3 runs of start, tick, stop
  // give nine entries.
  for (int i = 0; i < 3; ++i) task->task_function();
  EXPECT_EQ(log, (std::vector<std::string>{"start", "tick", "stop", "start", "tick", "stop",
                                           "start", "tick", "stop"}));
  log.clear();
  // An error in the start callback must leave task_function() as the same exception type, with
  // neither the tick nor the stop callback run.
  start_throws = true;
  EXPECT_THROW(task->task_function(), std::runtime_error);
  EXPECT_EQ(log, std::vector<std::string>{"start"});
  log.clear();
  // Switched off again, because a throwing start callback would end the run before the tick's own
  // error could be tested.
  start_throws = false;
  task->tick_throws = true;
  EXPECT_THROW(task->task_function(), std::runtime_error);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "tick"}));
  // A class without a name of its own is named after its key.
  EXPECT_EQ(task->get_name(), "task_0");
}

TEST(ClassTaskMechanism, UnknownTypeLeavesTheCallableAsItWas) {
  TaskManager m;
  std::vector<std::string> log;
  auto task = TaskBase::create<ScriptedTask>(m, TaskFunctionType::ZENOH);
  task->log = &log;
  try {
    // 7 is outside the types used here. FAIL() returns from the test if nothing is thrown, so the
    // callable is examined only after a real refusal.
    task->get_function(static_cast<TaskFunctionType>(7));
    FAIL() << "an unknown type must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown type: 7");
  }
  // The refused call must not have cleared or replaced the ZENOH callable chosen at creation. This
  // task was given no callbacks, so a single "tick" is the whole expected log.
  task->task_function();
  EXPECT_EQ(log, std::vector<std::string>{"tick"});
}

//---- template models and task ----

TEST(TemplateModels, TenLegJointsAndGainsInTheirOrderOfOperations) {
  const algorithm::template_::AlgorithmQVX qvx;
  const algorithm::template_::AlgorithmQVXDemo demo;
  EXPECT_EQ(qvx.num_of_joints, 10);
  // Index 5 is skipped: model positions 0 to 4 are robot joints 0 to 4, while positions 5 to 9 are
  // robot joints 6 to 10.
  EXPECT_EQ(qvx.index_of_joints_real_robot, (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10}));
  // Exact equality is intended here and for the damping values. Regrouping the floating-point
  // products can change the last bit, which a tolerance would hide.
  EXPECT_EQ(qvx.pd_control_kp_real_robot[0], 76.39437268410977);
  EXPECT_EQ(qvx.pd_control_kd_real_robot[0], 19.098593171027442);
  for (const int i : {2, 3, 7, 8}) EXPECT_EQ(qvx.pd_control_kd_real_robot[i], 41.38028520389278);
  EXPECT_EQ(demo.index_of_joints_real_robot, qvx.index_of_joints_real_robot);
  EXPECT_EQ(demo.pd_control_kp_real_robot, qvx.pd_control_kp_real_robot);
  EXPECT_EQ(demo.pd_control_kd_real_robot, qvx.pd_control_kd_real_robot);
  // Both overloads are called on a const model, and the damping read afterwards must be the same
  // value as before.
  qvx.run(1.0);
  qvx.run(1.0, 2.0);
  EXPECT_EQ(qvx.pd_control_kd_real_robot[0], 19.098593171027442);
  // Going through AlgorithmBase makes this a run-time type check: the plain model must not be a
  // demo model, even though the joint list and gains compared above are equal.
  EXPECT_EQ(dynamic_cast<const algorithm::template_::AlgorithmQVXDemo*>(
                static_cast<const velmora_core::AlgorithmBase*>(&qvx)),
            nullptr);
}

TEST(TemplateTask, RegistersAFreshDemoModelUnderTaskDemo) {
  TaskManager m;
  std::vector<std::string> log;
  auto task = TaskBase::create<template_::TaskQVXDemo>(
      m, TaskFunctionType::ZENOH, [&] { log.push_back("start"); }, [&] { log.push_back("stop"); });
  EXPECT_EQ(task->get_key().value(), 9999);
  EXPECT_EQ(task->get_name(), "task_qvx_demo");
  EXPECT_EQ(task->model().num_of_joints, 10);
  // Keeps the first model pointer for comparison, since register_ is expected to put a newly built
  // model in its place even on the same manager.
  const auto first = task->task_model;
  EXPECT_EQ(task->register_(m), FunctionResult::SUCCESS);
  EXPECT_NE(task->task_model, first);
  // A direct call bypasses the callbacks, so the one start and stop pair expected below comes from
  // task_function() alone.
  EXPECT_EQ(task->function_legacy(), FunctionResult::SUCCESS);
  task->task_function();
  EXPECT_EQ(log, (std::vector<std::string>{"start", "stop"}));
}

//---- the nohla stand task ----

class StandClassTask : public ::testing::Test {
 protected:
  void SetUp() override {
    Eigen::VectorXd position(32), velocity(32);
    // Each joint gets its own value, so a swapped or shifted index shows up: joint 3 reads 13.0
    // degrees and joint 4 reads 14.0.
    for (int i = 0; i < 32; ++i) {
      position[i] = 10.0 + i;  // degrees
      velocity[i] = 0.5 * i;
    }
    m.client.readings.set("joint", "position", position);
    m.client.readings.set("joint", "velocity", velocity);
    // The callbacks write to the same list as the recording client, which lets the tests check
    // their order against the client calls and not just their presence.
    task = TaskBase::create<TaskQV1NohlaStand>(
        m, TaskFunctionType::ZENOH, [this] { m.calls.push_back("start"); },
        [this] { m.calls.push_back("stop"); });
    // Only selects the task; nothing is sent until a test calls cycle().
    m.set_task_command(task->get_key());
  }

  // Declared before the task, so it is destroyed after it.
  RecordingClientManager m{0.002};
  std::shared_ptr<TaskQV1NohlaStand> task;
};

TEST_F(StandClassTask, SetUpAsPlainListsOnceThenWholeBodyTargetsInDegrees) {
  EXPECT_EQ(task->get_key().value(), 1020);
  EXPECT_EQ(task->get_name(), "task_qv1_nohla_stand");
  m.cycle();
  // Gains and modes must go out before the first targets, and the states are read before a target
  // is computed from them.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"start", "set_gains", "set_control_modes", "states",
                                               "move_joints", "stop"}));
  const auto& g = m.client.gains.at(0);
  // These are ASSERTs because the lines below dereference the gains and read them as arrays.
  ASSERT_TRUE(g.pd_control_kp && g.pd_control_kp->is_array());
  ASSERT_TRUE(g.pd_control_kd && g.pd_control_kd->is_array());
  EXPECT_EQ(g.pd_control_kp->as_array().size(), 32u);
  // 200.0 is a whole number, yet it has to be sent as a float and not turn into an integer on the
  // way.
  EXPECT_EQ(g.pd_control_kp->as_array()[2].type(), velmora_qvx::sdk::Value::Type::kFloat);
  EXPECT_EQ(g.pd_control_kp->to_vector()[2], 200.0);
  EXPECT_EQ(g.pd_control_kd->to_vector()[2], 11.0);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(m.client.modes.at(0)[static_cast<std::size_t>(i)],
              kUndriven.contains(i) ? ControlMode::NONE : ControlMode::PD);
    // The first tick holds the 23 joints where they are; the nine others at 0.0.
    EXPECT_NEAR(m.client.targets.at(0)[i], kUndriven.contains(i) ? 0.0 : 10.0 + i, 1e-9) << i;
  }
  EXPECT_EQ(m.client.durations.at(0), 0.0);
  // Cleared so that the second cycle is judged alone: gains and modes must not be sent again once
  // the set-up has succeeded.
  m.calls.clear();
  m.cycle();
  EXPECT_EQ(m.calls, (std::vector<std::string>{"start", "states", "move_joints", "stop"}));
}

TEST_F(StandClassTask, AMissingReadingReachesTheManagerAndTheSetUpComesAgain) {
  // Swapping with an empty object removes the readings and keeps them in none, so the second swap
  // puts the originals back.
  velmora_qvx_client::RobotStates none;
  std::swap(m.client.readings, none);
  {
    // The error does not escape cycle(); it is seen as a log text that names the missing reading.
    // The inner block ends the capture before the recovery part.
    velmora_test::LogCapture log;
    m.cycle();
    EXPECT_NE(log.text().find("'joint/position'"), std::string::npos) << log.text();
  }
  EXPECT_TRUE(m.client.targets.empty());
  EXPECT_EQ(m.calls.back(), "states");  // no stop callback after a failed tick
  std::swap(m.client.readings, none);
  m.calls.clear();
  m.set_task_command(task->get_key());  // the manager went idle on the error
  m.cycle();
  // Entry 0 is the start callback, so entry 1 is the first client call. Finding set_gains there
  // shows that the failed tick did not count as a finished set-up.
  EXPECT_EQ(m.calls.at(1), "set_gains");
  // One target over both cycles: the first failed before sending, the second sent its own.
  EXPECT_EQ(m.client.targets.size(), 1u);
}

TEST(StandClassTaskOnTheRobot, InProcessTickSwitchesOnThenProgramsEveryJoint) {
  auto robot = velmora_core::RobotTORVI::create<TaskTestRobot>();
  robot->control_period = 0.01;
  auto task = TaskBase::create<TaskQV1NohlaStand>(*robot, TaskFunctionType::LEGACY);
  EXPECT_THROW(task->function_legacy(), std::logic_error);  // no robot bound yet
  task->bind_robot(*robot);
  robot->set_task_command(task->get_key());
  // A common non-zero reading separates held joints from undriven ones: a held joint gets 5.0 as
  // its target, an undriven one gets 0.0.
  for (int i = 0; i < 32; ++i) robot->joint_urdf_group_measured_position[i] = 5.0;
  // The first tick only gets as far as actuator space; joint targets are expected after the
  // second, so checking them here would be too early.
  ASSERT_EQ(robot->tick(), FunctionResult::SUCCESS);
  EXPECT_EQ(robot->work_space, velmora_core::RobotWorkSpace::ACTUATOR_SPACE);
  ASSERT_EQ(robot->tick(), FunctionResult::SUCCESS);
  EXPECT_EQ(robot->work_space, velmora_core::RobotWorkSpace::JOINT_SPACE);
  EXPECT_NEAR(robot->joints[0]->target_position, 5.0, 1e-9);
  // Joint 4 carries the robot double's linkage mark on top of its 5.0, while joint 0 above has the
  // bare value.
  EXPECT_NEAR(robot->joints[4]->target_position, 5.0 + TaskTestRobot::kLinkageMark, 1e-9);
  EXPECT_EQ(robot->joints[15]->target_position, 0.0);
  // A client tick on a manager that offers no client is an error, not a silent no-op.
  EXPECT_THROW(task->function_zenoh(), std::logic_error);
}

//---- the nohla walking task ----

class WalkClassTask : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_nohla_walk_test_networks(networks.path());
    m.client.readings.set("imu", "quat", Eigen::Vector4d(0.0, 0.0, 0.0, 1.0));
    m.client.readings.set("imu", "angular_velocity", Eigen::Vector3d(90.0, 0.0, -90.0));
    m.client.readings.set("joint", "position", Eigen::VectorXd::Constant(32, 20.0));
    m.client.readings.set("joint", "velocity", Eigen::VectorXd::Zero(32));
    // The lambda reads the task member when it runs, not when it is made. The member is still null
    // during create, so the callback may run only from a tick onwards.
    task = TaskBase::create<TaskQV1NohlaRLWalk>(
        m, TaskFunctionType::ZENOH, [this] { task->set_control(nlohmann::json::object()); });
    m.set_task_command(task->get_key());
  }
  // The variable belongs to the whole process, so it is removed to keep later tests from looking
  // in this fixture's directory.
  void TearDown() override { ::unsetenv("VELMORA_QVX_NETWORKS_DIR"); }

  // Declared first and so destroyed last: the network directory outlasts the manager and the task.
  velmora_test::TempDir networks{"walk_class_task"};
  RecordingClientManager m;
  std::shared_ptr<TaskQV1NohlaRLWalk> task;
};

TEST_F(WalkClassTask, SetUpOnceThenTargetsOverTheWholeBodyDefaultPose) {
  EXPECT_EQ(task->get_key().value(), 1021);
  EXPECT_EQ(task->get_name(), "task_qv1_nohla_rl_walk");
  EXPECT_EQ(task->model().dt, 0.01);
  m.cycle();
  // No "start" entry appears although a start callback is set, because this one calls set_control
  // and does not record itself.
  EXPECT_EQ(m.calls,
            (std::vector<std::string>{"set_gains", "set_control_modes", "states", "move_joints"}));
  const auto& g = m.client.gains.at(0);
  ASSERT_TRUE(g.pd_control_kp->is_array());
  for (const int i : {2, 3, 8, 9}) {
    EXPECT_EQ(g.pd_control_kp->to_vector()[i], 200.0);
    EXPECT_EQ(g.pd_control_kd->to_vector()[i], 11.0);
  }
  for (const int i : {15, 16, 17, 23, 24, 30, 31}) EXPECT_EQ(g.pd_control_kp->to_vector()[i], 10.0);
  const auto& model = task->model();
  // The model keeps its default pose in radians and the client receives degrees, hence the factor.
  // These joints must stay at the default whatever the policy answers.
  for (const int i : kUndriven) {
    EXPECT_NEAR(
        m.client.targets.at(0)[i],
        model.joint_default_position_real_robot_whole_body[static_cast<std::size_t>(i)] * kDeg,
        1e-9);
  }
  m.calls.clear();
  m.cycle();
  EXPECT_EQ(m.calls, (std::vector<std::string>{"states", "move_joints"}));
}

TEST_F(WalkClassTask, SetControlKeepsOnlyAThreeNumberCommandMapping) {
  struct Case {
    const char* name;
    nlohmann::json control;
    FunctionResult result;
    // kept says whether a command is stored in the model afterwards; logged says whether exactly
    // one set_control message is expected.
    bool kept;
    bool logged;
  };
  // A malformed command inside a mapping is logged and dropped but still returns SUCCESS; only a
  // control that is no mapping returns FAIL. In the JSON initialisers, a list of name and value
  // pairs becomes an object, while {0.1, 0.0, 0.0} becomes an array. The last row also shows that
  // an integer counts as a number and that unrelated keys are ignored.
  const std::vector<Case> cases{
      {"empty", nlohmann::json::object(), FunctionResult::SUCCESS, false, false},
      {"null command", {{"command", nullptr}}, FunctionResult::SUCCESS, false, false},
      {"other keys", {{"speed", 1.0}}, FunctionResult::SUCCESS, false, false},
      {"sequence", {{"command", {0.1, 0.0, 0.0}}}, FunctionResult::SUCCESS, false, true},
      {"two entries",
       {{"command", {{"vx", 0.1}, {"vy", 0.0}}}},
       FunctionResult::SUCCESS,
       false,
       true},
      {"four entries",
       {{"command", {{"vx", 0.1}, {"vy", 0.0}, {"vc", 0.0}, {"x", 1}}}},
       FunctionResult::SUCCESS,
       false,
       true},
      {"a text value",
       {{"command", {{"vx", "fast"}, {"vy", 0.0}, {"vc", 0.0}}}},
       FunctionResult::SUCCESS,
       false,
       true},
      {"not finite",
       {{"command", {{"vx", std::nan("")}, {"vy", 0.0}, {"vc", 0.0}}}},
       FunctionResult::SUCCESS,
       false,
       true},
      {"not a mapping", nlohmann::json::array({1, 2}), FunctionResult::FAIL, false, true},
      {"three numbers",
       {{"command", {{"vx", 0.3}, {"vy", -0.1}, {"vc", 2}}}, {"other", "x"}},
       FunctionResult::SUCCESS,
       true,
       false},
  };
  for (const auto& c : cases) {
    // Without the reset, a command kept by an earlier row would make a later rejected one look
    // accepted.
    task->model().command.reset();
    velmora_test::LogCapture log;
    EXPECT_EQ(task->set_control(c.control), c.result) << c.name;
    EXPECT_EQ(task->model().command.has_value(), c.kept) << c.name;
    EXPECT_EQ(log.count("task_qv1_nohla_rl_walk set_control"), c.logged ? 1u : 0u) << c.name;
  }
  // Relies on the accepted row being the last in the table, as its command is what the model still
  // holds here and in the cycle below.
  EXPECT_EQ(task->model().command->at("vx"), 0.3);

  // A kept command survives the empty mapping of every start callback, and the policy still
  // walks in place.
  m.cycle();
  ASSERT_TRUE(task->model().command.has_value());
  EXPECT_EQ(task->model().commands, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace velmora_qvx::task
