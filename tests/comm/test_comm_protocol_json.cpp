// The JSON link's "q9" entry: what the serving side stores and answers, what the client side
// stores and sends, and what it refuses.
#include "velmora_qvx/comm/json/zd_comm_protocol_json.hpp"

#include <gtest/gtest.h>

#include "velmora_qvx/comm/comm.hpp"

namespace velmora_qvx::comm {
namespace {

using velmora_core::FlagState;
using velmora_core::value_of;

struct Q9Link : ::testing::Test {
  CommProtocolJsonQ9 link;
  velmora_exo::TresselQ9& record = *link.tressel_interface->tressel_q9;

  std::string serve(const std::string& message) {
    return link._server(Dict::parse(message)).dump();
  }
};

TEST_F(Q9Link, WithoutAQ9ObjectTheBaseReplyGoesOutUnchanged) {
  for (const char* message : {R"({"other": 1})", R"({"q9": null})", R"({"q9": [1, 2]})",
                              R"({"q9": "walk_assist_level_percentage"})"}) {
    EXPECT_EQ(serve(message), "{}") << message;
    EXPECT_EQ(link._server_q9(link.receive_json).first, FunctionResult::FAIL) << message;
  }
  EXPECT_EQ(link._server_q9(nullptr).first, FunctionResult::FAIL);
  EXPECT_EQ(serve(R"({"q9": {}})"), R"({"q9":{}})");
}

TEST_F(Q9Link, StoresSentWriteFieldsAndRaisesTheirUpdateFlags) {
  record.set("walk_assist_level_percentage", 40);
  // Null is "not sent"; 0 and false are values.
  EXPECT_EQ(serve(R"({"q9": {"walk_assist_level_percentage": null, "robot_task_command": 0}})"),
            R"({"q9":{}})");
  EXPECT_EQ(record.get("walk_assist_level_percentage"), 40);
  EXPECT_EQ(record.get("robot_task_command"), 0);
  // A name without "flag_" raises no update flag.
  EXPECT_EQ(record.get("flag_flag_robot_emergent_stop_update"), value_of(FlagState::CLEAR));

  serve(R"({"q9": {"flag_robot_emergent_stop": false}})");
  EXPECT_EQ(record.get("flag_robot_emergent_stop"), false);
  EXPECT_EQ(record.get("flag_flag_robot_emergent_stop_update"), value_of(FlagState::SET));
}

TEST_F(Q9Link, AnswersTheReadFieldsAskedForInTheirOrder) {
  record.set("robot_battery_percentage", 80);
  record.set("robot_error_code", 3);
  // Asked in another order, with a name in both lists sent with a new value, an unknown key,
  // and a read field asked with null (not asked).
  EXPECT_EQ(serve(R"({"q9": {"walk_assist_level_percentage": 55, "robot_battery_percentage": 1,
                             "robot_error_code": true, "robot_task_state": null,
                             "nonexistent": 1}})"),
            R"({"q9":{"robot_error_code":3,"robot_battery_percentage":80,)"
            R"("walk_assist_level_percentage":55}})");
  EXPECT_EQ(record.get("robot_battery_percentage"), 80);  // read-only from the peer
  EXPECT_FALSE(record.has("nonexistent"));
}

TEST_F(Q9Link, TheClientStoresReadFieldsAndSendsAnEmptyQ9) {
  const Dict sent = link._client(Dict::parse(R"({"q9": {"robot_battery_percentage": 64,
                                          "robot_task_command": 9}})"));
  EXPECT_EQ(sent.dump(), R"({"q9":{}})");
  EXPECT_EQ(record.get("robot_battery_percentage"), 64);
  EXPECT_EQ(record.get("robot_task_command"), 0);  // a write field: not the client's to store
  EXPECT_EQ(record.get("flag_flag_robot_emergent_stop_update"), value_of(FlagState::CLEAR));

  // A serving side given that message stores nothing and answers an empty q9.
  CommProtocolJsonQ9 server;
  EXPECT_EQ(server._server(sent).dump(), R"({"q9":{}})");
}

TEST_F(Q9Link, SharesTheInterfaceItIsGiven) {
  auto shared = velmora_core::TresselInterface::create<TresselInterface>();
  CommProtocolJsonQ9 a(shared);
  CommProtocolJsonQ9 b(shared);
  a._server(Dict::parse(R"({"q9": {"robot_task_command": 1000}})"));
  EXPECT_EQ(b.tressel_interface->tressel_q9->get("robot_task_command"), 1000);
  EXPECT_NE(link.tressel_interface, shared);
}

TEST_F(Q9Link, TheExoskeletonInterfaceCarriesItsRecord) {
  record.set("robot_battery_percentage", 12);
  const Dict read = link.tressel_interface->read_to_dict();
  EXPECT_EQ(read.at("tressel_q9").at("robot_battery_percentage"), 12);
  EXPECT_EQ(link.tressel_interface->write_from_dict(
                Dict{{"tressel_q9", {{"walk_assist_level_percentage", 30}}}}),
            FunctionResult::SUCCESS);
  EXPECT_EQ(record.get("walk_assist_level_percentage"), 30);
}

}  // namespace
}  // namespace velmora_qvx::comm
