// The QVMini1 record (one per process, its fields and lists as every process on the link builds
// them) and its link interface (the record's dictionaries under "tressel_qvmini1", checked
// whole before anything is applied).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "velmora_qvx/comm/comm.hpp"

namespace velmora_qvx::comm {
namespace {

using velmora_core::FunctionResult;

// The record is shared by the whole process, so a value left by one test would reach the next. Its
// components are therefore rebuilt both before and after each test.
struct Record : ::testing::Test {
  std::shared_ptr<TresselQVMini1> record = TresselQVMini1::instance();
  void SetUp() override { record->_create_components(); }
  void TearDown() override { record->_create_components(); }
};

// Each search starts at the previous match, so the names of part must occur in whole in the same
// order, with gaps allowed. For whole {a, b, c}, {a, c} passes and {c, a} fails, because the
// search for a starts at c.
bool subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  auto it = whole.begin();
  for (const auto& name : part) {
    it = std::find(it, whole.end(), name);
    if (it == whole.end()) return false;
  }
  return true;
}

TEST_F(Record, ListsAreTheSharedFormat) {
  ASSERT_EQ(record->dict_fields.size(), 50u);
  ASSERT_EQ(record->read_fields.size(), 29u);
  ASSERT_EQ(record->write_fields.size(), 20u);
  EXPECT_EQ(record->dict_fields.front(), "flag_task_command_update");
  EXPECT_EQ(record->dict_fields.back(), "robot_task_substate");
  // A position inside the list is pinned too: a name inserted or removed ahead of it would shift
  // it even if both ends stayed right.
  EXPECT_EQ(record->read_fields[24], "walk_target_position");
  EXPECT_EQ(record->read_fields.back(), "robot_task_substate");
  EXPECT_EQ(record->write_fields.front(), "joint_kinetic_control_kinetic");
  EXPECT_EQ(record->write_fields.back(), "robot_leg_length_parameters");
  EXPECT_TRUE(subsequence(record->read_fields, record->dict_fields));
  EXPECT_TRUE(subsequence(record->write_fields, record->dict_fields));
  std::set<std::string> read(record->read_fields.begin(), record->read_fields.end());
  // No field is both read and written. With 29 read and 20 write names inside a list of 50, one
  // listed field is in neither, provided no name repeats.
  for (const auto& w : record->write_fields) EXPECT_FALSE(read.contains(w)) << w;
  for (const char* unlisted :
       {"robot_task_command", "robot_task_state", "robot_gait_knee_limit_stand_position"}) {
    // A field can exist in the record without being listed: has finds it, but dict_fields does not
    // name it.
    EXPECT_EQ(std::count(record->dict_fields.begin(), record->dict_fields.end(), unlisted), 0);
    EXPECT_TRUE(record->has(unlisted));
  }
  EXPECT_FALSE(read.contains("walk_control_pre_walk_time"));
}

TEST_F(Record, StartsWithItsValuesAtCreation) {
  EXPECT_EQ(record->get("flag_robot_stand_finish"), 0);
  EXPECT_EQ(record->get("flag_robot_error"),
            velmora_core::value_of(velmora_core::FlagState::CLEAR));
  EXPECT_EQ(record->get("flag_actuator_leg_encoder"), Dict::array());
  EXPECT_EQ(record->get("robot_gait_limit_position"), Dict::array({28, 60, 28, 60}));
  EXPECT_EQ(record->get("robot_gait_knee_limit_stand_position"), Dict::array({0, 0, 0, 0}));
  // Fields without a value start in two distinct ways, null here and an empty array for the walk
  // torque limits, and the two do not compare equal.
  EXPECT_TRUE(record->get("joint_position_control_position").is_null());
  EXPECT_TRUE(record->get("stand_control_joint_torque_limit").is_null());
  EXPECT_EQ(record->get("walk_control_joint_torque_limit"), Dict::array());
  EXPECT_EQ(record->get("robot_move_parameters"), Dict::array());
}

TEST_F(Record, IsOnePerProcessAndRecreatingResetsIt) {
  record->set("robot_battery_percentage", 80);
  record->set("robot_gait_limit_position", Dict::array({1, 2, 3, 4}));
  EXPECT_EQ(TresselQVMini1::instance(), record);
  EXPECT_EQ(TresselQVMini1::instance()->get("robot_battery_percentage"), 80);
  record->_create_components();
  EXPECT_EQ(record->get("robot_battery_percentage"), 0);
  EXPECT_EQ(record->get("robot_gait_limit_position"), Dict::array({28, 60, 28, 60}));
  // Overwriting the record's gait limits must leave the constant untouched.
  EXPECT_EQ(TresselQVMini1::kGaitLimitPosition[0], 28);
}

TEST_F(Record, InterfacesOfAProcessShareTheRecord) {
  auto a = velmora_core::TresselInterface::create<TresselInterfaceQVMini1>();
  auto b = velmora_core::TresselInterface::create<TresselInterfaceQVMini1>();
  // Shared pointers compare by address, so both links must hold the very same object, not an equal
  // copy.
  EXPECT_EQ(a->tressel_qvmini1, record);
  EXPECT_EQ(b->tressel_qvmini1, record);
}

TEST_F(Record, ProducedDictionariesCarryTheRecordUnderItsKey) {
  auto link = velmora_core::TresselInterface::create<TresselInterfaceQVMini1>();
  const Dict whole = link->to_dict();
  EXPECT_EQ(whole.at("tressel_qvmini1"), record->to_dict());
  EXPECT_TRUE(whole.contains("tressel_sequence"));  // the framework's own entry stays
  EXPECT_EQ(link->read_to_dict().at("tressel_qvmini1"), record->read_to_dict());
  EXPECT_EQ(link->write_to_dict().at("tressel_qvmini1").size(), 20u);
  // Each link has its own pointer to the shared record. Resetting it removes the entry from this
  // link's dictionaries, while the fixture's pointer keeps the record alive.
  link->tressel_qvmini1.reset();
  EXPECT_FALSE(link->to_dict().contains("tressel_qvmini1"));
  EXPECT_FALSE(link->update_to_parent_process().contains("tressel_qvmini1"));
}

TEST_F(Record, ApplyingHandsTheRecordItsEntryOnly) {
  auto link = velmora_core::TresselInterface::create<TresselInterfaceQVMini1>();
  const Dict command{{"tressel_sequence", 41},
                     {"robot_battery_percentage", 99},  // not the record's: ignored
                     {"tressel_qvmini1",
                      {{"joint_position_control_position", {1.0, 2.0}},
                       {"robot_battery_percentage", 50}}}};  // not a write field
  EXPECT_EQ(link->write_from_dict(command), FunctionResult::SUCCESS);
  EXPECT_EQ(record->get("joint_position_control_position"), Dict::array({1.0, 2.0}));
  EXPECT_EQ(record->get("robot_battery_percentage"), 0);
  // The sequence belongs to the link and comes from the top level of the dictionary, so one call
  // updates both the link and the record.
  EXPECT_EQ(link->sequence(), 41);

  // Without the key: the framework's entries only.
  EXPECT_EQ(link->from_dict(Dict{{"tressel_sequence", 42}}), FunctionResult::SUCCESS);
  EXPECT_EQ(link->sequence(), 42);
  // The position from the earlier command survives: a missing key means no change, not a reset to
  // null.
  EXPECT_EQ(record->get("joint_position_control_position"), Dict::array({1.0, 2.0}));
}

TEST_F(Record, ApplyingWithoutADictionaryOrARefusedOneChangesNothing) {
  auto link = velmora_core::TresselInterface::create<TresselInterfaceQVMini1>();
  // Calling without a dictionary is a failure, unlike passing one that merely lacks the record's
  // key, which succeeds.
  EXPECT_EQ(link->write_from_dict(), FunctionResult::FAIL);
  EXPECT_EQ(link->update_from_parent_process(), FunctionResult::FAIL);
  EXPECT_EQ(link->update_from_children_process(), FunctionResult::FAIL);
  // The framework refuses what is no object: the record is not touched.
  EXPECT_EQ(link->from_dict(Dict::array({1})), FunctionResult::FAIL);

  struct Case {
    const char* label;
    Dict entry;
  };
  // The entries break different checks: the shape of the entry, the type of a vector or of its
  // elements, the range of a flag and the number of gait limits. In the last, a boolean among the
  // torque limits also keeps the walk time of 3.0 from being stored.
  const std::vector<Case> refused{
      {"entry not an object", Dict::array({1, 2})},
      {"text for a vector", {{"joint_position_control_position", "1,2"}}},
      {"text inside a vector", {{"robot_move_parameters", {1.0, "x"}}}},
      {"flag out of range", {{"flag_robot_error", 7}}},
      {"three gait limits", {{"robot_gait_limit_position", {1, 2, 3}}}},
      // One bad field refuses the others with it.
      {"good and bad together",
       {{"walk_control_walk_time", 3.0}, {"stand_control_joint_torque_limit", {true}}}},
  };
  for (const auto& c : refused) {
    const auto before = record->to_dict();
    // The sequence offered below is five above the current one. If the framework's entries were
    // applied before the record's entry was checked, the refusal would come too late and the
    // comparison at the end of the loop would show the changed sequence.
    const auto sequence = link->sequence();
    EXPECT_EQ(
        link->from_dict(Dict{{"tressel_sequence", sequence + 5}, {"tressel_qvmini1", c.entry}}),
        FunctionResult::FAIL)
        << c.label;
    EXPECT_EQ(record->to_dict(), before) << c.label;
    EXPECT_EQ(link->sequence(), sequence) << c.label;
  }
}

}  // namespace
}  // namespace velmora_qvx::comm
