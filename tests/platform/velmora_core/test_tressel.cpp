/*
 * Exercises a record that stores values by name and copies them to and from dictionaries, and a
 * JSON link that keeps the last object it was handed. Record sets its values and fills three name
 * lists in one hook; the base class then moves just the listed names in each direction. The link
 * part feeds it objects, arrays, broken text and an oversized message.
 */
#include "velmora_core/tressel.hpp"

#include <gtest/gtest.h>

namespace velmora_core {
namespace {

class Record : public TresselBase {
 public:
  void _create_components() override {
    set("flag_robot_error", 0);
    set("walk_time", nullptr);
    set("robot_task_command", 7);  // in no list
    dict_fields = {"flag_robot_error", "walk_time"};
    read_fields = {"flag_robot_error"};
    write_fields = {"walk_time"};
  }
};

TEST(TresselBase, DictionariesCarryTheFieldsTheirListsName) {
  auto record = TresselBase::create<Record>();
  EXPECT_EQ(record->to_dict(), (Dict{{"flag_robot_error", 0}, {"walk_time", nullptr}}));
  EXPECT_EQ(record->read_to_dict(), (Dict{{"flag_robot_error", 0}}));
  EXPECT_EQ(record->update_to_parent_process(), record->read_to_dict());
  EXPECT_EQ(record->update_to_children_process(), record->write_to_dict());

  // A write dictionary applies write fields only; other entries are ignored.
  EXPECT_EQ(record->write_from_dict(
                Dict{{"walk_time", 2.5}, {"flag_robot_error", 1}, {"robot_task_command", 0}}),
            FunctionResult::SUCCESS);
  EXPECT_EQ(record->get("walk_time"), 2.5);
  EXPECT_EQ(record->get("flag_robot_error"), 0);
  EXPECT_EQ(record->get("robot_task_command"), 7);

  // No dictionary, or one that is not an object, is not applied.
  EXPECT_EQ(record->write_from_dict(), FunctionResult::FAIL);
  EXPECT_EQ(record->from_dict(Dict::array({1, 2})), FunctionResult::FAIL);
  // This direction applies read fields, so the flag that write_from_dict left at 0 now becomes 1.
  EXPECT_EQ(record->update_from_children_process(Dict{{"flag_robot_error", 1}}),
            FunctionResult::SUCCESS);
  EXPECT_EQ(record->get("flag_robot_error"), 1);
}

TEST(CommProtocolJson, KeepsObjectsAndRefusesOtherInput) {
  CommProtocolJson link;
  EXPECT_EQ(link._server(Dict{{"q9", Dict::object()}}), Dict::object());
  EXPECT_TRUE(link.receive_json.is_object());
  // A non-object clears what was kept: the object from the previous call is replaced by null.
  link._client(Dict::array());
  EXPECT_TRUE(link.receive_json.is_null());

  EXPECT_TRUE(CommProtocolJson::parse_message(R"({"a": 1})").has_value());
  EXPECT_FALSE(CommProtocolJson::parse_message("[1, 2]").has_value());
  EXPECT_FALSE(CommProtocolJson::parse_message("{broken").has_value());
  // Well-formed JSON nine bytes over the limit, so size alone can be the reason for the refusal.
  const std::string huge =
      "{\"a\": \"" + std::string(CommProtocolJson::kMaxMessageBytes, 'x') + "\"}";
  EXPECT_FALSE(CommProtocolJson::parse_message(huge).has_value());
}

}  // namespace
}  // namespace velmora_core
