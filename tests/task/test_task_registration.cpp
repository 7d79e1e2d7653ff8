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
#include "velmora_qvx/task/qv1/zd_task_qv1_t1_test_parallel_ankle.hpp"
#include "velmora_qvx/task/qv2/zd_task_qv2_set_home.hpp"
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
  std::function<FunctionResult(TaskTestRobot&, TaskFunctionType)> add;
  // The model the registration stored on the robot (null for a task without one).
  std::function<std::shared_ptr<void>(TaskTestRobot&)> model;
};

void PrintTo(const Registration& r, std::ostream* os) { *os << r.name; }

std::vector<Registration> registrations() {
  return {
      {"qv1_set_home", TaskMenuRobotBase::TASK_SET_HOME, TaskType::ONESHOT,
       [](TaskTestRobot& r, TaskFunctionType t) {
         return qv1::zd_task_qv1_set_home::add_task_set_home(r, t);
       },
       [](TaskTestRobot& r) { return std::shared_ptr<void>(r.algorithm_set_home_model); }},
      // Stays current while its maintenance job runs, so it is not one-shot.
      {"qv2_set_home", menu::TaskMenuQV2::TASK_SET_HOME, TaskType::CONTINUOUS,
       [](TaskTestRobot& r, TaskFunctionType t) {
         return qv2::zd_task_qv2_set_home::add_task_set_home(r, t);
       },
       [](TaskTestRobot& r) { return std::shared_ptr<void>(r.algorithm_set_home_model); }},
      {"test_parallel_ankle", menu::TaskMenuQV1::TASK_TEST_PARALLEL_ANKLE, TaskType::CONTINUOUS,
       [](TaskTestRobot& r, TaskFunctionType t) {
         return qv1::zd_task_qv1_t1_test_parallel_ankle::add_task_test_parallel_ankle(r, t);
       },
       [](TaskTestRobot& r) {
         return std::shared_ptr<void>(r.algorithm_test_parallel_ankle_model);
       }},
      {"demo", menu::TaskMenuQVX::TASK_DEMO, TaskType::CONTINUOUS,
       [](TaskTestRobot& r, TaskFunctionType t) {
         return template_::zd_task_qvx_demo::add_task_demo(r, t);
       },
       nullptr},
  };
}

class TaskRegistration : public ::testing::TestWithParam<Registration> {
 protected:
  void SetUp() override {
    robot = velmora_core::RobotTORVI::create<TaskTestRobot>();
    // The robot's own ticks, so that a run shows which kind the registration picked.
    robot->task_ticks.bind(
        GetParam().id,
        [this] {
          calls.push_back("legacy");
          return FunctionResult::SUCCESS;
        },
        [this] {
          calls.push_back("zenoh");
          return FunctionResult::SUCCESS;
        });
  }
  std::shared_ptr<void> stored_model() const {
    return GetParam().model ? GetParam().model(*robot) : nullptr;
  }
  void run_task() {
    ASSERT_EQ(robot->set_task_command(GetParam().id), FunctionResult::SUCCESS);
    robot->tick();
  }

  std::shared_ptr<TaskTestRobot> robot;
  std::vector<std::string> calls;
};

TEST_P(TaskRegistration, RegistersTheRobotsTickOfEachKindWithItsModelAndTaskType) {
  const auto& p = GetParam();
  for (const auto& [type, kind] : {std::pair{TaskFunctionType::LEGACY, "legacy"},
                                   std::pair{TaskFunctionType::ZENOH, "zenoh"}}) {
    calls.clear();
    ASSERT_EQ(p.add(*robot, type), FunctionResult::SUCCESS);
    const auto entry = robot->find_task(p.id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->task_type, p.task_type);
    EXPECT_EQ(entry->task_model, stored_model());
    EXPECT_EQ(entry->task_model == nullptr, p.model == nullptr);
    run_task();
    EXPECT_EQ(calls, std::vector<std::string>{kind});
  }
}

TEST_P(TaskRegistration, RegisteringAgainReplacesModelAndEntry) {
  const auto& p = GetParam();
  p.add(*robot, TaskFunctionType::LEGACY);
  const auto first = stored_model();
  p.add(*robot, TaskFunctionType::LEGACY);
  EXPECT_EQ(robot->find_task(p.id)->task_model, stored_model());
  if (p.model) {
    EXPECT_NE(stored_model(), first);
  }
  const auto ids = robot->task_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), p.id), 1);
}

TEST_P(TaskRegistration, UnknownTypeOrUnboundTickRegistersNothingButReplacesTheModel) {
  const auto& p = GetParam();
  const auto before = robot->task_ids();
  try {
    p.add(*robot, static_cast<TaskFunctionType>(3));
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown type: 3");
  }
  const auto after_unknown = stored_model();
  EXPECT_EQ(after_unknown == nullptr, p.model == nullptr);

  // A robot class that binds only the in-process tick cannot register the client one.
  robot->task_ticks.bind(p.id, [] { return FunctionResult::SUCCESS; });
  EXPECT_THROW(p.add(*robot, TaskFunctionType::ZENOH), TaskTickNotBound);
  if (p.model) {
    EXPECT_NE(stored_model(), after_unknown);
  }
  EXPECT_EQ(robot->task_ids(), before);
  EXPECT_FALSE(robot->has_task(p.id));
}

INSTANTIATE_TEST_SUITE_P(Modules, TaskRegistration, ::testing::ValuesIn(registrations()),
                         [](const auto& info) { return info.param.name; });

TEST(TaskRegistration, DemoKeepsItsIdentifierOnTheRobot) {
  auto robot = velmora_core::RobotTORVI::create<TaskTestRobot>();
  robot->task_ticks.bind(menu::TaskMenuQVX::TASK_DEMO,
                         template_::zd_task_qvx_demo::task_demo_ticks(*robot));
  try {
    template_::zd_task_qvx_demo::add_task_demo(*robot, static_cast<TaskFunctionType>(3));
  } catch (const std::invalid_argument&) {
  }
  EXPECT_EQ(robot->task_demo_name, menu::TaskMenuQVX::TASK_DEMO);
  EXPECT_FALSE(robot->has_task(menu::TaskMenuQVX::TASK_DEMO));

  template_::zd_task_qvx_demo::add_task_demo(*robot);
  ASSERT_EQ(robot->set_task_command(TaskId{9999}), FunctionResult::SUCCESS);
  EXPECT_EQ(robot->tick(), FunctionResult::SUCCESS);
  EXPECT_EQ(robot->task_state, menu::TaskMenuQVX::TASK_DEMO);
}

TEST(TaskRegistration, ARobotWithoutTheTickBoundCannotRegisterTheTask) {
  auto robot = velmora_core::RobotTORVI::create<TaskTestRobot>();
  try {
    qv1::zd_task_qv1_set_home::add_task_set_home(*robot);
    FAIL() << "no error";
  } catch (const TaskTickNotBound& e) {
    EXPECT_STREQ(e.what(), "the robot binds no task_set_home_function_legacy");
  }
  EXPECT_FALSE(robot->has_task(TaskMenuRobotBase::TASK_SET_HOME));
}

}  // namespace
}  // namespace velmora_qvx::task
