// The hands' and the gripper's bytes on the wire, against the documented frames: each client
// sends to a loopback socket that stands in for the device, and the test reads what arrived.
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actuator/capture.hpp"
#include "support/log_capture.hpp"
#include "velmora_qvx/actuator/actuator.hpp"
#include "velmora_qvx/actuator/zd_kvr_Inspire.hpp"
#include "velmora_qvx/actuator/zd_kvr_vxp.hpp"

namespace {

using namespace velmora_qvx::actuator;
using velmora_test::Capture;
using velmora_test::hex;
using velmora_test::to_hex;
namespace vw = velmora_qvx::sdk::velmora_works;

// Infinity is a legal input both ways: set_angle sends it as 7F800000, and string2float returns it
// for the text inf and for 1e999.
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN has no integer value, so it must raise wherever an argument is turned into an integer, such
// as a finger id, omega or an Inspire position.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// VXP hand: command and configuration frames.

enum class Port { CTRL, COMM };

// One row of the golden table: a call on the hand, the port its frame must reach, and the frame as
// hex text. The name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
struct VxpFrameCase {
  const char* name;
  std::function<FunctionResult(DexHand&)> call;
  Port port;
  // Hex text that is parsed before it is compared, so the grouping is free: "40 C0 00 00" and
  // "40C00000" mean the same four bytes.
  const char* bytes;
};

// Gives the hand two separate listening sockets, one for each port, so that a frame sent to the
// wrong port shows up as an arrival there and not merely as a missing frame.
class VxpFrames : public ::testing::TestWithParam<VxpFrameCase> {
 protected:
  Capture ctrl_;
  Capture comm_;
  HandNetwork network() const {
    // Starts from the control capture's network, which already holds its port, and replaces only
    // the port for configuration frames.
    HandNetwork n = ctrl_.network();
    n.comm_port = comm_.port();
    return n;
  }
};

TEST_P(VxpFrames, SendsTheDocumentedBytesToItsPort) {
  const auto& c = GetParam();
  DexHand hand(ctrl_.ip(), 0.1, network());
  EXPECT_EQ(c.call(hand), FunctionResult::SUCCESS);
  // The two references are opposites: whichever socket a case names must receive the frame, and
  // the other must stay silent.
  Capture& expected_at = c.port == Port::CTRL ? ctrl_ : comm_;
  Capture& not_at = c.port == Port::CTRL ? comm_ : ctrl_;
  const auto got = expected_at.next();
  // A fatal assertion, because the next line dereferences the optional, which is empty when
  // nothing arrived.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(to_hex(got->data), to_hex(hex(c.bytes)));
  // Silence can only be shown by waiting, so each passing case costs this short wait.
  EXPECT_FALSE(not_at.next(0.02).has_value());
}

const std::vector<double> kSixAngles{0.0, 1.5, 3.0, 6.0, 12.0, -0.5};
// The same six angles plus a marker. If the seventh value were sent, the frame would end in
// 42C60000, which is 99.0.
const std::vector<double> kSevenAngles{0.0, 1.5, 3.0, 6.0, 12.0, -0.5, 99.0};
const std::vector<double> kPwm{-200, 200, 0, 0, 0, 0};
const std::vector<double> kOnes{1, 1, 1, 1, 1, 1};

// Control frames that carry values hold 01, a command byte, 00, the finger id, then big-endian
// singles. For example, set_angle(3, 6.0) gives 01 02 00 03 40C00000, as 6.0 is 1.5 times 4. The
// form for all fingers has its own command (11 instead of 02 for angles) with id 0 and six
// singles. Fractional ids are cut toward zero, 2.9 to 2, and so is omega, which still travels as a
// single: 2.7 becomes 40000000 and -1.5 becomes BF800000. Configuration frames have no 01 in
// front; they start directly with their command byte, 21 to 26.
INSTANTIATE_TEST_SUITE_P(
    Golden, VxpFrames,
    ::testing::Values(
        VxpFrameCase{"set_angle_one_finger", [](DexHand& h) { return h.set_angle(3, 6.0); },
                     Port::CTRL, "01 02 00 03 40 C0 00 00"},
        VxpFrameCase{"set_angle_all_fingers", [](DexHand& h) { return h.set_angle(0, kSixAngles); },
                     Port::CTRL,
                     "01 11 00 00 00000000 3FC00000 40400000 40C00000 41400000 BF000000"},
        VxpFrameCase{"set_angle_seven_values_sends_six",
                     [](DexHand& h) { return h.set_angle(0, kSevenAngles); }, Port::CTRL,
                     "01 11 00 00 00000000 3FC00000 40400000 40C00000 41400000 BF000000"},
        VxpFrameCase{"set_angle_above_range_unchanged",
                     [](DexHand& h) { return h.set_angle(1, 20.0); }, Port::CTRL,
                     "01 02 00 01 41 A0 00 00"},
        VxpFrameCase{"set_angle_id_7_unchanged", [](DexHand& h) { return h.set_angle(7, 1.0); },
                     Port::CTRL, "01 02 00 07 3F 80 00 00"},
        VxpFrameCase{"set_angle_fractional_id_truncated",
                     [](DexHand& h) { return h.set_angle(2.9, 1.0); }, Port::CTRL,
                     "01 02 00 02 3F 80 00 00"},
        VxpFrameCase{"set_angle_infinity_as_such", [](DexHand& h) { return h.set_angle(1, kInf); },
                     Port::CTRL, "01 02 00 01 7F 80 00 00"},
        VxpFrameCase{"set_velocity_one_finger", [](DexHand& h) { return h.set_velocity(2, 100.0); },
                     Port::CTRL, "01 03 00 02 42 C8 00 00"},
        VxpFrameCase{"set_velocity_all_fingers",
                     [](DexHand& h) { return h.set_velocity(0, kOnes); }, Port::CTRL,
                     "01 12 00 00 3F800000 3F800000 3F800000 3F800000 3F800000 3F800000"},
        VxpFrameCase{"set_current_one_finger", [](DexHand& h) { return h.set_current(6, 1.0); },
                     Port::CTRL, "01 04 00 06 3F 80 00 00"},
        VxpFrameCase{"set_current_all_fingers", [](DexHand& h) { return h.set_current(0, kOnes); },
                     Port::CTRL,
                     "01 13 00 00 3F800000 3F800000 3F800000 3F800000 3F800000 3F800000"},
        VxpFrameCase{"set_pos_pid",
                     [](DexHand& h) {
                       // The three gains travel in the order given: 1.0, 0.0 and 0.5 become
                       // 3F800000, 00000000 and 3F000000.
                       return h.set_pos_pid(1, std::vector<double>{1.0, 0.0, 0.5});
                     },
                     Port::CTRL, "01 05 00 01 3F800000 00000000 3F000000"},
        VxpFrameCase{"set_pos_pid_id_0_unchanged",
                     [](DexHand& h) {
                       // For gains, id 0 is simply written into the id byte. It does not switch to
                       // a form for all fingers, as it does in set_angle and set_velocity.
                       return h.set_pos_pid(0, std::vector<double>{1.0, 0.0, 0.5});
                     },
                     Port::CTRL, "01 05 00 00 3F800000 00000000 3F000000"},
        VxpFrameCase{"set_velocity_pid",
                     [](DexHand& h) {
                       // Surplus values are dropped without an error: the fourth, 9.0, does not
                       // appear in the expected bytes. Too few gains do raise, as the two_gains
                       // case shows.
                       return h.set_velocity_pid(4, std::vector<double>{1.0, 0.0, 0.5, 9.0});
                     },
                     Port::CTRL, "01 06 00 04 3F800000 00000000 3F000000"},
        VxpFrameCase{"set_current_pid",
                     [](DexHand& h) {
                       return h.set_current_pid(5, std::vector<double>{1, 1, 1});
                     },
                     Port::CTRL, "01 07 00 05 3F800000 3F800000 3F800000"},
        VxpFrameCase{"set_pos_limit",
                     [](DexHand& h) {
                       // Both bounds share one frame in the order given, here 0.0 and then 12.0
                       // (41400000).
                       return h.set_pos_limit(1, std::vector<double>{0.0, 12.0});
                     },
                     Port::CTRL, "01 08 00 01 00000000 41400000"},
        VxpFrameCase{"set_velocity_limit",
                     [](DexHand& h) { return h.set_velocity_limit(3, 100.0); }, Port::CTRL,
                     "01 09 00 03 42 C8 00 00"},
        VxpFrameCase{"set_current_limit", [](DexHand& h) { return h.set_current_limit(3, 100.0); },
                     Port::CTRL, "01 0A 00 03 42 C8 00 00"},
        VxpFrameCase{"set_pwm", [](DexHand& h) { return h.set_pwm(kPwm); }, Port::CTRL,
                     "01 14 00 00 C3480000 43480000 00000000 00000000 00000000 00000000"},
        VxpFrameCase{"set_force", [](DexHand& h) { return h.set_force(kOnes); }, Port::CTRL,
                     "01 15 00 00 3F800000 3F800000 3F800000 3F800000 3F800000 3F800000"},
        VxpFrameCase{"set_pd_control_omega_truncated",
                     [](DexHand& h) { return h.set_pd_control(2, 6.0, 2.7); }, Port::CTRL,
                     "01 21 00 02 40C00000 40000000"},
        VxpFrameCase{"set_pd_control_negative_omega_toward_zero",
                     [](DexHand& h) { return h.set_pd_control(2, 6.0, -1.5); }, Port::CTRL,
                     "01 21 00 02 40C00000 BF800000"},
        VxpFrameCase{"calibration", [](DexHand& h) { return h.calibration(); }, Port::CTRL,
                     "01 01"},
        VxpFrameCase{"reset_pid_default", [](DexHand& h) { return h.reset_pid_default(); },
                     Port::CTRL, "01 0B"},
        VxpFrameCase{"clean_error", [](DexHand& h) { return h.clean_error(); }, Port::CTRL,
                     "01 F1 00 00"},
        VxpFrameCase{"set_ip", [](DexHand& h) { return h.set_ip("192.168.137.39"); }, Port::COMM,
                     "23 C0 A8 89 27"},
        VxpFrameCase{"set_ip_blanks_around_numbers",
                     [](DexHand& h) { return h.set_ip(" 1. 2 .3.4"); }, Port::COMM,
                     "23 01 02 03 04"},
        VxpFrameCase{"set_mac_four_numbers", [](DexHand& h) { return h.set_mac("10.20.30.40"); },
                     Port::COMM, "24 0A 14 1E 28"},
        VxpFrameCase{"set_SN", [](DexHand& h) { return h.set_SN("1.2.3.4"); }, Port::COMM,
                     "25 01 02 03 04"},
        VxpFrameCase{"set_type_default_right", [](DexHand& h) { return h.set_type(); }, Port::COMM,
                     "22 01"},
        VxpFrameCase{"set_type_left", [](DexHand& h) { return h.set_type("left"); }, Port::COMM,
                     "22 00"},
        VxpFrameCase{"set_hand_short_name_padded", [](DexHand& h) { return h.set_hand("abc"); },
                     Port::COMM, "21 61 62 63 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        VxpFrameCase{"set_hand_long_name_cut",
                     [](DexHand& h) { return h.set_hand("abcdefghijklmnopqrst"); }, Port::COMM,
                     "21 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70"},
        VxpFrameCase{"reset", [](DexHand& h) { return h.reset(); }, Port::COMM, "26"}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the table of rejected calls. The call returns nothing because it is expected to end
// in an exception, so there is no result to compare.
struct VxpBadArgument {
  const char* name;
  std::function<void(DexHand&)> call;
  // EXPECT_THROW needs the exception type at compile time, so a row stores this tag and the test's
  // switch turns it into the type. A new kind of error needs both a tag and a switch branch.
  enum { OUT_OF_RANGE, INVALID, OVERFLOW } error;
};

class VxpBadArguments : public ::testing::TestWithParam<VxpBadArgument> {};

TEST_P(VxpBadArguments, RaiseAndSendNothing) {
  const auto& c = GetParam();
  // One capture is enough here, because the calls in this table are all control commands, and the
  // hand's control port is the capture's port.
  Capture capture;
  DexHand hand(capture.ip(), 0.1, capture.network());
  switch (c.error) {
    case VxpBadArgument::OUT_OF_RANGE:
      EXPECT_THROW(c.call(hand), std::out_of_range);
      break;
    case VxpBadArgument::INVALID:
      EXPECT_THROW(c.call(hand), std::invalid_argument);
      break;
    case VxpBadArgument::OVERFLOW:
      EXPECT_THROW(c.call(hand), std::overflow_error);
      break;
  }
  // A frame has to be encoded completely before anything is sent. If sending began earlier, a bad
  // last value could leave a partial command at the hand.
  EXPECT_FALSE(capture.next(0.02).has_value());
}

// One value short of the six that a frame for all fingers needs.
const std::vector<double> kFive{1, 2, 3, 4, 5};
// One value short of the three gains that a PID frame needs.
const std::vector<double> kTwo{1, 2};

// The exception type tells the causes apart. Too few values, or an id that does not fit a byte,
// give out_of_range. A single number with id 0, a list with a single finger, or NaN where an
// integer is needed give invalid_argument. A finite number beyond the range of a single gives
// overflow_error: 1e39 exceeds the largest single, about 3.4e38, while infinity itself is sent
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Encoding, VxpBadArguments,
    ::testing::Values(
        VxpBadArgument{"five_values_for_all_fingers", [](DexHand& h) { h.set_angle(0, kFive); },
                       VxpBadArgument::OUT_OF_RANGE},
        VxpBadArgument{"one_number_for_all_fingers", [](DexHand& h) { h.set_velocity(0, 1.0); },
                       VxpBadArgument::INVALID},
        VxpBadArgument{"six_numbers_for_one_finger", [](DexHand& h) { h.set_velocity(2, kOnes); },
                       VxpBadArgument::INVALID},
        VxpBadArgument{"finger_id_300", [](DexHand& h) { h.set_angle(300, 1.0); },
                       VxpBadArgument::OUT_OF_RANGE},
        VxpBadArgument{"finger_id_negative", [](DexHand& h) { h.set_angle(-1, 1.0); },
                       VxpBadArgument::OUT_OF_RANGE},
        VxpBadArgument{"gain_id_256",
                       [](DexHand& h) {
                         // 256 is the first id that no longer fits in one byte. The three gains
                         // are valid, so only the id can cause the error.
                         h.set_pos_pid(256, std::vector<double>{1, 2, 3});
                       },
                       VxpBadArgument::OUT_OF_RANGE},
        VxpBadArgument{"two_gains", [](DexHand& h) { h.set_pos_pid(1, kTwo); },
                       VxpBadArgument::OUT_OF_RANGE},
        VxpBadArgument{"one_bound", [](DexHand& h) { h.set_pos_limit(1, std::vector<double>{1}); },
                       VxpBadArgument::OUT_OF_RANGE},
        VxpBadArgument{"five_pwm_values", [](DexHand& h) { h.set_pwm(kFive); },
                       VxpBadArgument::OUT_OF_RANGE},
        VxpBadArgument{"value_too_large_for_a_single", [](DexHand& h) { h.set_angle(1, 1e39); },
                       VxpBadArgument::OVERFLOW},
        VxpBadArgument{"omega_not_a_number", [](DexHand& h) { h.set_pd_control(1, 1.0, kNaN); },
                       VxpBadArgument::INVALID},
        VxpBadArgument{"finger_id_not_a_number", [](DexHand& h) { h.set_angle(kNaN, 1.0); },
                       VxpBadArgument::INVALID}),
    [](const auto& info) { return std::string(info.param.name); });

// A malformed text is the caller's mistake too, but here it is reported by a printed message and
// FAIL, not by an exception as for bad numeric arguments.
TEST(VxpConfiguration, MalformedDottedTextsPrintTheErrorSendNothingAndFail) {
  Capture capture;
  DexHand hand(capture.ip(), 0.1, capture.network());
  // The texts cover too few and too many parts, a part above 255 and a part that is no number. Six
  // parts are refused by set_mac as well, since it takes four numbers.
  for (const char* text :
       {"192.168.137", "192.168.137.39.1", "192.168.137.256", "192.168.x.39", "1.2.3.4.5.6", ""}) {
    // Names the text being tried in a failure message, since the loop runs them all within one
    // test.
    SCOPED_TRACE(text);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(hand.set_ip(text), FunctionResult::FAIL);
    EXPECT_EQ(hand.set_mac(text), FunctionResult::FAIL);
    // Ends the capture started in this pass, which must happen before the next pass starts another
    // one.
    const std::string out = ::testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this is a starts-with test. The
    // captured text is the joint output of both calls.
    EXPECT_EQ(out.rfind("An error occurred: ", 0), 0u) << out;
  }
  EXPECT_FALSE(capture.next(0.02).has_value());
}

TEST(VxpConfiguration, UnknownSideSendsNothingAndFails) {
  Capture capture;
  DexHand hand(capture.ip(), 0.1, capture.network());
  // The side is matched with its case: "left" is accepted in the golden table, but "Right" with a
  // capital is not.
  EXPECT_EQ(hand.set_type("Right"), FunctionResult::FAIL);
  EXPECT_FALSE(capture.next(0.02).has_value());
}

TEST(VxpSend, RefusedSendIsLoggedOnceAndFails) {
  // Has to exist before the call that fails, or the log line would be written with nobody
  // listening.
  velmora_test::LogCapture log;
  HandNetwork network;
  // The map is emptied so that the address given below is used as it stands.
  network.address_map = {};
  // Outside 127.0.0.0/8: this build refuses to send there, as the system refuses a send.
  DexHand hand("10.255.255.1", 0.1, network);
  // A failed send comes back as FAIL, unlike a bad argument, which raises. Callers therefore have
  // to check the result as well.
  EXPECT_EQ(hand.set_angle(1, 1.0), FunctionResult::FAIL);
  EXPECT_EQ(log.count("send_message failed: "), 1u);
}

TEST(VxpHand, BaseOperationsOfTheOtherHandAreEmpty) {
  Capture capture;
  DexHand hand(capture.ip(), 0.1, capture.network());
  EXPECT_EQ(hand.ctrl_port, capture.port());
  // The constructor's second argument ends up as the time-out of the hand's socket object.
  EXPECT_EQ(hand.s.timeout_time, 0.1);
  // Converting to an optional gives the empty result a concrete type that can be tested. On this
  // hand these calls return no value, whereas InspireHand sends a register frame for the same
  // names.
  EXPECT_FALSE(std::optional<int>(hand.get_pos()).has_value());
  EXPECT_FALSE(std::optional<int>(hand.get_temperature()).has_value());
  EXPECT_FALSE(std::optional<int>(hand.save_config_flash()).has_value());
  EXPECT_FALSE(capture.next(0.02).has_value());
}

// The other hand tests replace the control port with a capture's port, so a changed default would
// go unnoticed without these checks.
TEST(VxpHand, DefaultsAreTheRobotsPorts) {
  HandNetwork network;
  EXPECT_EQ(network.ctrl_port, 2333);
  EXPECT_EQ(network.comm_port, 2334);
  EXPECT_EQ(KVRPort::PORT_FAST, 2335);
}

// ---------------------------------------------------------------------------------------------
// VXP hand: parsing the text replies.

vw::Bytes text(std::string_view t) { return vw::Bytes(t.begin(), t.end()); }

// A blank ends a token, and whatever follows the last blank is dropped as incomplete. So "12 -3 0"
// yields 12 and -3 only, "123" yields nothing, and the "2" in "1 2\r\n" is lost along with the
// line end.
TEST(VxpReplies, IntegersAreTheTokensBeforeEachBlank) {
  struct Case {
    std::string reply;
    std::vector<long long> values;
  };
  for (const auto& c : std::vector<Case>{{"12 -3 0 ", {12, -3, 0}},
                                         {"12 -3 0", {12, -3}},
                                         {"+5 ", {5}},
                                         {"", {}},
                                         {"123", {}},
                                         {"1 2\0", {1}},
                                         {"1 2\r\n", {1}}}) {
    SCOPED_TRACE(c.reply);
    const auto bytes = text(c.reply);
    EXPECT_EQ(DexHand::string2int(std::span<const std::uint8_t>(bytes)), c.values);
  }
  // No reply at all is treated like an empty one and gives an empty list, not an error.
  EXPECT_TRUE(DexHand::string2int(std::nullopt).empty());
}

// Numbers outside the range of a double do not raise when read: 1e999 becomes infinity and 1e-999
// becomes zero. The values are compared exactly, so -2E-1 must come out as the very double that
// -0.2 denotes.
TEST(VxpReplies, RealsAcceptDecimalExponentAndSpelledOutForms) {
  struct Case {
    std::string reply;
    std::vector<double> values;
  };
  for (const auto& c : std::vector<Case>{{"1.5 -0.5 2 \r\n", {1.5, -0.5, 2.0}},
                                         {"1.0 ", {1.0}},
                                         {"1e3 .5 5. -2E-1 ", {1000.0, 0.5, 5.0, -0.2}},
                                         {"inf -Infinity ", {kInf, -kInf}},
                                         {"1e999 1e-999 ", {kInf, 0.0}}}) {
    SCOPED_TRACE(c.reply);
    const auto bytes = text(c.reply);
    EXPECT_EQ(DexHand::string2float(std::span<const std::uint8_t>(bytes)), c.values);
  }
  // NaN is tested apart from the table because it is not equal to itself, so comparing vectors
  // would fail even on a correct result.
  const auto nan = text("nan ");
  const auto parsed = DexHand::string2float(std::span<const std::uint8_t>(nan));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_TRUE(std::isnan(parsed[0]));
}

TEST(VxpReplies, ATokenThatIsNoNumberIsAValueError) {
  // Each reply holds a blank, so at least one token is really parsed. Two blanks in a row, or one
  // at the start, produce an empty token, which is no number. A tab does not separate tokens.
  // Forms that strtod accepts, such as 0x10 and nan(1), are refused here. The literal with the
  // zero byte is split so that the 2 does not join the hex escape, and its length of 4 is given
  // because the text would otherwise end at the zero.
  for (const std::string& reply :
       {std::string("1  2 "), std::string(" 1 "),
        std::string("1\x00"
                    "2 ",
                    4),
        std::string("1\t2 "), std::string("0x10 "), std::string("nan(1) "), std::string("--1 "),
        std::string("+-1 "), std::string("1e "), std::string("abc ")}) {
    SCOPED_TRACE(reply);
    const auto bytes = text(reply);
    EXPECT_THROW(DexHand::string2float(std::span<const std::uint8_t>(bytes)),
                 std::invalid_argument);
    EXPECT_THROW(DexHand::string2int(std::span<const std::uint8_t>(bytes)), std::invalid_argument);
  }
  // A real number is not cut down to an integer: "1.0" is fine for string2float but an error for
  // string2int.
  const auto real = text("1.0 ");
  EXPECT_THROW(DexHand::string2int(std::span<const std::uint8_t>(real)), std::invalid_argument);
  // Twenty nines exceed the largest long long, about 9.22e18. The value has to raise, not wrap
  // around or stick at the limit.
  const auto huge = text("99999999999999999999 ");
  EXPECT_THROW(DexHand::string2int(std::span<const std::uint8_t>(huge)), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Inspire hand: register frames.

struct InspireFrameCase {
  const char* name;
  std::function<void(InspireHand&)> call;
  const char* bytes;
};

class InspireFrames : public ::testing::TestWithParam<InspireFrameCase> {};

TEST_P(InspireFrames, SendsTheDocumentedRequestToTheControlPort) {
  const auto& c = GetParam();
  Capture ctrl;
  Capture comm;
  HandNetwork network = ctrl.network();
  network.comm_port = comm.port();
  // Nothing answers: each call gives up after its short time-out.
  InspireHand hand(ctrl.ip(), 0.01, network);
  c.call(hand);
  // The request was sent before the call began waiting for its reply, so it can still be read
  // after the call has given up.
  const auto got = ctrl.next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(to_hex(got->data), to_hex(hex(c.bytes)));
  EXPECT_FALSE(comm.next(0.01).has_value());
}

// Six equal values, the number that a register write carries.
std::vector<double> all(double v) { return std::vector<double>(6, v); }

// A request is EB 90, the hand id, the count of bytes between the count and the checksum, 11 to
// read or 12 to write, the register address with its low byte first, the data, and a checksum. The
// checksum is the low byte of the sum from the id on. For get_angle, 01+04+11+0A+06+0C gives 32. A
// read's data is the number of bytes wanted: 0C for six 16-bit words, 06 for six single bytes. A
// write of six words has count 0F, which is 3 plus 12.
INSTANTIATE_TEST_SUITE_P(
    Golden, InspireFrames,
    ::testing::Values(
        InspireFrameCase{"get_pos", [](InspireHand& h) { h.get_pos(); },
                         "EB 90 01 04 11 FE 05 0C 25"},
        InspireFrameCase{"get_angle", [](InspireHand& h) { h.get_angle(); },
                         "EB 90 01 04 11 0A 06 0C 32"},
        InspireFrameCase{"get_force", [](InspireHand& h) { h.get_force(); },
                         "EB 90 01 04 11 2E 06 0C 56"},
        InspireFrameCase{"get_current", [](InspireHand& h) { h.get_current(); },
                         "EB 90 01 04 11 3A 06 0C 62"},
        InspireFrameCase{"get_error_code", [](InspireHand& h) { h.get_error_code(); },
                         "EB 90 01 04 11 46 06 06 68"},
        InspireFrameCase{"get_status", [](InspireHand& h) { h.get_status(); },
                         "EB 90 01 04 11 4C 06 06 6E"},
        InspireFrameCase{"get_temperature", [](InspireHand& h) { h.get_temperature(); },
                         "EB 90 01 04 11 52 06 06 74"},
        InspireFrameCase{"get_angle_id_2",
                         [](InspireHand& h) {
                           // The id is read from the field when the frame is built. It changes the
                           // third byte and so raises the checksum by one, from 32 to 33.
                           h.ID = 2;
                           h.get_angle();
                         },
                         "EB 90 02 04 11 0A 06 0C 33"},
        InspireFrameCase{"set_angle_open_sixth_stays",
                         [](InspireHand& h) {
                           // Words travel low byte first, so 1000 (03E8) is sent as E8 03, and -1
                           // in two's complement is FF FF.
                           h.set_angle(std::vector<double>{1000, 1000, 1000, 1000, 1000, -1});
                         },
                         "EB 90 01 0F 12 CE 05 E8 03 E8 03 E8 03 E8 03 E8 03 FF FF 8A"},
        InspireFrameCase{"set_angle_closed", [](InspireHand& h) { h.set_angle(all(0)); },
                         "EB 90 01 0F 12 CE 05 00 00 00 00 00 00 00 00 00 00 00 00 F5"},
        InspireFrameCase{"set_angle_truncated_and_unclamped",
                         [](InspireHand& h) {
                           // Fractions are cut toward zero: 10.7 becomes 0A 00 and -2.9 becomes
                           // -2, sent as FE FF. 5000 goes out as 88 13 without being limited, and
                           // the seventh value, 77, is dropped.
                           h.set_angle(std::vector<double>{10.7, -2.9, 5000, 0, 0, 0, 77});
                         },
                         "EB 90 01 0F 12 CE 05 0A 00 FE FF 88 13 00 00 00 00 00 00 97"},
        InspireFrameCase{"set_pos_no_move", [](InspireHand& h) { h.set_pos(all(-1)); },
                         "EB 90 01 0F 12 C2 05 FF FF FF FF FF FF FF FF FF FF FF FF DD"},
        InspireFrameCase{"set_force_limit", [](InspireHand& h) { h.set_force_limit(all(500)); },
                         "EB 90 01 0F 12 DA 05 F4 01 F4 01 F4 01 F4 01 F4 01 F4 01 BF"},
        InspireFrameCase{"set_speed", [](InspireHand& h) { h.set_speed(all(1000)); },
                         "EB 90 01 0F 12 F2 05 E8 03 E8 03 E8 03 E8 03 E8 03 E8 03 9B"},
        InspireFrameCase{"set_default_force",
                         [](InspireHand& h) { h.set_default_force(all(1000)); },
                         "EB 90 01 0F 12 14 04 E8 03 E8 03 E8 03 E8 03 E8 03 E8 03 BC"},
        InspireFrameCase{"set_default_speed",
                         [](InspireHand& h) { h.set_default_speed(all(1000)); },
                         "EB 90 01 0F 12 08 04 E8 03 E8 03 E8 03 E8 03 E8 03 E8 03 B0"},
        InspireFrameCase{"set_current_limit",
                         [](InspireHand& h) { h.set_current_limit(all(1500)); },
                         "EB 90 01 0F 12 FC 03 DC 05 DC 05 DC 05 DC 05 DC 05 DC 05 67"},
        InspireFrameCase{"clean_error", [](InspireHand& h) { h.clean_error(); },
                         "EB 90 01 04 12 EC 03 01 07"},
        InspireFrameCase{"clean_error_id_2",
                         [](InspireHand& h) {
                           h.ID = 2;
                           h.clean_error();
                         },
                         "EB 90 02 04 12 EC 03 01 08"},
        InspireFrameCase{"save_config_flash", [](InspireHand& h) { h.save_config_flash(); },
                         "EB 90 01 04 12 ED 03 01 08"},
        InspireFrameCase{"reset", [](InspireHand& h) { h.reset(); }, "EB 90 01 04 12 EE 03 01 09"},
        InspireFrameCase{"calibration", [](InspireHand& h) { h.calibration(); },
                         "EB 90 01 04 12 F1 03 01 0C"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InspireFramesErrors, ValuesThatCannotBePackedRaiseAndSendNothing) {
  Capture capture;
  InspireHand hand(capture.ip(), 0.01, capture.network());
  EXPECT_THROW(hand.set_angle(std::vector<double>{1, 2, 3, 4, 5}), std::out_of_range);
  // InspireHand packs signed 16-bit words, so the limits are 32767 and -32768. 40000 lies above
  // them, and -32769 on the next line is the first value below.
  EXPECT_THROW(hand.set_speed(std::vector<double>{0, 0, 0, 0, 0, 40000}), std::out_of_range);
  EXPECT_THROW(hand.set_speed(std::vector<double>{0, 0, 0, 0, 0, -32769}), std::out_of_range);
  EXPECT_THROW(hand.set_pos(std::vector<double>{0, 0, 0, 0, 0, kNaN}), std::invalid_argument);
  // Assigning the id checks nothing. The error appears only when a frame is built, for reads and
  // writes alike.
  hand.ID = 256;
  EXPECT_THROW(hand.get_angle(), std::out_of_range);
  EXPECT_THROW(hand.clean_error(), std::out_of_range);
  EXPECT_FALSE(capture.next(0.02).has_value());
}

TEST(InspireReplies, DataDecodesAsSignedShortsOrUnsignedBytesBeforeTheChecksum) {
  // The data starts after seven head bytes and stops before the last byte. The pair FF FF is read
  // as a signed word, -1. The closing 99 is not the byte sum, which would be 26, so decode_values
  // does not detect a damaged reply.
  const auto reply = hex("90 EB 01 0F 11 0A 06 E8 03 E7 03 F4 01 00 00 FF FF 2C 01 99");
  EXPECT_EQ(inspire::decode_values(reply, inspire::ValueType::SHORT6),
            (std::vector<int>{1000, 999, 500, 0, -1, 300}));
  // Single-byte registers are unsigned, so FF is 255 here and not -1.
  const auto bytes = hex("90 EB 01 0A 11 4C 06 00 01 FF 07 02 03 77");
  EXPECT_EQ(inspire::decode_values(bytes, inspire::ValueType::BYTE6),
            (std::vector<int>{0, 1, 255, 7, 2, 3}));
  // A reply with nothing between its head and its checksum decodes to an empty list, so callers
  // must not index the result unchecked.
  EXPECT_TRUE(
      inspire::decode_values(hex("90 EB 01 04 11 0A 06 55"), inspire::ValueType::SHORT6).empty());
  EXPECT_FALSE(inspire::value_type("6int").has_value());
}

// Only the fifth and sixth bytes are compared, the command and the low address byte. The first
// reply matches although its head, id and high address byte all differ. A reply too short to hold
// both bytes is no answer, and it must not be read past its end.
TEST(InspireReplies, AReplyAnswersWhenItEchoesCommandAndAddressLowByte) {
  const auto request = hex("EB 90 01 04 11 0A 06 0C 32");
  EXPECT_TRUE(inspire::answers(request, hex("00 00 00 00 11 0A FF")));
  EXPECT_FALSE(inspire::answers(request, hex("90 EB 01 0F 12 0A 06")));
  EXPECT_FALSE(inspire::answers(request, hex("90 EB 01 0F 11 0B 06")));
  EXPECT_FALSE(inspire::answers(request, hex("90 EB 01 0F 11")));
  EXPECT_FALSE(inspire::answers(request, {}));
}

// ---------------------------------------------------------------------------------------------
// Inspire hand actuator.

struct PositionsCase {
  const char* name;
  std::vector<double> positions;
  const char* bytes;
};

class InspireActuatorFrames : public ::testing::TestWithParam<PositionsCase> {};

TEST_P(InspireActuatorFrames, WritesTheTargetAngleRegister) {
  Capture capture;
  InspireDexHand hand(capture.ip(), capture.port(), 0.05, capture.network());
  // Nothing answers the capture, and the call comes back empty instead of raising. The 1 is the
  // hand id, seen in the third byte of each expected frame.
  EXPECT_FALSE(hand.set_positions(GetParam().positions, 1, false).has_value());
  const auto got = capture.next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(to_hex(got->data), to_hex(hex(GetParam().bytes)));
}

// The frames match those of InspireHand::set_angle, but the range rule differs: this class keeps
// the low 16 bits where InspireHand raises. 70000 is 11170 in hex, so 1170 remains and is sent as
// 70 11. Fractions are still cut, 10.7 to 10.
INSTANTIATE_TEST_SUITE_P(
    Golden, InspireActuatorFrames,
    ::testing::Values(PositionsCase{"open", all(1000),
                                    "EB 90 01 0F 12 CE 05 E8 03 E8 03 E8 03 E8 03 E8 03 E8 03 77"},
                      PositionsCase{"closed", all(0),
                                    "EB 90 01 0F 12 CE 05 00 00 00 00 00 00 00 00 00 00 00 00 F5"},
                      PositionsCase{"sixth_closed",
                                    {1000, 1000, 1000, 1000, 1000, 0},
                                    "EB 90 01 0F 12 CE 05 E8 03 E8 03 E8 03 E8 03 E8 03 00 00 8C"},
                      PositionsCase{"no_move", all(-1),
                                    "EB 90 01 0F 12 CE 05 FF FF FF FF FF FF FF FF FF FF FF FF E9"},
                      PositionsCase{"truncated_low_16_bits",
                                    {10.7, 70000, 0, 0, 0, 0},
                                    "EB 90 01 0F 12 CE 05 0A 00 70 11 00 00 00 00 00 00 00 00 80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InspireActuator, ReadRequestCarriesTheHandId) {
  Capture capture;
  InspireDexHand hand(capture.ip(), capture.port(), 0.02, capture.network());
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(hand.get_positions(2).has_value());
  // Without a reply the call prints something to the standard output. Only its presence is
  // checked, so the wording is free to change.
  EXPECT_FALSE(::testing::internal::GetCapturedStdout().empty());
  const auto got = capture.next();
  ASSERT_TRUE(got.has_value());
  // This text is compared directly and not parsed first, so it has to be written just as to_hex
  // prints it.
  EXPECT_EQ(to_hex(got->data), "EB 90 02 04 11 0A 06 0C 33");
}

TEST(InspireActuator, BadArgumentsRaiseBeforeAnythingIsSent) {
  Capture capture;
  InspireDexHand hand(capture.ip(), capture.port(), 0.02, capture.network());
  // The id must fit in one byte: 256 is just above that range, and -1 on the next line just below.
  EXPECT_THROW(hand.set_positions(all(0), 256), std::out_of_range);
  EXPECT_THROW(hand.get_positions(-1), std::out_of_range);
  // A frame carries six positions; another count would contradict its length byte.
  EXPECT_THROW(hand.set_positions(std::vector<double>{1, 2, 3, 4, 5}), std::invalid_argument);
  // Seven positions raise here, whereas InspireHand sends the first six and ignores the rest.
  EXPECT_THROW(hand.set_positions(std::vector<double>{1, 2, 3, 4, 5, 6, 7}), std::invalid_argument);
  EXPECT_THROW(hand.set_positions(std::vector<double>{1, 2, 3, 4, 5, kNaN}), std::invalid_argument);
  EXPECT_FALSE(capture.next(0.02).has_value());
}

TEST(InspireActuatorReplies, PositionsAreUnsignedAndCheckedByTheirChecksum) {
  // The heads are not examined; FF FF is the register's raw 65535 (the top bit is no sign).
  const auto reply = hex("90 EB 01 0F 11 0A 06 E8 03 FF FF F4 01 00 80 07 00 2C 01 C3");
  EXPECT_EQ(inspire::decode_six_words_checked(reply),
            (std::vector<int>{1000, 65535, 500, 32768, 7, 300}));
  auto junk_head = reply;
  // The first two bytes are not part of the sum either, so clearing them leaves the checksum
  // valid.
  junk_head[0] = junk_head[1] = 0;
  EXPECT_EQ(inspire::decode_six_words_checked(junk_head).front(), 1000);
  auto longer = reply;
  // Bytes after the twentieth are ignored. The checksum is taken from its fixed place, not from
  // the end of the reply.
  longer.push_back(0x55);
  EXPECT_EQ(inspire::decode_six_words_checked(longer), inspire::decode_six_words_checked(reply));
  auto damaged = reply;
  // Index 19 is the checksum byte itself, so C3 becomes C2 while the data stays intact.
  damaged[19] ^= 1;
  // Written as try and catch because the message is checked too, and EXPECT_THROW looks only at
  // the type.
  try {
    inspire::decode_six_words_checked(damaged);
    FAIL() << "a damaged reply was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Checksum mismatch");
  }
  // With the last byte gone there is no checksum to compare. This gives length_error, which is not
  // a runtime_error, so a handler for checksum failures does not catch it.
  EXPECT_THROW(inspire::decode_six_words_checked(vw::Bytes(reply.begin(), reply.end() - 1)),
               std::length_error);
}

// ---------------------------------------------------------------------------------------------
// Gripper.

class GripperFrames : public ::testing::Test {
 protected:
  // Both sides point at the same capture, so a test may use either side and read its frames from
  // one place. Rebooting has a socket of its own.
  GripperSettings settings() const {
    GripperSettings s;
    s.address_map = {};
    s.left_ip = fast_.ip();
    s.right_ip = fast_.ip();
    s.fast_port = fast_.port();
    s.reboot_port = reboot_.port();
    // Replaces the gripper's pauses with nothing, so the tests do not wait for them.
    s.sleep = [](double) {};
    return s;
  }
  // Empties the socket: it collects frames in order of arrival until one short wait brings none.
  // Each call therefore reports only what was sent since the previous one, which the tests below
  // rely on.
  std::vector<std::string> sent(Capture& c) {
    std::vector<std::string> out;
    while (auto d = c.next(0.02)) out.push_back(to_hex(d->data));
    return out;
  }
  Capture fast_;
  Capture reboot_;
};

TEST_F(GripperFrames, OpenEnablesOnceThenSelectsPositionModeBeforeEverySetPoint) {
  Gripper gripper("left", settings());
  gripper.open();
  // 01 enables, 04 selects position mode, and 0A carries the set point as a big-endian single
  // followed by eight zero bytes. 42480000 is 50.0.
  EXPECT_EQ(sent(fast_),
            (std::vector<std::string>{"01", "04", "0A 42 48 00 00 00 00 00 00 00 00 00 00"}));
  gripper.open();
  // The gripper remembers that it is enabled, so 01 is not repeated. The mode byte 04 is sent
  // again for each set point.
  EXPECT_EQ(sent(fast_),
            (std::vector<std::string>{"04", "0A 42 48 00 00 00 00 00 00 00 00 00 00"}));
  // 30 is 1.875 times 16, which gives 41F00000.
  gripper.set_angle(30);  // a whole number still travels as a single
  EXPECT_EQ(sent(fast_),
            (std::vector<std::string>{"04", "0A 41 F0 00 00 00 00 00 00 00 00 00 00"}));
  EXPECT_TRUE(gripper.enabled);
}

TEST_F(GripperFrames, CloseInitEnableAndDisable) {
  Gripper gripper("right", settings());
  // init sends the same three frames as close: enable, mode 06, and 0C with BF000000, which is
  // -0.5.
  gripper.init();
  EXPECT_EQ(sent(fast_), (std::vector<std::string>{"01", "06", "0C BF 00 00 00"}));
  // An explicit enable is sent each time, even when the gripper is already enabled. Only the
  // implicit one in front of a movement is skipped.
  gripper.enable();
  gripper.enable();
  gripper.disable();
  EXPECT_EQ(sent(fast_), (std::vector<std::string>{"01", "01", "02"}));
  // The 01 returns here because disable cleared the remembered state.
  gripper.close();
  EXPECT_EQ(sent(fast_), (std::vector<std::string>{"01", "06", "0C BF 00 00 00"}));
  // Called without an argument it sends -1.0 (BF800000). No 01 comes first, since close has just
  // enabled the gripper.
  gripper.set_torque();
  EXPECT_EQ(sent(fast_), (std::vector<std::string>{"06", "0C BF 80 00 00"}));
}

TEST_F(GripperFrames, RebootSendsTheJsonRequestToTheControlPortOnly) {
  Gripper gripper("left", settings());
  gripper.enable();
  // Discards the enable frame, so that the final check sees only what reboot itself sends.
  sent(fast_);
  gripper.reboot();
  const auto got = reboot_.next();
  ASSERT_TRUE(got.has_value());
  // The text is compared character by character, so the spaces after the colons and commas and the
  // order of the keys are part of the expected request.
  EXPECT_EQ(vw::to_text(got->data), R"({"method": "SET", "reqTarget": "/reboot", "property": ""})");
  // reboot leaves the enabled flag as it was. That flag decides whether the next movement sends 01
  // first.
  EXPECT_TRUE(gripper.enabled);
  EXPECT_TRUE(sent(fast_).empty());
}

TEST_F(GripperFrames, SideMustBeLeftOrRight) {
  // The side is matched exactly, including its case, so "Left" is refused.
  for (const char* side : {"up", "Left", ""}) {
    try {
      Gripper gripper(side, settings());
      FAIL() << "side " << side << " accepted";
    } catch (const std::invalid_argument& e) {
      // The message repeats the rejected side unchanged, so the caller can see what was passed.
      EXPECT_EQ(std::string(e.what()), std::string("Invalid side ") + side);
    }
  }
  // Built without the fixture's settings, these objects show the defaults: the side picks the
  // address, and the port is the value of KVRPort::PORT_FAST.
  EXPECT_EQ(Gripper("left").addr.ip, "192.168.137.17");
  EXPECT_EQ(Gripper("right").addr.ip, "192.168.137.37");
  EXPECT_EQ(Gripper("right").addr.port, 2335);
}

TEST_F(GripperFrames, SilentActuatorReadsTheStoredZeros) {
  Gripper gripper("left", settings());
  // angle and torque fall back on the last stored values, which start at zero. A 0.0 from them is
  // therefore no proof that the gripper answered.
  EXPECT_EQ(gripper.angle(), 0.0);
  EXPECT_EQ(gripper.torque(), 0.0);
  // Only read tells a missing answer apart from a real zero, by returning an empty result.
  EXPECT_FALSE(gripper.read().has_value());
}

}  // namespace
