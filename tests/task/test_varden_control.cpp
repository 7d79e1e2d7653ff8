// The external walking link and its task: the command texts byte for byte, the records as
// values, and the link against the walking controller's stand-in on loopback (a state datagram
// from a stranger never reaches it; a refused send fails and the next one goes out).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "devices/walking_controller_simulator.hpp"
#include "support/client_task_manager.hpp"
#include "support/log_capture.hpp"
#include "velmora_core/config.hpp"
#include "velmora_qvx/algorithm/qv1/varden/zd_algorithm_qv1_varden_control.hpp"
#include "velmora_qvx/sdk/varden_control.hpp"
#include "velmora_qvx/task/qv1/varden/zd_task_qv1_varden_control.hpp"

namespace velmora_qvx::algorithm::qv1::varden {
namespace {

using namespace std::chrono_literals;
using velmora_devices::WalkingControllerSimulator;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Pins the exact bytes, including the space after each colon and comma, so a change of JSON writer
// or number format shows up here.
TEST(VardenCommands, TextsByteForByte) {
  struct Case {
    VardenCommand command;
    std::string text;
  };
  // The last row covers the number format: 0.00001 becomes 1e-05, 1e16 becomes 1e+16 and negative
  // zero keeps its sign. Whole numbers keep a decimal part, so 1.0 is not shortened to 1.
  const std::vector<Case> cases{
      {StandCmd{}, R"({"function": "VardenCommand", "data": {"stand": {}}})"},
      {ZeroCmd{}, R"({"function": "VardenCommand", "data": {"zero": {}}})"},
      {StopCmd{}, R"({"function": "VardenCommand", "data": {"stop": {}}})"},
      {WalkCmd(0.5, 0.0, 0.0),
       R"({"function": "VardenCommand", "data": {"walk": {"vel_cmd": {"vx": 0.5, "vy": 0.0, "vc": 0.0}}}})"},
      {WalkCmd(1.0, -0.25, 0.1),
       R"({"function": "VardenCommand", "data": {"walk": {"vel_cmd": {"vx": 1.0, "vy": -0.25, "vc": 0.1}}}})"},
      {WalkCmd(0.00001, 1e16, -0.0),
       R"({"function": "VardenCommand", "data": {"walk": {"vel_cmd": {"vx": 1e-05, "vy": 1e+16, "vc": -0.0}}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::visit([](const auto& cmd) { return cmd.to_json(); }, c.command), c.text);
  }
  // The lengths check the expected literals independently. "zero" is one letter shorter than
  // "stand", hence 51 against 52; -0.25 takes two characters more than 0.0, hence 97 against 95.
  EXPECT_EQ(StandCmd{}.to_json().size(), 52u);
  EXPECT_EQ(ZeroCmd{}.to_json().size(), 51u);
  EXPECT_EQ(WalkCmd(0.5, 0.0, 0.0).to_json().size(), 95u);
  EXPECT_EQ(WalkCmd(1.0, -0.25, 0.1).to_json().size(), 97u);
  // No JSON number for these: refused rather than written as bare words.
  for (const double bad : {std::nan(""), kInf, -kInf}) {
    EXPECT_THROW(WalkCmd(bad, 0.0, 0.0).to_json(), std::invalid_argument);
  }
}

TEST(VardenCommands, ValuesComparedByTypeAndFields) {
  // The two zeros compare equal as doubles although they are written differently, so equality of
  // commands does not imply equal texts.
  const WalkCmd zero(0.0, 0.0, 0.0), negative_zero(-0.0, 0.0, 0.0);
  EXPECT_EQ(zero, negative_zero);
  // Equal keys must have equal hashes or the unordered set below could hold both; hashing the raw
  // bits of the double would break this.
  EXPECT_EQ(std::hash<WalkCmd>{}(zero), std::hash<WalkCmd>{}(negative_zero));
  EXPECT_NE(zero.to_json(), negative_zero.to_json());
  EXPECT_NE(WalkCmd(0.1, 0.0, 0.0), zero);
  EXPECT_EQ(VardenCommand(StandCmd{}), VardenCommand(StandCmd{}));
  // Neither command has fields, so only the type held by the variant tells them apart.
  EXPECT_NE(VardenCommand(StandCmd{}), VardenCommand(StopCmd{}));
  // Five values go in and three stay: the second StandCmd repeats the first, and negative_zero
  // equals zero.
  const std::unordered_set<VardenCommand> set{StandCmd{}, StandCmd{}, StopCmd{}, zero,
                                              negative_zero};
  EXPECT_EQ(set.size(), 3u);
  // to_dict must hand out a fresh object each time, so editing one result cannot change what later
  // calls return.
  auto dict = StandCmd{}.to_dict();
  dict["function"] = "changed";
  EXPECT_EQ(StandCmd{}.to_dict()["function"], "VardenCommand");
  // A JSON object with sorted keys would begin with "data"; this shows that the insertion order,
  // which the texts depend on, is kept.
  EXPECT_EQ(StandCmd{}.to_dict().begin().key(), "function");
}

// The stand-in on its own loopback address with free ports; a link to it.
class VardenLink : public ::testing::Test {
 protected:
  static constexpr const char* kIp = "127.0.0.61";
  // Port 0 lets the system pick free ports, so tests cannot collide on fixed numbers. The
  // simulator reports the chosen ones.
  WalkingControllerSimulator controller{kIp, 0, 0};
  // Must stay declared after controller: members are initialised in declaration order, and this
  // one reads the controller's ports.
  VardenLinkSettings settings{kIp, controller.command_port(), controller.state_port()};
};

TEST_F(VardenLink, CommandsArriveAsOneTextEachAndNothingOnConstruction) {
  sdk::VardenControl link(settings);
  // Building the link must stay silent, so a full 50 ms without a command is the expected result.
  EXPECT_FALSE(controller.wait_for_commands(1, 50ms));
  EXPECT_EQ(link.command, 0);
  link.zero();
  link.stand();
  link.walk(0.5, 0.0, 0.0);
  link.stop();
  // The command text is refused before anything is sent, so the count checked below stays at four.
  EXPECT_THROW(link.walk(std::nan(""), 0.0, 0.0), std::invalid_argument);
  // Datagrams arrive asynchronously, so the test waits up to 2 s for the fourth before it compares
  // the list, which must match the order of the calls.
  ASSERT_TRUE(controller.wait_for_commands(4, 2s));
  EXPECT_FALSE(controller.wait_for_commands(5, 50ms));  // the refused walk sent nothing
  EXPECT_EQ(controller.commands(),
            (std::vector<std::string>{ZeroCmd{}.to_json(), StandCmd{}.to_json(),
                                      WalkCmd(0.5, 0.0, 0.0).to_json(), StopCmd{}.to_json()}));
}

// The link must take a datagram only when it comes from the controller's own address and state
// port, whatever its content.
TEST_F(VardenLink, StateIsTakenFromTheControllerOnly) {
  AlgorithmQV1VardenControlModel link(settings);
  const std::string ip = link.state_local_ip();
  // A stranger (another port than the controller's state port) sends to the link's state
  // socket first: never read.
  const int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The stranger's socket is never bound explicitly, so the system gives it a port of its own when
  // it sends.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(link.state_local_port());
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  const std::string forged = R"({"state": "forged"})";
  // Asserting the send makes the timeout below meaningful: the datagram did leave, and the link
  // did not read it.
  ASSERT_GE(::sendto(stranger, forged.data(), forged.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
            0);
  ::close(stranger);
  // A timeout, not the forged object: the stranger's datagram must neither be returned now nor
  // wait in front of the controller's next one.
  EXPECT_THROW(link._recv(100ms), VardenTimeoutError);

  // The same socket now receives the controller's datagram, so the timeout above did not come from
  // a link that hears nothing.
  controller.send_state(R"({"state": "walking", "speed": 0.5})", ip, link.state_local_port());
  const nlohmann::json state = link._recv(2s);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["state"], "walking");

  // 1024 bytes are read whole; a longer datagram is cut there and is no JSON text any more.
  const std::string whole = "\"" + std::string(1022, 'a') + "\"";
  // 1022 letters and two quotes make exactly 1024 bytes, the largest text that still arrives
  // complete.
  controller.send_state(whole, ip, link.state_local_port());
  EXPECT_EQ(link._recv(2s).get<std::string>().size(), 1022u);
  // 1100 letters and two quotes are 1102 bytes. Cut at 1024, the text loses its closing quote, so
  // parsing fails instead of yielding a shortened state.
  controller.send_state("\"" + std::string(1100, 'a') + "\"", ip, link.state_local_port());
  velmora_test::LogCapture log;
  EXPECT_THROW(link._recv(2s), nlohmann::json::parse_error);
  EXPECT_EQ(log.count("walking controller state is not JSON text"), 1u);
}

TEST(VardenLinkWithoutController, ARefusedSendFailsAndTheNextOneGoesOut) {
  // A free port on loopback that nothing is bound to: each datagram draws a port-unreachable
  // answer, which the next send reports.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The port is left at 0, so bind picks a free one and getsockname reads it back. Closing the
  // probe then leaves that port without a listener.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the buffer size and writes back the length used, so it must be set
  // before the call.
  socklen_t size = sizeof(address);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(probe);
  AlgorithmQV1VardenControlModel link(
      VardenLinkSettings{"127.0.0.1", ntohs(address.sin_port), ntohs(address.sin_port)});
  // The first send succeeds even though nobody listens: UDP learns of the refusal only from the
  // answer that comes back.
  link.zero();
  std::this_thread::sleep_for(20ms);  // the answer is on its way
  try {
    link.zero();
    FAIL() << "the refused datagram must be reported";
  } catch (const std::system_error& e) {
    // The refusal belongs to the first datagram, but it surfaces on the second call, as the
    // pending error of the socket.
    EXPECT_EQ(e.code().value(), ECONNREFUSED);
  }
  // Reporting the error clears it from the socket, so one refusal must not block the link for
  // good. Should this datagram be refused too, only a later call could tell.
  EXPECT_NO_THROW(link.zero());
}

//---- the task ----

class VardenTask : public ::testing::Test {
 protected:
  // The configuration has to be loaded before the task is created, because the task's link takes
  // its address and ports from there and the ports are known only at run time.
  void SetUp() override {
    velmora_core::gl_config().load_string(
        "varden_control: {server_ip: 127.0.0.62, command_port: " +
        std::to_string(controller.command_port()) +
        ", state_port: " + std::to_string(controller.state_port()) + "}\n");
    task = velmora_core::TaskBase::create<task::qv1::varden::TaskQV1VardenControl>(
        m, velmora_core::TaskFunctionType::ZENOH);
    // Makes this task the manager's current one; without it m.cycle() would not run the task.
    m.set_task_command(task->get_key());
  }
  // The configuration is shared by the whole process, so it is cleared to keep this simulator's
  // ports out of later tests.
  void TearDown() override { velmora_core::gl_config().clear(); }

  // Members are destroyed in reverse order, so the fixture lets go of the task before the manager
  // and the simulator disappear.
  WalkingControllerSimulator controller{"127.0.0.62", 0, 0};
  task::testing::RecordingClientManager m;
  std::shared_ptr<task::qv1::varden::TaskQV1VardenControl> task;
};

TEST_F(VardenTask, SendsZeroEveryTickWhileItsCommandIsZero) {
  EXPECT_EQ(task->get_key().value(), 1666);
  EXPECT_EQ(task->get_name(), "task_qv1_varden_control");
  // Calling the tick directly, without the manager, shows one datagram for each call: three calls,
  // three zero texts.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(task->function_zenoh(), velmora_core::FunctionResult::SUCCESS);
  ASSERT_TRUE(controller.wait_for_commands(3, 2s));
  EXPECT_EQ(controller.commands(), std::vector<std::string>(3, ZeroCmd{}.to_json()));

  // With a command other than 0 the task still ticks but sends nothing, so the controller's total
  // stays at three through the next two cycles.
  EXPECT_EQ(task->set_control({{"command", 2}}), velmora_core::FunctionResult::SUCCESS);
  m.cycle();
  m.cycle();
  EXPECT_FALSE(controller.wait_for_commands(4, 50ms));
  // Going back to 0 resumes the sending at the next cycle, which brings the total to four.
  EXPECT_EQ(task->set_control({{"command", 0}}), velmora_core::FunctionResult::SUCCESS);
  m.cycle();
  EXPECT_TRUE(controller.wait_for_commands(4, 2s));
  EXPECT_TRUE(m.client.targets.empty() && m.calls.empty());  // nothing to the robot server
}

// Each key is judged alone: a value of the wrong type is logged and leaves its field as it was,
// while the other keys still take effect.
TEST_F(VardenTask, SetControlTakesEachKeyByItsOwnType) {
  struct Case {
    const char* name;
    nlohmann::json control;
    long long command;
    std::optional<double> velocity_x;
    // Number of set_control log lines the row must cause; it separates a refused value from an
    // accepted one that leaves the same result, such as 0.0 for command.
    std::size_t logged;
  };
  // A null or unknown key is skipped without a log line. A command must be an integer, with true
  // taken as 1, and a velocity must be a real number, so 1 is refused where 0.5 passes. The
  // largest unsigned 64-bit value does not fit the signed command and is refused instead of
  // wrapping to -1.
  const std::vector<Case> cases{
      {"empty", nlohmann::json::object(), 0, std::nullopt, 0},
      {"other keys", {{"speed", 3}}, 0, std::nullopt, 0},
      {"null", {{"command", nullptr}, {"velocity_x", nullptr}}, 0, std::nullopt, 0},
      {"text", {{"command", "1"}}, 0, std::nullopt, 1},
      {"real command", {{"command", 0.0}}, 0, std::nullopt, 1},
      {"true counts as 1", {{"command", true}}, 1, std::nullopt, 0},
      {"integer velocity", {{"velocity_x", 1}}, 0, std::nullopt, 1},
      {"bad command, good velocity", {{"command", "x"}, {"velocity_x", 0.5}}, 0, 0.5, 1},
      {"integer", {{"command", 7}, {"velocity_y", 0.25}}, 7, std::nullopt, 0},
      {"too large", {{"command", std::numeric_limits<std::uint64_t>::max()}}, 0, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    // Taken by reference, so the resets reach the link the task really uses. velocity_y is not
    // reset, which is why the 0.25 set by the "integer" row can still be checked after the loop.
    auto& link = task->model();
    link.command = 0;
    link.velocity_x.reset();
    velmora_test::LogCapture log;
    // Refused values do not make the call fail; only a control that is not an object does, as the
    // array below shows.
    EXPECT_EQ(task->set_control(c.control), velmora_core::FunctionResult::SUCCESS) << c.name;
    EXPECT_EQ(link.command, c.command) << c.name;
    EXPECT_EQ(link.velocity_x, c.velocity_x) << c.name;
    EXPECT_EQ(log.count("task_qv1_varden_control set_control"), c.logged) << c.name;
  }
  EXPECT_EQ(task->model().velocity_y, 0.25);
  EXPECT_EQ(task->set_control(nlohmann::json::array()), velmora_core::FunctionResult::FAIL);
  // set_control itself sends nothing.
  EXPECT_FALSE(controller.wait_for_commands(1, 50ms));
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1::varden
