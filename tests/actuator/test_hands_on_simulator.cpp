// The hand clients and the Inspire hand actuator against simulated hands on loopback: every
// command and query, and hands that stay silent, answer late, twice, from elsewhere or with
// damaged frames.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/hand_simulator.hpp"
#include "support/log_capture.hpp"
#include "velmora_qvx/actuator/actuator.hpp"
#include "velmora_qvx/actuator/zd_kvr_Inspire.hpp"
#include "velmora_qvx/actuator/zd_kvr_vxp.hpp"

namespace {

using namespace velmora_qvx::actuator;
namespace vw = velmora_qvx::sdk::velmora_works;
using velmora_devices::Faults;
using velmora_devices::HandModel;
using velmora_devices::HandProfile;
using velmora_devices::SimulatedInspireHand;
using velmora_devices::SimulatedVxpHand;

// The clients are given these segment addresses as if the hands were real; the address map that
// network() supplies leads them to the simulators on loopback.
const std::string kVxpIp = "192.168.137.49";
const std::string kOtherDeviceIp = "192.168.137.59";
const std::string kInspireIp = "192.168.137.19";

// Takes seconds, the unit of the reply delays and client time-outs, so a test can add them up when
// it must outlast a late reply.
void pause_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

class HandsOnSimulator : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The segment is shared by the tests, so whatever
  // a test changes in a hand stays there until SetUp() undoes it.
  static void SetUpTestSuite() {
    segment_ = new velmora_devices::HandSegment(velmora_devices::start_hand_segment({
        {"vxp", kVxpIp, HandModel::VXP, "VXP-6R"},
        // Another device on the segment that answers discovery, with a model of its own.
        {"other", kOtherDeviceIp, HandModel::VXP, "ABC-1"},
        {"inspire", kInspireIp, HandModel::INSPIRE, ""},
    }));
  }
  static void TearDownTestSuite() {
    // The segment is held by a raw static pointer, so nothing else destroys it; the simulators end
    // here, after the last test.
    delete segment_;
    segment_ = nullptr;
  }
  // Every test starts with hands as they come up.
  void SetUp() override {
    // Faults stay set in the shared simulator until replaced. Without these resets, a test that
    // ends with a silent hand would make the next one time out.
    sim().set_faults("other", {});
    sim().set_faults("vxp", {});
    sim().set_faults("inspire", {});
    // The comma expression makes the lambda return 0 rather than the result of the assignment,
    // since with_vxp() passes the lambda's result back to its caller.
    sim().with_vxp("vxp",
                   [](SimulatedVxpHand& h) { return h = SimulatedVxpHand("VXP-6R", kVxpIp), 0; });
    sim().with_inspire(
        "inspire", [](SimulatedInspireHand& h) { return h = SimulatedInspireHand(kInspireIp), 0; });
  }

  static velmora_devices::HandSimulator& sim() { return *segment_->sim; }
  // The query address is one that belongs to no hand, so an address query can bind the
  // communication port without colliding with a simulator.
  static HandNetwork network() {
    HandNetwork n;
    n.address_map = segment_->address_map;
    n.broadcast_ip = "192.168.137.255";
    n.query_bind_ip = segment_->spare_wire_ip;
    return n;
  }
  // A socket at an address of the segment that is no hand's, to send as a stranger.
  static void send_as_stranger(const vw::Bytes& data, const vw::UdpSocket& to) {
    // The client socket must already have its local port, because the datagram goes to whatever
    // port local_endpoint() reports. Port 0 gives the stranger a free port of its own.
    vw::UdpSocket stranger;
    stranger.bind(segment_->spare_wire_ip, 0);
    stranger.send_to(data, {"127.0.0.1", to.local_endpoint().port});
  }

  // GoogleTest builds a new fixture object for each test, so counts of log lines begin at zero
  // every time although the segment is shared.
  velmora_test::LogCapture log_;
  static velmora_devices::HandSegment* segment_;
};

