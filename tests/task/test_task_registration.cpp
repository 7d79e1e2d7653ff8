/*
 * Drives the add function of each listed task module against a robot double and checks the entry
 * it leaves behind: task type, model and the tick it runs. The rows of registrations() feed the
 * parameterised fixture, whose SetUp binds one recording tick per kind under the row's id. A test
 * then calls add, commands the task and ticks the robot, and the recorded names and models show
 * what the entry really called. Binding comes before add, because add throws TaskTickNotBound when
 * the robot has no tick of the requested kind.
 */
#include "velmora_qvx/task/task_registration.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/task_test_robot.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv2.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qvx.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_set_home.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_stand.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_t1_stand_pd.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_t1_test_parallel_ankle.hpp"
#include "velmora_qvx/task/qv2/zd_task_qv2_set_home.hpp"
#include "velmora_qvx/task/qv2/zd_task_qv2_stand.hpp"
#include "velmora_qvx/task/template/zd_task_qvx_demo.hpp"

namespace velmora_qvx::task {
namespace {

using testing::TaskTestRobot;
using velmora_core::TaskMenuRobotBase;

// One module's registration as the robot double runs it.
struct Registration {
  std::string name;
  TaskId id;
  TaskType task_type;
  // The modules differ in namespace and function name; wrapping each in the same signature lets
  // one test body drive them all. Each wrapper passes the robot's own task_ticks, so the ticks
  // bound in SetUp are the ones registered.
  std::function<FunctionResult(TaskTestRobot&, TaskFunctionType)> add;
  // False only for the demo row. It decides whether the entry's model must be non-null and whether
  // a second registration must produce a different model.
  bool has_model;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const Registration& r, std::ostream* os) { *os << r.name; }

// The names become test name suffixes, so each must be unique and hold only letters, digits and
// underscores.
std::vector<Registration> registrations() {
  return {
      {"qv1_set_home", TaskMenuRobotBase::TASK_SET_HOME, TaskType::ONESHOT,
       [](TaskTestRobot& r, TaskFunctionType t) {
         return qv1::zd_task_qv1_set_home::add_task_set_home(r, r.task_ticks, t);
       },
       true},
      // Stays current while its maintenance job runs, so it is not one-shot.
      {"qv2_set_home", menu::TaskMenuQV2::TASK_SET_HOME, TaskType::CONTINUOUS,
       [](TaskTestRobot& r, TaskFunctionType t) {
         return qv2::zd_task_qv2_set_home::add_task_set_home(r, r.task_ticks, t);
       },
       true},
      {"test_parallel_ankle", menu::TaskMenuQV1::TASK_TEST_PARALLEL_ANKLE, TaskType::CONTINUOUS,
       [](TaskTestRobot& r, TaskFunctionType t) {
         return qv1::zd_task_qv1_t1_test_parallel_ankle::add_task_test_parallel_ankle(
             r, r.task_ticks, t);
       },
       true},
      {"demo", menu::TaskMenuQVX::TASK_DEMO, TaskType::CONTINUOUS,
       [](TaskTestRobot& r, TaskFunctionType t) {
         return template_::zd_task_qvx_demo::add_task_demo(r, r.task_ticks, t);
       },
       false},
      {"qv1_stand", menu::TaskMenuQV1::TASK_STAND_CONTROL, TaskType::CONTINUOUS,
       [](TaskTestRobot& r, TaskFunctionType t) {
         return qv1::zd_task_qv1_stand::add_task_stand(r, r.task_ticks, t);
       },
       true},
      {"qv1_t1_stand_pd", menu::TaskMenuQV1::TASK_STAND_PD_CONTROL, TaskType::CONTINUOUS,
       [](TaskTestRobot& r, TaskFunctionType t) {
         return qv1::zd_task_qv1_t1_stand_pd::add_task_stand_pd(r, r.task_ticks, t);
       },
       true},
      {"qv2_stand", menu::TaskMenuQV2::TASK_STAND_CONTROL, TaskType::CONTINUOUS,
       [](TaskTestRobot& r, TaskFunctionType t) {
         return qv2::zd_task_qv2_stand::add_task_stand(r, r.task_ticks, t);
       },
       true},
  };
}

class TaskRegistration : public ::testing::TestWithParam<Registration> {
 protected:
  void SetUp() override {
    robot = velmora_core::RobotTORVI::create<TaskTestRobot>();
    // The robot's own ticks, so that a run shows which kind the registration picked.
    robot->task_ticks.bind(GetParam().id, TaskTicks{[this](const std::shared_ptr<void>& model) {
                                                      // Both ticks write into the fixture's vectors
                                                      // through the captured this, so a test can tell
                                                      // which of them ran, how often and with which model.
                                                      calls.push_back("legacy");
                                                      models.push_back(model);
                                                      return FunctionResult::SUCCESS;
                                                    },
                                                    [this](const std::shared_ptr<void>& model) {
                                                      calls.push_back("zenoh");
                                                      models.push_back(model);
                                                      return FunctionResult::SUCCESS;
                                                    }});
  }
  // Null means either no entry or an entry without a model; the demo row gives null even after it
  // is registered.
  std::shared_ptr<void> stored_model() const {
    const auto entry = robot->find_task(GetParam().id);
    return entry ? entry->task_model : nullptr;
  }
  // ASSERT_EQ needs a function returning void and leaves only this helper when it fails. The
  // caller goes on, and its comparison of calls then fails too, because no tick was recorded.
  void run_task() {
    ASSERT_EQ(robot->set_task_command(GetParam().id), FunctionResult::SUCCESS);
    robot->tick();
  }

