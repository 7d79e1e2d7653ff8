#include "velmora_core/task_manager.hpp"

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_core/task_base.hpp"

namespace velmora_core {
namespace {

constexpr TaskId kStand{1000};
constexpr TaskId kWalk{1001};
constexpr TaskId kHome{1002};

// Error lines, message only.
struct ErrorCapture : velmora_test::LogCapture {
  ErrorCapture() : LogCapture("ERROR", "%v") {}
};

// A one-shot task at kHome that counts its ticks in `ticks`.
void add_counted_home(TaskManager& m, int& ticks) {
  m.add_task(
      kHome, nullptr,
      [&ticks] {
        ++ticks;
        return FunctionResult::SUCCESS;
      },
      TaskType::ONESHOT);
}

// Runs one loop cycle the way the control loop does.
void cycle(TaskManager& m) {
  m.update();
  m.execute();
}

TEST(TaskManager, ReRegisteringAnIdReplacesTheEntry) {
  TaskManager m;
  std::vector<std::string> calls;
  m.add_task(kStand, nullptr, [&] {
    calls.push_back("first");
    return FunctionResult::SUCCESS;
  });
  m.add_task(kWalk, nullptr, [&] {
    calls.push_back("walk");
    return FunctionResult::SUCCESS;
  });
  m.add_task(kStand, nullptr, [&] {
    calls.push_back("second");
    return FunctionResult::SUCCESS;
  });
  EXPECT_EQ(m.task_ids(), (std::vector<TaskId>{kStand, kWalk}));  // order of first registration

  ASSERT_EQ(m.set_task_command(kStand), FunctionResult::SUCCESS);
  cycle(m);
  cycle(m);
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "second"}));

  // Replaced while it is the running task: the next tick runs the new entry.
  m.add_task(kStand, nullptr, [&] {
    calls.push_back("third");
    return FunctionResult::SUCCESS;
  });
  cycle(m);
  // The field written directly selects the other task on the next tick.
  m.task_command = kWalk;
  cycle(m);
  EXPECT_EQ(calls, (std::vector<std::string>{"second", "second", "third", "walk"}));
}

TEST(TaskManager, UnregisteredCommandIsRefusedAndChangesNothing) {
  TaskManager m;
  int stand_ticks = 0;
  m.add_task(kStand, nullptr, [&] {
    ++stand_ticks;
    return FunctionResult::SUCCESS;
  });
  m.set_task_command(kStand);
  cycle(m);

  ErrorCapture errors;
  EXPECT_EQ(m.set_task_command(TaskId{2000}), FunctionResult::FAIL);
  EXPECT_NE(errors.text().find("2000"), std::string::npos);
  cycle(m);
  EXPECT_EQ(m.task_command, kStand);
  EXPECT_EQ(stand_ticks, 2);

  // The same refusal for an id written straight into the field.
  m.task_command = TaskId{2000};
  cycle(m);
  EXPECT_EQ(m.task_command, kStand);
  EXPECT_EQ(stand_ticks, 3);

  // Idle is always accepted.
  EXPECT_EQ(m.set_task_command(TaskMenuRobotBase::TASK_NONE), FunctionResult::SUCCESS);
  cycle(m);
  EXPECT_EQ(stand_ticks, 3);
}

// A task that cannot run now fails its request at once, naming why, and the running task stays;
// once its reason is gone the same request is accepted.
TEST(TaskManager, TaskThatRefusesFailsTheRequestAndChangesNothing) {
  TaskManager m;
  int stand_ticks = 0, walk_ticks = 0;
  std::string why = "no home";
  m.add_task(kStand, nullptr, [&] {
    ++stand_ticks;
    return FunctionResult::SUCCESS;
  });
  m.add_task(TaskEntry{kWalk,
                       nullptr,
                       [&] {
                         ++walk_ticks;
                         return FunctionResult::SUCCESS;
                       },
                       TaskType::CONTINUOUS,
                       {},
                       {},
                       [&] { return why; }});
  m.set_task_command(kStand);
  cycle(m);

  ErrorCapture errors;
  EXPECT_EQ(m.task_refusal(kWalk), "no home");
  EXPECT_EQ(m.set_task_command(kWalk), FunctionResult::FAIL);
  EXPECT_TRUE(errors.contains("1001 refused: no home")) << errors.text();
  cycle(m);
  EXPECT_EQ(m.task_command, kStand);
  EXPECT_EQ(walk_ticks, 0);

  why.clear();
  EXPECT_EQ(m.task_refusal(kWalk), "");
  EXPECT_EQ(m.set_task_command(kWalk), FunctionResult::SUCCESS);
  cycle(m);
  EXPECT_EQ(walk_ticks, 1);
  EXPECT_EQ(stand_ticks, 2);  // stand ran on while walking was refused
}

TEST(TaskManager, OneShotTicksOnceThenIdles) {
  TaskManager m;
  int home = 0;
  add_counted_home(m, home);
  m.set_task_command(kHome);
  for (int i = 0; i < 3; ++i) cycle(m);
  EXPECT_EQ(home, 1);
  EXPECT_EQ(m.task_command, TaskMenuRobotBase::TASK_NONE);

  // Asked for again, it runs again.
  m.set_task_command(kHome);
  cycle(m);
  cycle(m);
  EXPECT_EQ(home, 2);
}