velmora_devices::HandSegment* HandsOnSimulator::segment_ = nullptr;

// ---------------------------------------------------------------------------------------------
// VXP hand.

TEST_F(HandsOnSimulator, VxpCommandsReachTheFingersAndQueriesReadThemBack) {
  // The second argument is the reply time-out in seconds; it bounds how long each query below may
  // wait.
  DexHand hand(kVxpIp, 0.1, network());
  EXPECT_EQ(hand.get_angle(), std::vector<double>(6, -0.5));

  const std::vector<double> angles{0.0, 1.5, 3.0, 6.0, 12.0, 2.0};
  // Finger 0 with a list writes the six fingers at once. Numbers 1 to 6 address a single finger,
  // so finger 3 below shows up at index 2 of the list read back.
  ASSERT_EQ(hand.set_angle(0, angles), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.get_angle(), angles);
  ASSERT_EQ(hand.set_angle(3, 7.0), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.get_angle()[2], 7.0);

  ASSERT_EQ(hand.set_velocity(0, std::vector<double>{1, 2, 3, 4, 5, 6}), FunctionResult::SUCCESS);
  // Finger 6 is the last entry, so the list read back keeps 1 to 5 from the call before and ends
  // in 60.
  ASSERT_EQ(hand.set_velocity(6, 60.0), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.get_velocity(), (std::vector<double>{1, 2, 3, 4, 5, 60}));
  ASSERT_EQ(hand.set_current(1, 20.0), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.get_current()[0], 20.0);

  // The gains come back as one flat list of three per finger. Finger 2 therefore fills indices 3
  // to 5, and finger 6 fills 15 to 17, which puts its last gain, 7, at index 17.
  ASSERT_EQ(hand.set_pos_pid(2, std::vector<double>{1.0, 0.25, 0.5}), FunctionResult::SUCCESS);
  ASSERT_EQ(hand.set_velocity_pid(1, std::vector<double>{3, 2, 1}), FunctionResult::SUCCESS);
  ASSERT_EQ(hand.set_current_pid(6, std::vector<double>{9, 8, 7}), FunctionResult::SUCCESS);
  const auto pos_pid = hand.get_pos_pid();
  ASSERT_EQ(pos_pid.size(), 18u);
  EXPECT_EQ((std::vector<double>(pos_pid.begin() + 3, pos_pid.begin() + 6)),
            (std::vector<double>{1.0, 0.25, 0.5}));
  EXPECT_EQ(hand.get_velocity_pid()[0], 3.0);
  EXPECT_EQ(hand.get_current_pid()[17], 7.0);

  // Limits come back in pairs, low then high. Finger 4 is at indices 6 and 7, while finger 1,
  // which was not written, still shows 0 and 12 at indices 0 and 1.
  ASSERT_EQ(hand.set_pos_limit(4, std::vector<double>{1.0, 11.0}), FunctionResult::SUCCESS);
  const auto limits = hand.get_pos_limited();
  ASSERT_EQ(limits.size(), 12u);
  EXPECT_EQ(limits[6], 1.0);
  EXPECT_EQ(limits[7], 11.0);
  EXPECT_EQ(limits[0], 0.0);
  EXPECT_EQ(limits[1], 12.0);
  ASSERT_EQ(hand.set_velocity_limit(5, 150.0), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.get_velocity_limited()[4], 150.0);
  ASSERT_EQ(hand.set_current_limit(2, 120.0), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.get_current_limited()[1], 120.0);

  // These values are written straight into the simulated hand, so the reads that follow are
  // checked against known state, including a negative count.
  sim().with_vxp("vxp", [](SimulatedVxpHand& h) {
    h.state().cnt = {100, -200, 300, 0, 5, 6};
    h.state().error_code = {0, 1, 2, 3, 0, 0};
    h.state().status = {0, 1, 0, 1, 0, 1};
    return 0;
  });
  EXPECT_EQ(hand.get_cnt(), (std::vector<long long>{100, -200, 300, 0, 5, 6}));
  EXPECT_EQ(hand.get_error_code(), (std::vector<long long>{0, 1, 2, 3, 0, 0}));
  EXPECT_EQ(hand.get_status(), (std::vector<double>{0, 1, 0, 1, 0, 1}));
  ASSERT_EQ(hand.clean_error(), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.get_error_code(), std::vector<long long>(6, 0));
  const auto version = hand.get_firmware_version();
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(vw::to_text(*version), "VXP-6 firmware 1.2.0");

  // SUCCESS from these calls cannot mean that the hand has acted, since no answer comes back;
  // their effect is checked on the simulator's state further down.
  ASSERT_EQ(hand.set_pwm(std::vector<double>{-200, 200, 0, 0, 0, 0}), FunctionResult::SUCCESS);
  ASSERT_EQ(hand.set_force(std::vector<double>{1, 1, 1, 1, 1, 1}), FunctionResult::SUCCESS);
  ASSERT_EQ(hand.set_pd_control(2, 6.0, 2.7), FunctionResult::SUCCESS);
  ASSERT_EQ(hand.calibration(), FunctionResult::SUCCESS);
  ASSERT_EQ(hand.reset_pid_default(), FunctionResult::SUCCESS);
  // Control frames leave on the control port with no answer, so a query on the other port can
  // overtake them: wait until the hand has applied the last one.
  for (int i = 0; i < 200 && sim().with_vxp("vxp", [](SimulatedVxpHand& h) {
                               return h.state().pid_resets;
                             }) < 1;
       ++i) {
    // At most 200 waits of 10 ms, about two seconds: if the last frame never arrives, the
    // expectations below fail instead of the test hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(hand.get_angle()[1], 6.0);  // the PD target moved finger 2
  // The lambda returns the state by value, so the checks below read one copy that the running
  // simulator can no longer change.
  const auto state = sim().with_vxp("vxp", [](SimulatedVxpHand& h) { return h.state(); });
  EXPECT_EQ(state.pwm[0], -200.0);
  EXPECT_EQ(state.force[5], 1.0);
  EXPECT_EQ(state.pd_target[1], 2.0);
  EXPECT_EQ(state.calibrations, 1);
  EXPECT_EQ(state.pid_resets, 1);
  // This covers the whole test: the simulator counted no frame from the calls above as malformed.
  EXPECT_EQ(state.malformed, 0u);
}

TEST_F(HandsOnSimulator, VxpConfigurationFramesReachTheHand) {
  DexHand hand(kVxpIp, 0.1, network());
  EXPECT_EQ(hand.set_hand("left hand"), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.set_ip("192.168.137.39"), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.set_mac("10.20.30.40"), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.set_SN("1.2.3.4"), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.set_type("left"), FunctionResult::SUCCESS);
  hand.get_angle();  // the hand has read every frame sent before this answer
  const auto state = sim().with_vxp("vxp", [](SimulatedVxpHand& h) { return h.state(); });
  EXPECT_EQ(state.name, "left hand");
  EXPECT_EQ(state.ip, (std::array<std::uint8_t, 4>{192, 168, 137, 39}));
  EXPECT_EQ(state.mac, (std::array<std::uint8_t, 4>{10, 20, 30, 40}));
  EXPECT_EQ(state.sn, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(state.model, "VXP-6L");
  EXPECT_EQ(hand.ip, kVxpIp);  // the client keeps the address it was built with
  EXPECT_EQ(hand.set_type("right"), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.reset(), FunctionResult::SUCCESS);
  // The answer is not looked at. The query is a barrier: once it returns, the hand has read the
  // reset sent before it, so the counter can be checked.
  hand.get_angle();
  EXPECT_EQ(sim().with_vxp("vxp", [](SimulatedVxpHand& h) { return h.state().factory_resets; }), 1);
}

TEST_F(HandsOnSimulator, SilentVxpHandGivesEmptyResultsAndOneLineEach) {
  DexHand hand(kVxpIp, 0.1, network());
  sim().set_faults("vxp", {.silent = true});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(hand.get_angle().empty());
  // The lower bound shows that the query really waited. It is 90 ms rather than the full 100 ms to
  // leave room for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_FALSE(hand.get_firmware_version().has_value());
  // Two queries met the silent hand, the angles and the firmware version, and each logged one
  // line.
  EXPECT_EQ(log_.count("get_message failed: timed out"), 2u);
  sim().set_faults("vxp", {});
  EXPECT_EQ(hand.get_angle().size(), 6u);  // still usable
}

TEST_F(HandsOnSimulator, LateOrDuplicatedVxpRepliesNeverAnswerTheNextQuery) {
  DexHand hand(kVxpIp, 0.1, network());
  // The currents are set to 7 so that they cannot be confused with the angles of -0.5; a stale
  // angle reply taken as currents would show at once.
  sim().with_vxp("vxp", [](SimulatedVxpHand& h) {
    h.state().current = {7, 7, 7, 7, 7, 7};
    return 0;
  });
  // The angles arrive after the query gave up; the next query must still read currents.
  sim().set_faults("vxp", {.reply_delay_s = 0.15});
  // The query gives up after 0.1 s while its answer leaves after 0.15 s, so that answer is still
  // on its way when this returns.
  EXPECT_TRUE(hand.get_angle().empty());
  sim().set_faults("vxp", {});
  // With the 0.1 s already spent waiting, about 0.2 s have passed, so the late answer sits in the
  // client's socket before the next query begins.
  pause_s(0.1);
  EXPECT_EQ(hand.get_current(), std::vector<double>(6, 7.0));

  // Three equal replies are sent for one query. The first answers it, and the other two are left
  // waiting where the next query could find them.
  sim().set_faults("vxp", {.extra_copies = 2});
  EXPECT_EQ(hand.get_angle(), std::vector<double>(6, -0.5));
  pause_s(0.02);
  sim().set_faults("vxp", {});
  EXPECT_EQ(hand.get_current(), std::vector<double>(6, 7.0));
}

TEST_F(HandsOnSimulator, VxpQueryTakesOnlyTheHandsOwnReply) {
  DexHand hand(kVxpIp, 0.1, network());
  ASSERT_EQ(hand.get_angle().size(), 6u);  // the socket has its local port now
  // The stranger's text is a well-formed list of six numbers, so its content gives no ground for
  // refusing it.
  send_as_stranger(vw::to_bytes("9 9 9 9 9 9 "), hand.s.socket);
  pause_s(0.02);
  EXPECT_EQ(hand.get_angle(), std::vector<double>(6, -0.5));

  sim().set_faults("vxp", {.silent = true});
  send_as_stranger(vw::to_bytes("9 9 9 9 9 9 "), hand.s.socket);
  // No other datagram competes here: accepting the stranger's would give six nines instead of an
  // empty result.
  EXPECT_TRUE(hand.get_angle().empty());
}

TEST_F(HandsOnSimulator, DamagedVxpRepliesAreValueErrors) {
  DexHand hand(kVxpIp, 0.1, network());
  // One bad token among good numbers makes the whole reply an error; the numbers around it are not
  // returned as a shorter list.
  sim().set_faults("vxp", {.raw_reply = vw::to_bytes("1.0 x 2.0 ")});
  EXPECT_THROW(hand.get_angle(), std::invalid_argument);
  sim().set_faults("vxp", {.corrupt_byte = 0});  // "-0.5" begins with a byte no number has
  EXPECT_THROW(hand.get_angle(), std::invalid_argument);
  // A raw reply that is set but empty makes the hand send a datagram without bytes, which differs
  // from silence: the query ends at once with no values.
  sim().set_faults("vxp", {.raw_reply = vw::Bytes{}});
  EXPECT_TRUE(hand.get_angle().empty());
  EXPECT_EQ(log_.count("get_message failed"), 0u);  // an empty reply is a reply
}

TEST_F(HandsOnSimulator, VxpDiscoveryFindsTheHandByBroadcast) {
  // No device of the segment has this address, so the hand can only be found through the broadcast
  // address.
  DexHand hand("192.168.137.200", 0.1, network());
  // The other device answers first; its answer is passed over.
  sim().set_faults("vxp", {.reply_delay_s = 0.03});
  ::testing::internal::CaptureStdout();
  // The hand's 30 ms delay stays well inside the 100 ms time-out, so the search is still listening
  // after the other device has answered.
  EXPECT_EQ(hand.get_ip(), std::optional<std::string>(kVxpIp));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::EndsWith("Found : VXP-6R " + kVxpIp + "\n"));
  // Discovery only reports what it found; the client goes on using the address it was built with.
  EXPECT_EQ(hand.ip, "192.168.137.200");

  sim().set_faults("vxp", {.silent = true});
  // Both devices are silenced, so the search ends for want of any answer and not because one was
  // passed over.
  sim().set_faults("other", {.silent = true});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(hand.get_ip().has_value());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::EndsWith("Didn't receive anymore data! [Timeout]\n"));

  // Setting faults replaces the whole set, so this hand answers again while the other device stays
  // silent. The unreadable text is then the only reply.
  sim().set_faults("vxp", {.raw_reply = vw::to_bytes("not json")});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(hand.get_ip().has_value());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::EndsWith("zd_dh.get_root() except\n"));
}

