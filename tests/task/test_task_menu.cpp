/*
 * Holds the task menus to a hand-written table of names and numbers, so that a changed, renamed or
 * added entry has to be changed here too. The first test compares the table with the menus in both
 * directions, by value and by size. The others use it to check number ranges, repeats within a
 * menu and clashes with the framework's own identifiers. Identifiers compare by number alone,
 * which is why some menus may share values while others must not.
 */
#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv2.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qvmini1.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qvtiny1.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qvx.hpp"

namespace velmora_qvx::task::menu {
namespace {

using velmora_core::TaskMenuRobotBase;

// The id comes from the menu and the value is typed by hand; the test compares the two. The menu
// text selects the class in the two helpers below.
struct Row {
  std::string_view menu;
  std::string_view name;
  TaskId id;
  int value;
};

// Every member with its number, as the menus are declared.
const std::vector<Row> kMenus = {
    {"QV1", "TASK_STAND_CONTROL", TaskMenuQV1::TASK_STAND_CONTROL, 1000},
    {"QV1", "TASK_STAND_PD_CONTROL", TaskMenuQV1::TASK_STAND_PD_CONTROL, 1001},
    {"QV1", "TASK_TEST_PARALLEL_ANKLE", TaskMenuQV1::TASK_TEST_PARALLEL_ANKLE, 1010},
    {"QV1", "TASK_NOHLA_STAND", TaskMenuQV1::TASK_NOHLA_STAND, 1020},
    {"QV1", "TASK_NOHLA_RL_WALK", TaskMenuQV1::TASK_NOHLA_RL_WALK, 1021},
    {"QV1", "TASK_LOWER_LIMB_STAND", TaskMenuQV1::TASK_LOWER_LIMB_STAND, 1030},
    {"QV1", "TASK_LOWER_LIMB_RL_WALK", TaskMenuQV1::TASK_LOWER_LIMB_RL_WALK, 1031},
    {"QV1", "TASK_SIMPLE_STAND", TaskMenuQV1::TASK_SIMPLE_STAND, 1040},
    {"QV1", "TASK_SIMPLE_RL_WALK", TaskMenuQV1::TASK_SIMPLE_RL_WALK, 1041},
    {"QV1", "VARDEN_CONTROL", TaskMenuQV1::VARDEN_CONTROL, 1666},
    {"QV2", "TASK_STAND_CONTROL", TaskMenuQV2::TASK_STAND_CONTROL, 2000},
    {"QV2", "TASK_STAND_PD_CONTROL", TaskMenuQV2::TASK_STAND_PD_CONTROL, 2001},
    {"QV2", "TASK_SET_HOME", TaskMenuQV2::TASK_SET_HOME, 2002},
    {"QV2", "VARDEN_CONTROL", TaskMenuQV2::VARDEN_CONTROL, 2666},
    {"QVMini1", "TASK_STAND_CONTROL", TaskMenuQVMini1::TASK_STAND_CONTROL, 2000},
    {"QVTiny1", "TASK_STAND_CONTROL", TaskMenuQVTiny1::TASK_STAND_CONTROL, 2000},
    {"QVX", "TASK_DEMO", TaskMenuQVX::TASK_DEMO, 9999},
};

// Turns the menu's text into a call on its class. Any text not listed ends up at QVX, so a new
// menu needs its own line here and in size_of.
std::string_view name_in(std::string_view menu, TaskId id) {
  if (menu == "QV1") return TaskMenuQV1::name(id);
  if (menu == "QV2") return TaskMenuQV2::name(id);
  if (menu == "QVMini1") return TaskMenuQVMini1::name(id);
  if (menu == "QVTiny1") return TaskMenuQVTiny1::name(id);
  return TaskMenuQVX::name(id);
}

// QVMini1 and QVTiny1 take the fixed 1 at the end, so a second entry in either also means changing
// this function.
std::size_t size_of(std::string_view menu) {
  if (menu == "QV1") return TaskMenuQV1::members.size();
  if (menu == "QV2") return TaskMenuQV2::members.size();
  if (menu == "QVX") return TaskMenuQVX::members.size();
  return 1;
}

TEST(TaskMenu, EveryMemberHasItsValueAndItsName) {
  for (const auto& row : kMenus) {
    SCOPED_TRACE(std::string(row.menu) + "." + std::string(row.name));
    EXPECT_EQ(row.id.value(), row.value);
    EXPECT_EQ(name_in(row.menu, row.id), row.name);
  }
  // The table above is the whole of each menu.
  for (const auto menu : {"QV1", "QV2", "QVMini1", "QVTiny1", "QVX"}) {
    // Catches an entry missing from the table: QV1 must have 10 rows, QV2 four and the others one
    // each. The cast matches the signed type that count_if returns.
    EXPECT_EQ(
        std::count_if(kMenus.begin(), kMenus.end(), [&](const Row& r) { return r.menu == menu; }),
        static_cast<long>(size_of(menu)))
        << menu;
  }
}

TEST(TaskMenu, ValuesAreDistinctPerMenuAndInsideTheModelsRange) {
  const std::vector<std::pair<std::string_view, std::pair<int, int>>> ranges = {
      {"QV1", {1000, 1999}},
      {"QV2", {2000, 2999}},
      {"QVMini1", {2000, 2999}},
      {"QVTiny1", {2000, 2999}}};
  for (const auto& [menu, range] : ranges) {
    // Starts empty for each menu, since 2000 appears in three of them and is a repeat only within
    // one.
    std::set<int> seen;
    for (const auto& row : kMenus) {
      if (row.menu != menu) continue;
      // Inserting a number that is already there gives false in second.
      EXPECT_TRUE(seen.insert(row.value).second) << menu << " repeats " << row.value;
      EXPECT_GE(row.value, range.first) << row.name;
      EXPECT_LE(row.value, range.second) << row.name;
    }
  }
  // QVX is left out of the ranges above; its single value, 9999, only has to lie beyond them.
  EXPECT_GT(TaskMenuQVX::TASK_DEMO.value(), 2999);
}

TEST(TaskMenu, IdentifiersCompareEqualAcrossMenusByNumber) {
  EXPECT_EQ(TaskMenuQV2::TASK_STAND_CONTROL, TaskMenuQVMini1::TASK_STAND_CONTROL);
  EXPECT_EQ(TaskMenuQVMini1::TASK_STAND_CONTROL, TaskMenuQVTiny1::TASK_STAND_CONTROL);
  // A bare number makes an equal identifier, so nothing in it tells which menu it came from.
  EXPECT_EQ(TaskMenuQV2::TASK_STAND_CONTROL, TaskId{2000});
  EXPECT_NE(TaskMenuQV1::TASK_STAND_CONTROL, TaskMenuQV2::TASK_STAND_CONTROL);
  EXPECT_EQ(TaskMenuQV2::VARDEN_CONTROL.value() - TaskMenuQV1::VARDEN_CONTROL.value(), 1000);
  // A name is the member alone, the same text in every menu that has it.
  EXPECT_EQ(TaskMenuQV1::name(TaskMenuQV1::TASK_STAND_CONTROL),
            TaskMenuQV2::name(TaskMenuQV2::TASK_STAND_CONTROL));
  // An identifier of another menu is no member of this one.
  EXPECT_EQ(TaskMenuQV1::name(TaskMenuQV2::TASK_SET_HOME), "");
}

// A missing member makes the requires expression false instead of stopping the build. That works
// only because Menu is a template parameter.
template <class Menu>
constexpr bool has_set_home = requires {
  Menu::TASK_SET_HOME;
};

TEST(TaskMenu, FrameworkIdentifiersShareTheKeySpaceWithoutCollisions) {
  // QV1 sets home under the framework's identifier; only the QV2 menu has its own.
  static_assert(!has_set_home<TaskMenuQV1>);
  // Checked while compiling, so a change in either menu's members stops the build before any test
  // runs.
  static_assert(has_set_home<TaskMenuQV2>);
  for (const TaskId framework :
       {TaskMenuRobotBase::TASK_NONE, TaskMenuRobotBase::TASK_SET_HOME,
        TaskMenuRobotBase::TASK_SERVO_ON, TaskMenuRobotBase::TASK_SERVO_OFF}) {
    // Both kinds of identifier are bound in the same tick table, so an equal number would make two
    // tasks share one entry.
    for (const auto& row : kMenus) EXPECT_NE(framework, row.id) << row.name;
  }
}

}  // namespace
}  // namespace velmora_qvx::task::menu