// A one-shot request withdrawn before its tick never runs, whether the loop had taken it yet or
// not; one withdrawn while it runs is not (its outcome comes with the tick); and a request made
// after a withdrawal runs as usual.
TEST(TaskManager, WithdrawnOneShotDoesNotRunButOneUnderWayEnds) {
  struct Case {
    const char* name;
    bool taken_before_withdrawal;  // the loop's update ran between request and withdrawal
  };
  for (const Case c : {Case{"waiting for the update", false}, Case{"taken by the update", true}}) {
    SCOPED_TRACE(c.name);
    TaskManager m;
    int home = 0;
    add_counted_home(m, home);
    ASSERT_EQ(m.set_task_command(kHome), FunctionResult::SUCCESS);
    if (c.taken_before_withdrawal) m.update();
    EXPECT_TRUE(m.withdraw_task_command(kHome));
    if (c.taken_before_withdrawal) {
      m.execute();
    } else {
      cycle(m);
    }
    cycle(m);
    EXPECT_EQ(home, 0);
    EXPECT_EQ(m.task_outcome(kHome).runs, 0u);
    EXPECT_EQ(m.task_command, TaskMenuRobotBase::TASK_NONE);

    m.set_task_command(kHome);
    cycle(m);
    EXPECT_EQ(home, 1);
    EXPECT_EQ(m.task_outcome(kHome).runs, 1u);
  }

  TaskManager m;
  bool withdrawn_while_running = true;
  m.add_task(
      kHome, nullptr,
      [&] {
        withdrawn_while_running = m.withdraw_task_command(kHome);
        return FunctionResult::SUCCESS;
      },
      TaskType::ONESHOT);
  m.set_task_command(kHome);
  cycle(m);
  EXPECT_FALSE(withdrawn_while_running);
  EXPECT_EQ(m.task_outcome(kHome).runs, 1u);
  EXPECT_TRUE(m.task_outcome(kHome).succeeded);
  EXPECT_TRUE(m.withdraw_task_command(kHome));  // ended: nothing left to withdraw
}

TEST(TaskManager, OneShotKeepsTheTaskItsTickAskedFor) {
  TaskManager m;
  int stand = 0;
  m.add_task(kStand, nullptr, [&] {
    ++stand;
    return FunctionResult::SUCCESS;
  });
  m.add_task(
      kHome, nullptr, [&] { return m.set_task_command(kStand); }, TaskType::ONESHOT);
  m.set_task_command(kHome);
  cycle(m);  // the one-shot asks for the stand task
  cycle(m);
  cycle(m);
  EXPECT_EQ(m.task_command, kStand);
  EXPECT_EQ(stand, 2);
}

TEST(TaskManager, BeginAndEndCallbacksRunOnSwitches) {
  TaskManager m;
  std::vector<std::string> log;
  const auto entry = [&](TaskId id, std::string name) {
    return TaskEntry{id,
                     nullptr,
                     [&log, name] {
                       log.push_back(name + ".tick");
                       return FunctionResult::SUCCESS;
                     },
                     TaskType::CONTINUOUS,
                     [&log, name] { log.push_back(name + ".begin"); },
                     [&log, name] { log.push_back(name + ".end"); },
                     {}};
  };
  m.add_task(entry(kStand, "stand"));
  m.add_task(entry(kWalk, "walk"));
  m.set_task_command(kStand);
  cycle(m);
  cycle(m);
  m.set_task_command(kWalk);
  cycle(m);
  EXPECT_EQ(log, (std::vector<std::string>{"stand.begin", "stand.tick", "stand.tick", "stand.end",
                                           "walk.begin", "walk.tick"}));
}

TEST(TaskManager, ThrowingTickIsReportedAndTheManagerGoesIdle) {
  TaskManager m;
  m.add_task(kStand, nullptr, []() -> FunctionResult { throw std::runtime_error("solver"); });
  m.set_task_command(kStand);
  ErrorCapture errors;
  m.update();
  EXPECT_EQ(m.execute(), FunctionResult::FAIL);
  EXPECT_NE(errors.text().find("solver"), std::string::npos);
  EXPECT_EQ(m.task_command, TaskMenuRobotBase::TASK_NONE);
}

// A class-style task: registers itself, ticks with callbacks around each tick.
class CountingTask : public TaskBase {
 public:
  int legacy = 0;
  int zenoh = 0;
  FunctionResult register_(TaskManager& manager) override {
    task_manager = &manager;
    task_key = kWalk;
    return FunctionResult::SUCCESS;
  }
  FunctionResult function_legacy() override {
    ++legacy;
    return FunctionResult::SUCCESS;
  }
  FunctionResult function_zenoh() override {
    ++zenoh;
    return FunctionResult::SUCCESS;
  }
};

TEST(TaskBase, RegistersAndRunsCallbacksAroundEveryTick) {
  TaskManager m;
  std::vector<std::string> log;
  auto task = TaskBase::create<CountingTask>(
      m, TaskFunctionType::ZENOH, [&] { log.push_back("start"); }, [&] { log.push_back("stop"); });
  EXPECT_EQ(task->get_key(), kWalk);
  EXPECT_TRUE(m.has_task(kWalk));
  m.set_task_command(task->get_key());
  cycle(m);
  cycle(m);
  EXPECT_EQ(task->zenoh, 2);
  EXPECT_EQ(task->legacy, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "stop", "start", "stop"}));

  // A callable obtained earlier keeps its tick; the new one runs the other.
  auto old_function = task->task_function;
  task->get_function(TaskFunctionType::LEGACY);
  old_function();
  task->task_function();
  EXPECT_EQ(task->zenoh, 3);
  EXPECT_EQ(task->legacy, 1);

  try {
    task->get_function(static_cast<TaskFunctionType>(3));
    FAIL() << "an unknown type must be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown type: 3");
  }
}

}  // namespace
}  // namespace velmora_core