// ---------------------------------------------------------------------------------------------
// Inspire hand.

std::vector<double> all(double v) { return std::vector<double>(6, v); }

TEST_F(HandsOnSimulator, InspireReadsAndWritesEveryRegisterBlock) {
  InspireHand hand(kInspireIp, 0.1, network());
  EXPECT_EQ(hand.get_angle(), std::vector<int>(6, 1000));
  // A value of -1 leaves its finger alone: the sixth finger still reads 1000, its value at start.
  // In the position block below, the second finger keeps 0 in the same way.
  ASSERT_EQ(hand.set_angle(std::vector<double>{0, 100, 200, 300, 400, -1}),
            FunctionResult::SUCCESS);
  EXPECT_EQ(hand.get_angle(), (std::vector<int>{0, 100, 200, 300, 400, 1000}));
  ASSERT_EQ(hand.set_pos(std::vector<double>{2000, -1, 5, 5, 5, 5}), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.get_pos(), (std::vector<int>{2000, 0, 5, 5, 5, 5}));

  // Registers are filled by number, so the decoding is checked against known contents: forces and
  // currents are 16-bit values, errors and states single bytes.
  sim().with_inspire("inspire", [](SimulatedInspireHand& h) {
    h.set_shorts(1582, {-1, 0, 1, 1500, 2, 3});    // forces; 0xFFFF reads -1
    h.set_shorts(1594, {10, 20, 30, 40, 50, 60});  // currents
    h.set_bytes(1606, {0, 4, 0, 0, 0, 255});       // errors; 0xFF reads 255
    h.set_bytes(1612, {0, 1, 2, 3, 7, 6});         // states, 7 beyond the table
    return 0;
  });
  EXPECT_EQ(hand.get_force(), (std::vector<int>{-1, 0, 1, 1500, 2, 3}));
  EXPECT_EQ(hand.get_current(), (std::vector<int>{10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(hand.get_error_code(), (std::vector<int>{0, 4, 0, 0, 0, 255}));
  EXPECT_EQ(hand.get_status(), (std::vector<int>{0, 1, 2, 3, 7, 6}));
  EXPECT_EQ(hand.get_temperature(), (std::vector<int>{30, 30, 31, 31, 32, 32}));
  EXPECT_EQ(InspireHand::status_text(4), "Stop due to Current Protection");
  EXPECT_FALSE(InspireHand::status_text(7).has_value());
  ASSERT_EQ(hand.clean_error(), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.get_error_code(), std::vector<int>(6, 0));

  // Each block gets a value of its own, from 500 to 5000, so a write that lands in the wrong block
  // is seen when the registers are read by number below.
  EXPECT_EQ(hand.set_force_limit(all(500)), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.set_speed(all(5000)), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.set_default_force(all(900)), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.set_default_speed(all(800)), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.set_current_limit(all(1500)), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.save_config_flash(), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.reset(), FunctionResult::SUCCESS);
  EXPECT_EQ(hand.calibration(), FunctionResult::SUCCESS);
  sim().with_inspire("inspire", [](SimulatedInspireHand& h) {
    EXPECT_EQ(h.shorts(1498), (std::array<int, 6>{500, 500, 500, 500, 500, 500}));
    EXPECT_EQ(h.shorts(1522)[0], 5000);
    EXPECT_EQ(h.shorts(1044)[5], 900);
    EXPECT_EQ(h.shorts(1032)[0], 800);
    EXPECT_EQ(h.shorts(1020)[3], 1500);
    // The three commands without arguments leave no values to read back; they show as a 1 in these
    // single-byte registers.
    EXPECT_EQ(h.byte(1005), 1);
    EXPECT_EQ(h.byte(1006), 1);
    EXPECT_EQ(h.byte(1009), 1);
    EXPECT_EQ(h.malformed, 0u);
    return 0;
  });
}

TEST_F(HandsOnSimulator, InspireExchangeFailuresAreLoggedAndReported) {
  InspireHand hand(kInspireIp, 0.1, network());
  struct Case {
    const char* name;
    Faults faults;
    const char* reason;
  };
  // The damage aims at different parts of the reply frame: byte 5 belongs to the register address
  // and byte 4 is the command. The last two cases send too few bytes to hold a frame.
  for (const auto& c : std::vector<Case>{
           {"silent", {.silent = true}, "timed out"},
           {"address_byte_damaged", {.corrupt_byte = 5}, "ReceiveData failed"},
           {"command_byte_damaged", {.corrupt_byte = 4}, "ReceiveData failed"},
           {"short_reply",
            {.raw_reply = vw::Bytes{0x90, 0xEB, 0x01, 0x04, 0x11}},
            "ReceiveData failed"},
           {"empty_reply", {.raw_reply = vw::Bytes{}}, "ReceiveData failed"},
       }) {
    SCOPED_TRACE(c.name);
    sim().set_faults("inspire", c.faults);
    // Cleared for each case, so the counts of exactly one line below belong to this case's read
    // and write alone.
    log_.clear();
    EXPECT_FALSE(hand.get_angle().has_value());
    EXPECT_EQ(hand.set_angle(all(0)), FunctionResult::FAIL);
    EXPECT_EQ(log_.count(std::string("get_message failed: ") + c.reason), 1u) << log_.text();
    EXPECT_EQ(log_.count(std::string("send_message failed: ") + c.reason), 1u) << log_.text();
  }
  // The checksum is not examined: a reply damaged only there still answers.
  sim().set_faults("inspire", {.corrupt_byte = 19});
  // Two address bytes start at index 5 and twelve data bytes follow, which puts the checksum at 5
  // + 2 + 12 = 19.
  EXPECT_TRUE(hand.get_angle().has_value());
  sim().set_faults("inspire", {});
  EXPECT_TRUE(hand.get_angle().has_value());

  log_.clear();
  const auto request = inspire::read_request({}, inspire::reg::ANGLE_ACT, 12);
  // The request itself is well formed, so the type name is the sole cause of the failure. It is
  // logged and reported as no value, like a failed exchange, and not thrown.
  EXPECT_FALSE(hand.get_messages(request, "6int").has_value());
  EXPECT_EQ(log_.count("get_message failed: Unsupported type: 6int"), 1u);
}

TEST_F(HandsOnSimulator, InspireLateRepliesAreDroppedBeforeTheNextRequest) {
  InspireHand hand(kInspireIp, 0.1, network());
  sim().set_faults("inspire", {.reply_delay_s = 0.15});
  EXPECT_FALSE(hand.get_angle().has_value());
  sim().set_faults("inspire", {});
  pause_s(0.1);
  // The late angle reply is waiting; this read of the same block must not take it for its own.
  sim().with_inspire("inspire", [](SimulatedInspireHand& h) {
    // The register changes after the late reply was made, so the two can be told apart: the stale
    // reply holds 1000 for every finger, the fresh one 1 to 6.
    h.set_shorts(1546, {1, 2, 3, 4, 5, 6});
    return 0;
  });
  EXPECT_EQ(hand.get_angle(), (std::vector<int>{1, 2, 3, 4, 5, 6}));

  sim().set_faults("inspire", {.extra_copies = 1});
  // The write takes the first acknowledgement and leaves the copy waiting; the read after the
  // pause must not mistake it for its angles.
  EXPECT_EQ(hand.set_angle(all(10)), FunctionResult::SUCCESS);
  pause_s(0.02);
  sim().set_faults("inspire", {});
  EXPECT_EQ(hand.get_angle(), std::vector<int>(6, 10));
}

TEST_F(HandsOnSimulator, InspireSetIpAsksTheHandAndKeepsTheClientsAddress) {
  InspireHand hand(kInspireIp, 0.1, network());
  EXPECT_EQ(hand.set_ip("192.168.137.29"), FunctionResult::SUCCESS);
  EXPECT_EQ(sim().with_inspire("inspire", [](SimulatedInspireHand& h) { return h.requested_ip; }),
            "192.168.137.29");
  EXPECT_EQ(hand.ip, kInspireIp);
  // A text that is no plain address is refused by an exception, whereas a hand that does not
  // confirm the change gives FAIL.
  EXPECT_THROW(hand.set_ip("192.168.137.29\", \"x\": \"y"), std::invalid_argument);

  // Besides silence, these are near misses: the status in lower case, the right word inside an
  // array, and the bare word, which is not JSON. None counts as a confirmation.
  for (const auto& faults : std::vector<Faults>{{.silent = true},
                                                {.raw_reply = vw::to_bytes(R"({"status": "ok"})")},
                                                {.raw_reply = vw::to_bytes(R"(["OK"])")},
                                                {.raw_reply = vw::to_bytes("OK")}}) {
    sim().set_faults("inspire", faults);
    EXPECT_EQ(hand.set_ip("192.168.137.29"), FunctionResult::FAIL);
  }
}

TEST_F(HandsOnSimulator, InspireAddressQueryReportsTheHand) {
  InspireHand hand(kInspireIp, 0.1, network());
  ::testing::internal::CaptureStdout();
  const auto who = hand.get_ip();
  // The result names the hand by its segment address, not by the loopback address the datagram
  // travelled over.
  EXPECT_EQ(who, (IpPortAddrType{kInspireIp, 2334}));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::EndsWith("Received message from ('" + kInspireIp +
                                  "', 2334): b'{\"ip\": \"" + kInspireIp + "\"}'\n"));

  sim().set_faults("inspire", {.silent = true});
  // Unlike DexHand::get_ip(), which returns nothing when no answer comes, this query lets the
  // time-out reach the caller.
  EXPECT_THROW(hand.get_ip(), KVRTimeoutError);

  // The local communication port is taken: the query cannot be made.
  vw::UdpSocket holder;
  // This is the address that network() gives as query_bind_ip, so the query's own bind meets a
  // port already in use.
  holder.bind(segment_->spare_wire_ip, 2334);
  EXPECT_THROW(hand.get_ip(), std::system_error);
}

// The hand clients on loopback hold no port on the machine's networks: a socket that sends
// unbound would be bound by the system to every interface, and the address query bound
// 0.0.0.0 by default. With another address of the segment holding the communication port, a
// query bound to every interface cannot bind at all.
TEST_F(HandsOnSimulator, HandClientsOnLoopbackBindOnlyLoopback) {
  HandNetwork n;  // the defaults, but for where the hands are
  n.address_map = segment_->address_map;
  n.broadcast_ip = "192.168.137.255";

  DexHand vxp(kVxpIp, 0.1, n);
  EXPECT_EQ(vxp.get_angle(), std::vector<double>(6, -0.5));
  // Asked after the first query, because the socket has a local address to report only once it is
  // bound.
  EXPECT_EQ(vxp.s.socket.local_endpoint().ip, "127.0.0.1");

  InspireHand inspire(kInspireIp, 0.1, n);
  ASSERT_TRUE(inspire.get_pos().has_value());
  EXPECT_EQ(inspire.s.socket.local_endpoint().ip, "127.0.0.1");
  vw::UdpSocket holder;
  holder.bind(segment_->spare_wire_ip, 2334);
  EXPECT_EQ(inspire.get_ip(), (IpPortAddrType{kInspireIp, 2334}));

  InspireDexHand actuator(kInspireIp, 2333, 0.1, n);
  ASSERT_TRUE(actuator.get_positions().has_value());
  EXPECT_EQ(actuator.sock.local_endpoint().ip, "127.0.0.1");
}

// ---------------------------------------------------------------------------------------------
// Inspire hand actuator.

TEST_F(HandsOnSimulator, InspireActuatorWritesAndReadsPositions) {
  InspireDexHand hand(kInspireIp, 2333, 0.1, network());
  EXPECT_EQ(hand.id, kInspireIp);
  const auto reply = hand.set_positions(std::vector<double>{0, 250, 500, 750, 1000, -1});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), 9u);  // the hand's acknowledgement, returned as it came
  EXPECT_EQ(hand.get_positions(), (std::vector<int>{0, 250, 500, 750, 1000, 1000}));
  // The false tells the call not to wait for the acknowledgement, so the missing value is no
  // failure here. The unread acknowledgement must not answer the read that follows.
  EXPECT_FALSE(hand.set_positions(all(300), 1, false).has_value());
  pause_s(0.02);
  EXPECT_EQ(hand.get_positions(), std::vector<int>(6, 300));

  // Positions are unsigned on the wire: a register holding FF FF reads 65535.
  sim().with_inspire("inspire", [](SimulatedInspireHand& h) {
    h.set_shorts(1546, {-1, 0, 0, 0, 0, 0});
    return 0;
  });
  EXPECT_EQ(hand.get_positions()->front(), 65535);
}