  std::shared_ptr<TaskTestRobot> robot;
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<void>> models;  // the model each tick was given
};

TEST_P(TaskRegistration, RegistersTheRobotsTickOfEachKindWithItsModelAndTaskType) {
  const auto& p = GetParam();
  // Both kinds are registered in turn on the same robot, so the second pass also shows that the
  // zenoh entry took the place of the legacy one.
  for (const auto& [type, kind] : {std::pair{TaskFunctionType::LEGACY, "legacy"},
                                   std::pair{TaskFunctionType::ZENOH, "zenoh"}}) {
    // Cleared before add, not just before the run: a tick that add itself set off would show up as
    // an extra name in calls.
    calls.clear();
    ASSERT_EQ(p.add(*robot, type), FunctionResult::SUCCESS);
    const auto entry = robot->find_task(p.id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->task_type, p.task_type);
    EXPECT_EQ(entry->task_model != nullptr, p.has_model);
    // After one run this holds exactly one element. For the demo row that element is a null
    // pointer, equal to the entry's null model.
    models.clear();
    run_task();
    EXPECT_EQ(calls, std::vector<std::string>{kind});
    // The tick runs on the model that was registered with it.
    EXPECT_EQ(models, std::vector<std::shared_ptr<void>>{entry->task_model});
  }
}

TEST_P(TaskRegistration, RegisteringAgainReplacesModelAndEntry) {
  const auto& p = GetParam();
  p.add(*robot, TaskFunctionType::LEGACY);
  // Holding this pointer keeps the first model alive, so the second cannot be allocated at the
  // same address and the inequality below means a new object.
  const auto first = stored_model();
  p.add(*robot, TaskFunctionType::LEGACY);
  EXPECT_EQ(robot->find_task(p.id)->task_model, stored_model());
  if (p.has_model) {
    EXPECT_NE(stored_model(), first);
  }
  const auto ids = robot->task_ids();
  // The second registration must reuse the id's slot; a list that only grew would count 2 here.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), p.id), 1);
}

TEST_P(TaskRegistration, UnknownTypeOrUnboundTickRegistersNothing) {
  const auto& p = GetParam();
  const auto before = robot->task_ids();
  try {
    // 3 is outside the enumerators used here, and the message must carry that number.
    p.add(*robot, static_cast<TaskFunctionType>(3));
    // Without this line an add that accepts the unknown type would pass unnoticed, since the catch
    // block would not run.
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown type: 3");
  }
  // A robot that binds only the in-process tick cannot register the client one.
  robot->task_ticks.bind(p.id, [] { return FunctionResult::SUCCESS; });
  EXPECT_THROW(p.add(*robot, TaskFunctionType::ZENOH), TaskTickNotBound);
  // Both refused calls must leave the list of ids as it was, so the check for the kind and its
  // tick has to come before anything is stored.
  EXPECT_EQ(robot->task_ids(), before);
  EXPECT_FALSE(robot->has_task(p.id));
}

// The generator turns a row into a readable test name, for example one ending in /qv1_stand
// instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Modules, TaskRegistration, ::testing::ValuesIn(registrations()),
                         [](const auto& info) { return info.param.name; });

TEST(TaskRegistration, ARobotWithoutTheTickBoundCannotRegisterTheTask) {
  // This test does not use the fixture, so nothing has been bound to task_ticks when add is
  // called.
  auto robot = velmora_core::RobotTORVI::create<TaskTestRobot>();
  try {
    // The type is left to its default. The expected message names the legacy function, which pins
    // that default to the in-process kind.
    qv1::zd_task_qv1_set_home::add_task_set_home(*robot, robot->task_ticks);
    FAIL() << "no error";
  } catch (const TaskTickNotBound& e) {
    EXPECT_STREQ(e.what(), "the robot binds no task_set_home_function_legacy");
  }
  EXPECT_FALSE(robot->has_task(TaskMenuRobotBase::TASK_SET_HOME));
}

}  // namespace
}  // namespace velmora_qvx::task