TEST_F(HandsOnSimulator, InspireActuatorReplyFailuresPrintOneLineAndGiveNothing) {
  InspireDexHand hand(kInspireIp, 2333, 0.1, network());
  // The same damaged byte passes in InspireHand, which does not examine the checksum; the actuator
  // does and drops the reply.
  sim().set_faults("inspire", {.corrupt_byte = 19});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(hand.get_positions().has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Checksum mismatch\n");

  sim().set_faults("inspire", {.silent = true});
  ::testing::internal::CaptureStdout();
  // The read and the write each print their own time-out line, which is why the captured text
  // holds two.
  EXPECT_FALSE(hand.get_positions().has_value());
  EXPECT_FALSE(hand.set_positions(all(0)).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "timed out\ntimed out\n");

  // A late reply is dropped before the next request goes out.
  sim().set_faults("inspire", {.reply_delay_s = 0.15});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(hand.get_positions().has_value());
  sim().set_faults("inspire", {});
  // The 0.1 s time-out and this pause outlast the 0.15 s delay, so the old reply is waiting when
  // the registers change to 9.
  pause_s(0.1);
  sim().with_inspire("inspire", [](SimulatedInspireHand& h) {
    h.set_shorts(1546, {9, 9, 9, 9, 9, 9});
    return 0;
  });
  EXPECT_EQ(hand.get_positions(), std::vector<int>(6, 9));
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
