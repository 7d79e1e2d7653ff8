// Wire vocabulary of the device link: JSON request text, fast packets, device records.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora_qvx/sdk/velmora_works/common.hpp"
#include "velmora_qvx/sdk/velmora_works/discovery.hpp"
#include "velmora_qvx/sdk/velmora_works/errors.hpp"
#include "velmora_qvx/sdk/velmora_works/json_text.hpp"

namespace vw = velmora_qvx::sdk::velmora_works;
using vw::Bytes;
using vw::FastValue;
using vw::ZDFastIdentifier;
using vw::ZDFastProtocol;
using json = nlohmann::ordered_json;

namespace {

// Takes ints so that callers can write 0xFF or 0 without a cast. Each value is cut to its low
// eight bits, so 0x1FF would silently become 0xFF.
Bytes hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Copies byte for byte without any decoding, so a comparison with a string literal checks exactly
// the bytes that would be sent.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Message of the exception thrown by `f`, checked to be of type E.
template <class E>
std::string message_of(const std::function<void()>& f) {
  // The handler for E has to stand before the one for std::exception, which would otherwise also
  // catch every E derived from it. Something thrown that is neither passes through to the test
  // framework.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    // ADD_FAILURE records the failure without ending the test. The empty string returned next then
    // usually fails the caller's comparison as well.
    ADD_FAILURE() << "unexpected exception type: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no exception";
  return {};
}

// True when `f` throws E with a nested cause of type C.
template <class E, class C>
bool throws_with_cause(const std::function<void()>& f) {
  // False covers several outcomes: `f` did not throw, it threw something other than E, E had no
  // nested cause, or the cause was not a C. A test that expects false therefore does not prove
  // that `f` threw.
  try {
    f();
  } catch (const E& e) {
    const auto cause = vw::nested_cause(e);
    if (!cause) return false;
    try {
      // Rethrowing is how the type behind an exception_ptr is found. The handler below matches C
      // and classes derived from it, so std::exception as C accepts every standard cause.
      std::rethrow_exception(cause);
    } catch (const C&) {
      return true;
    } catch (...) {
      return false;
    }
  } catch (...) {
  }
  return false;
}

}  // namespace

// The same number means opposite roles on the two kinds: 2334 is CTRL on an actuator but COMM on
// an encoder, and 2333 the reverse. A port can only be chosen once the device kind is known.
TEST(DevicePorts, KindsSwapCommAndCtrlAndShareFast) {
  EXPECT_EQ(vw::VelmoraActuatorUDPPort::CTRL, vw::VelmoraEncoderUDPPort::COMM);
  EXPECT_EQ(vw::VelmoraActuatorUDPPort::COMM, vw::VelmoraEncoderUDPPort::CTRL);
  EXPECT_EQ(vw::VelmoraActuatorUDPPort::FAST, vw::VelmoraEncoderUDPPort::FAST);
  EXPECT_EQ(vw::VelmoraActuatorUDPPort::CTRL, 2334);
  EXPECT_EQ(vw::VelmoraEncoderUDPPort::CTRL, 2333);
  EXPECT_EQ(vw::VelmoraActuatorUDPPort::FAST, 2335);
}

TEST(JsonRequest, EncodesTheDeviceTextExactly) {
  struct Case {
    vw::ZDProtocol request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{vw::RequestMethodType::GET, "/"}, R"({"method": "GET", "reqTarget": "/", "property": ""})"},
      {{vw::RequestMethodType::SET, "/reboot"},
       R"({"method": "SET", "reqTarget": "/reboot", "property": ""})"},
      // The record's prop never reaches the wire.
      {{vw::RequestMethodType::GET, "/", "speed"},
       R"({"method": "GET", "reqTarget": "/", "property": ""})"},
      // No data at all: the three fixed entries.
      {{vw::RequestMethodType::GET, "/measured", "", std::nullopt},
       R"({"method": "GET", "reqTarget": "/measured", "property": ""})"},
      // A new data key is appended; a fixed key is replaced where it stands.
      {{vw::RequestMethodType::SET, "/", "", json{{"speed", 1.5}}},
       R"({"method": "SET", "reqTarget": "/", "property": "", "speed": 1.5})"},
      {{vw::RequestMethodType::GET, "/", "", json{{"method", "SET"}}},
       R"({"method": "SET", "reqTarget": "/", "property": ""})"},
      // Nested values, floats as the devices expect them, every non-printable escaped.
      {{vw::RequestMethodType::GET, "/\xC3\xA9", "",
        json{{"a", json::array({1, json{{"b", nullptr}}})},
             {"c", 1e-05},
             {"d", true},
             {"e", "tab\tq\"\\\x7f\xF0\x9F\x98\x80"}}},
       R"({"method": "GET", "reqTarget": "/\u00e9", "property": "", "a": [1, {"b": null}], )"
       R"("c": 1e-05, "d": true, "e": "tab\tq\"\\\u007f\ud83d\ude00"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.request.encode()), c.expected);
  }
  // Pins the length of the literals themselves. Together with the loop above, it fixes the encoded
  // length too: the second text is six bytes longer because "/reboot" has six more characters than
  // "/".
  EXPECT_EQ(cases[0].expected.size(), 51u);
  EXPECT_EQ(cases[1].expected.size(), 57u);
}

TEST(JsonRequest, ValuesWithoutJsonTextAreRefused) {
  // The data's keys are merged into the request object, so an array has nothing to merge, even
  // though it is valid JSON on its own.
  const vw::ZDProtocol not_object{vw::RequestMethodType::SET, "/", "", json::array({1})};
  EXPECT_THROW(not_object.encode(), vw::TypeError);
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is missing. The bad text sits in the
  // target here, so the check has to cover more than the data.
  const vw::ZDProtocol bad_utf8{vw::RequestMethodType::SET, "/\xC3", "", json::object()};
  EXPECT_THROW(bad_utf8.encode(), vw::TypeError);
  // A binary value can live inside a json object, but JSON has no text form for it.
  const vw::ZDProtocol binary{vw::RequestMethodType::SET, "/", "",
                              json{{"blob", json::binary({1, 2})}}};
  EXPECT_THROW(binary.encode(), vw::TypeError);
}

TEST(JsonRequest, NonFiniteFloatsAreRefused) {
  // No device reads NaN or Infinity: such a request must fail before anything is sent.
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // nlohmann's own dump writes null for NaN and infinity, so without an explicit check the
    // device would get a null gain instead of the caller getting an error.
    const vw::ZDProtocol request{vw::RequestMethodType::SET, "/", "", json{{"kp", bad}}};
    EXPECT_THROW(request.encode(), std::invalid_argument) << bad;
  }
}

TEST(FastPacket, EncodesBigEndianFields) {
  struct Case {
    ZDFastProtocol packet;
    Bytes expected;
  };
  // A packet is the identifier byte followed by four bytes per value, most significant first. The
  // C++ type of the value picks the format: 1 is written as the integer 00 00 00 01, 2.5 as the
  // single 40 20 00 00, and a bool as integer 1 or 0. The length follows the payload, not the
  // identifier, which is why SET_POSITION appears with one, two and three values. Infinity is
  // encoded here, unlike in JSON requests.
  const std::vector<Case> cases = {
      {{ZDFastIdentifier::ENABLE}, hex({0x01})},
      {{ZDFastIdentifier::DISABLE}, hex({0x02})},
      {{ZDFastIdentifier::GET_PVC}, hex({0x1A})},
      {{ZDFastIdentifier::SET_POSITION, {90.0, 0.0, 0.0}},
       hex({0x0A, 0x42, 0xB4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {{ZDFastIdentifier::SET_VELOCITY, {2.0, 0.0}}, hex({0x0B, 0x40, 0, 0, 0, 0, 0, 0, 0})},
      {{ZDFastIdentifier::SET_TORQUE, {-0.5}}, hex({0x0C, 0xBF, 0, 0, 0})},
      {{ZDFastIdentifier::SET_POSITION, {true, false}}, hex({0x0A, 0, 0, 0, 1, 0, 0, 0, 0})},
      {{ZDFastIdentifier::SET_POSITION, {-1}}, hex({0x0A, 0xFF, 0xFF, 0xFF, 0xFF})},
      {{ZDFastIdentifier::SET_POSITION, {1, 2.5}}, hex({0x0A, 0, 0, 0, 1, 0x40, 0x20, 0, 0})},
      {{ZDFastIdentifier::SET_POSITION, {std::numeric_limits<std::int32_t>::min()}},
       hex({0x0A, 0x80, 0, 0, 0})},
      {{ZDFastIdentifier::SET_POSITION, {std::numeric_limits<double>::infinity()}},
       hex({0x0A, 0x7F, 0x80, 0, 0})},
      // Just below the overflow threshold rounds to the largest single.
      {{ZDFastIdentifier::SET_POSITION, {3.4028235677973362e38}},
       hex({0x0A, 0x7F, 0x7F, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.packet.encode(), c.expected) << c.packet.ident.name();
  }
}

TEST(FastPacket, ValuesOutsideTheFieldRangeProduceNothing) {
  // The integers start one step outside the signed 32-bit range, at 2147483648 and -2147483649.
  // 3.4028235677973366e38 lies halfway between the largest single and 2^128, the first value that
  // rounds to infinity. A finite number that would turn into infinity is refused, although
  // infinity itself can be encoded.
  const std::vector<FastValue> too_large = {
      std::int64_t{1} << 31,
      -(std::int64_t{1} << 31) - 1,
      std::numeric_limits<std::uint64_t>::max(),
      3.4028235677973366e38,
      -1e39,
  };
  for (const auto& v : too_large) {
    // The bad value comes second, after one that fits, so the range check must reach every field
    // and not just the first.
    const ZDFastProtocol packet{ZDFastIdentifier::SET_POSITION, {0.0, v}};
    EXPECT_THROW(packet.encode(), std::range_error) << v.as_double();
  }
}

TEST(FastPacket, DecodesTheTwoReplies) {
  const Bytes pvc = ZDFastProtocol{ZDFastIdentifier::GET_PVC, {1.0, 2.0, 3.0}}.encode();
  // The timestamp comes from the caller's argument and not from the packet, so it stays unset when
  // the argument is left out.
  const auto decoded = ZDFastProtocol::from_bytes(pvc, 12.5);
  EXPECT_EQ(decoded, (ZDFastProtocol{ZDFastIdentifier::GET_PVC, {1.0, 2.0, 3.0}, 12.5}));
  EXPECT_FALSE(ZDFastProtocol::from_bytes(pvc).timestamp.has_value());

  // Singles are carried over exactly, without a second rounding.
  const auto tenth =
      ZDFastProtocol::from_bytes(hex({0x1A, 0x3D, 0xCC, 0xCC, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0}));
  // 3D CC CC CD is the single nearest to 0.1. Widened to double it is about 0.100000001490, so
  // comparing with the double 0.1 would fail.
  EXPECT_EQ(tenth.payload[0].as_double(), static_cast<double>(0.1f));

  // The error reply carries a signed integer, not a single: FF FF FF FF reads as -1, where the
  // same bits taken as a float would be NaN.
  const auto error = ZDFastProtocol::from_bytes(hex({0x1B, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(error.ident, ZDFastIdentifier::GET_ERROR);
  // ASSERT stops the test here, because the next lines index payload[0].
  ASSERT_EQ(error.payload.size(), 1u);
  EXPECT_TRUE(error.payload[0].is_integer());
  EXPECT_EQ(error.payload[0].as_integer(), -1);

  Bytes longer = pvc;
  // Bytes past the 13 that a GET_PVC reply needs are ignored, so a longer datagram still decodes
  // to the same three values.
  longer.resize(20, 0xEE);
  EXPECT_EQ(ZDFastProtocol::from_bytes(longer).payload, decoded.payload);
}

TEST(FastPacket, MalformedRepliesGetClearErrors) {
  // With no bytes there is no identifier to judge, hence an error type different from that of a
  // packet that is merely short.
  EXPECT_THROW(ZDFastProtocol::from_bytes(Bytes{}), std::out_of_range);
  // Twelve bytes, one fewer than the identifier and three four-byte values need. The 0x1B reply
  // below has four bytes of the five it needs.
  EXPECT_THROW(ZDFastProtocol::from_bytes(hex({0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
               std::length_error);
  EXPECT_THROW(ZDFastProtocol::from_bytes(hex({0x1B, 0, 0, 0})), std::length_error);

  // A byte that is no identifier, and an identifier that is not a reply: same text, but only
  // the first carries the failed conversion as its cause.
  EXPECT_EQ(message_of<std::invalid_argument>([] { ZDFastProtocol::from_bytes(hex({0x08})); }),
            "Invalid identifier 8 for payload");
  EXPECT_EQ(message_of<std::invalid_argument>([] {
              ZDFastProtocol::from_bytes(hex({0x01, 0}));
            }),
            "Invalid identifier 1 for payload");
  EXPECT_TRUE((throws_with_cause<std::invalid_argument, std::invalid_argument>(
      [] { ZDFastProtocol::from_bytes(hex({0xFF})); })));
  // 0x0A is SET_POSITION, a listed identifier, so its conversion succeeds and there is no earlier
  // exception to nest. Using std::exception as C rules out any standard cause.
  EXPECT_FALSE((throws_with_cause<std::invalid_argument, std::exception>(
      [] { ZDFastProtocol::from_bytes(hex({0x0A})); })));
}

// The set packets every sender writes and the simulated devices read: value, then zeros.
TEST(SetPointPacket, ValueThenTheKindsZerosIntoAFixedBuffer) {
  struct Case {
    ZDFastIdentifier set;
    float value;
    Bytes expected;
  };
  // The number of zero fields depends on the identifier: two after a position, one after a
  // velocity, none after torque, current or PD. The packets are therefore 13, 9 or 5 bytes long.
  const Case cases[] = {
      {ZDFastIdentifier::SET_POSITION, 90.0f,
       hex({0x0A, 0x42, 0xB4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {ZDFastIdentifier::SET_VELOCITY, 2.0f, hex({0x0B, 0x40, 0, 0, 0, 0, 0, 0, 0})},
      {ZDFastIdentifier::SET_TORQUE, -0.5f, hex({0x0C, 0xBF, 0, 0, 0})},
      {ZDFastIdentifier::SET_CURRENT, 1.0f, hex({0x0D, 0x3F, 0x80, 0, 0})},
      {ZDFastIdentifier::SET_PD, 2.0f, hex({0x0E, 0x40, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    vw::FastPacketBuffer buffer;
    // The non-zero fill shows that the encoder writes the trailing zeros itself. If it relied on a
    // cleared buffer, 0xEE bytes would turn up within the returned length.
    buffer.fill(0xEE);
    const std::size_t length = vw::encode_set_point(c.set, c.value, buffer);
    // Only the first `length` bytes belong to the packet; what lies beyond them in the buffer is
    // not checked.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), c.expected) << c.set.name();
    EXPECT_EQ(vw::decode_set_point(c.expected), c.value) << c.set.name();
  }
  vw::FastPacketBuffer buffer;
  EXPECT_THROW(vw::encode_set_point(ZDFastIdentifier::GET_PVC, 1.0f, buffer),
               std::invalid_argument);
  // Two of the value's four bytes are missing. Decoding reports this with an empty optional, while
  // encoding an unsuitable identifier throws.
  EXPECT_FALSE(vw::decode_set_point(hex({0x0A, 0x42, 0xB4})).has_value());
}

TEST(SetPointPacket, PvcRepliesDecodeWithoutAllocating) {
  // 1.0, -2.0 and 0.5 are exact in single precision, so the values can be compared without a
  // tolerance.
  const Bytes pvc = ZDFastProtocol{ZDFastIdentifier::GET_PVC, {1.0, -2.0, 0.5}}.encode();
  const auto values = vw::decode_pvc(pvc);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->position, 1.0f);
  EXPECT_EQ(values->velocity, -2.0f);
  EXPECT_EQ(values->torque, 0.5f);
  // A reply one byte short and a full-length reply with another identifier both give an empty
  // optional, where from_bytes would throw for the short one.
  EXPECT_FALSE(vw::decode_pvc(Bytes(pvc.begin(), pvc.end() - 1)).has_value());
  EXPECT_FALSE(vw::decode_pvc(hex({0x1B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})).has_value());
}

// A device that answered discovery twice is listed once, where it first answered, with its
// latest record.
TEST(Discovery, OneRecordPerAddressTheLatestInPlace) {
  using vw::VelmoraServer;
  // Address .12 answers first and keeps index 0 although its later record changes the kind to
  // abs_encoder; .11 keeps index 1 and goes from ERROR to CONNECTED. The table is in order of
  // first answer, not sorted by address.
  const auto table = vw::unique_by_ip({
      VelmoraServer::new_("192.168.137.12", "actuator", "CONNECTED"),
      VelmoraServer::new_("192.168.137.11", "actuator", "ERROR"),
      VelmoraServer::new_("192.168.137.12", "abs_encoder", "ERROR"),
      VelmoraServer::new_("192.168.137.11", "actuator", "CONNECTED"),
  });
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].ip, "192.168.137.12");
  EXPECT_EQ(table[0].type, vw::VelmoraServerType::ABS_ENCODER);
  EXPECT_EQ(table[1].ip, "192.168.137.11");
  EXPECT_EQ(table[1].status, vw::VelmoraServerStatus::CONNECTED);
}

TEST(FastIdentifier, OnlyTheListedNumbersAreMembers) {
  int members = 0;
  for (int v = 0; v < 256; ++v) {
    try {
      EXPECT_EQ(ZDFastIdentifier::from_value(v).value(), v);
      ++members;
    } catch (const std::invalid_argument&) {
      EXPECT_TRUE(v == 0 || v == 8 || (v >= 15 && v <= 25) || v > 27) << v;
    }
  }
  // The members are 1 to 7, 9 to 14, 26 and 27: 7 + 6 + 2 = 15. This count is what catches a
  // number that is wrongly accepted, since the handler above only sees numbers that are refused.
  // Adding an identifier means changing both.
  EXPECT_EQ(members, 15);
}

TEST(NameCase, PascalAndSnakeHelpers) {
  // Each capital starts a new word, even within a run, so "IOPort" becomes "i_o_port" and not
  // "io_port". No leading underscore is left in the result.
  const std::vector<std::pair<std::string, std::string>> snake = {
      {"AbsEncoder", "abs_encoder"},  {"IOPort", "i_o_port"},  {"_Private", "private"},
      {"abs_encoder", "abs_encoder"}, {"CtrlBox", "ctrl_box"}, {"", ""}};
  for (const auto& [in, out] : snake) EXPECT_EQ(vw::pascal_to_snake(in), out) << in;

  const std::vector<std::pair<std::string, bool>> pascal = {
      {"Ab", true},    {"AbsEncoder", true}, {"AB", false},      {"a", false},
      {"Ab_c", false}, {"A1", false},        {"actuator", false}};
  for (const auto& [in, out] : pascal) EXPECT_EQ(vw::is_pascal_case(in), out) << in;
  // A lower-case first letter settles the answer, so "a" is simply false. "A" passes that test but
  // has no second character to look at, and it throws just as the empty string does.
  EXPECT_THROW(vw::is_pascal_case("A"), std::out_of_range);
  EXPECT_THROW(vw::is_pascal_case(""), std::out_of_range);

  // A single lower-case word such as "actuator" does not count as snake case, because an
  // underscore between words is required. Code that looks names up has to accept such words by
  // another route.
  const std::vector<std::pair<std::string, bool>> snake_case = {
      {"abs_encoder", true}, {"actuator", false}, {"_1", false}, {"Abs_encoder", false}};
  for (const auto& [in, out] : snake_case) EXPECT_EQ(vw::is_snake_case(in), out) << in;
}

TEST(ServerKind, LenientLookupAndItsFailures) {
  const std::vector<std::pair<std::string, vw::VelmoraServerType>> accepted = {
      {"abs_encoder", vw::VelmoraServerType::ABS_ENCODER},
      {"AbsEncoder", vw::VelmoraServerType::ABS_ENCODER},
      {"ABS_ENCODER", vw::VelmoraServerType::ABS_ENCODER},
      {"Abs_Encoder", vw::VelmoraServerType::ABS_ENCODER},
      {"abs_Encoder", vw::VelmoraServerType::ABS_ENCODER},
      {"CtrlBox", vw::VelmoraServerType::CTRL_BOX},
      {"ctrl_box", vw::VelmoraServerType::CTRL_BOX},
      {"Actuator", vw::VelmoraServerType::ACTUATOR},
      {"actuator", vw::VelmoraServerType::ACTUATOR},
  };
  for (const auto& [name, kind] : accepted) {
    EXPECT_EQ(vw::VelmoraServerType::from_str(name), kind) << name;
  }
  // The message shows which path a name took: "AbsENCODER" was treated as Pascal case and is
  // quoted after conversion, while "absEncoder" fits no accepted form and is quoted as given.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"absEncoder", "Invalid server type absEncoder"},
      {"AbsENCODER", "Invalid server type abs_e_n_c_o_d_e_r"},
      {"FooBar", "Invalid server type foo_bar"},
  };
  for (const auto& [name, message] : refused) {
    EXPECT_EQ(message_of<vw::KeyError>([&] { vw::VelmoraServerType::from_str(name); }), message);
  }
  // An empty name fails with out_of_range and not KeyError, so a caller that handles only KeyError
  // does not catch it.
  EXPECT_THROW(vw::VelmoraServerType::from_str(""), std::out_of_range);
  EXPECT_EQ(vw::VelmoraServerType(vw::VelmoraServerType::ABS_ENCODER), "abs_encoder");

  EXPECT_EQ(vw::VelmoraServerStatus::from_str("Connected"), vw::VelmoraServerStatus::CONNECTED);
  // "OK" is what a device says in its discovery reply, not a status name. parse_discovery_reply
  // translates it before a record is built.
  EXPECT_EQ(message_of<vw::KeyError>([] { vw::VelmoraServerStatus::from_str("OK"); }),
            "Invalid status OK");
}

TEST(ServerRecord, FactoriesReportWhatFailed) {
  const auto record = vw::VelmoraServer::new_("192.168.137.5", "actuator", "CONNECTED");
  EXPECT_EQ(record.type, vw::VelmoraServerType::ACTUATOR);
  EXPECT_EQ(record.status, vw::VelmoraServerStatus::CONNECTED);
  EXPECT_FALSE(record.activated);
  EXPECT_FALSE(record.enabled);
  EXPECT_EQ(record.name, "");

  // The message names both values even when only one is wrong; the nested KeyError checked below
  // carries the actual failure.
  EXPECT_EQ(message_of<std::invalid_argument>(
                [] { vw::VelmoraServer::new_("192.168.137.5", "actuator", "OK"); }),
            "Invalid server type actuator or status OK");
  EXPECT_TRUE((throws_with_cause<std::invalid_argument, vw::KeyError>(
      [] { vw::VelmoraServer::new_("192.168.137.5", "robot_arm", "CONNECTED"); })));
  // A one-letter kind raises out_of_range during the name lookup, and that error passes through
  // new_ without being turned into invalid_argument.
  EXPECT_THROW(vw::VelmoraServer::new_("192.168.137.5", "A", "CONNECTED"), std::out_of_range);

  const json no_status = {{"ip", "192.168.137.5"}, {"type", "actuator"}};
  EXPECT_EQ(message_of<vw::KeyError>([&] { vw::VelmoraServer::from_dict(no_status); }),
            "Missing required key in data: " + no_status.dump());
  // The surplus "port" key is ignored, and kind and status get the same lenient lookup as
  // from_str, so "AbsEncoder" and "error" are accepted.
  const json extra = {
      {"ip", "192.168.137.5"}, {"type", "AbsEncoder"}, {"status", "error"}, {"port", 1}};
  const auto from_dict = vw::VelmoraServer::from_dict(extra);
  EXPECT_EQ(from_dict.type, vw::VelmoraServerType::ABS_ENCODER);
  EXPECT_EQ(from_dict.status, vw::VelmoraServerStatus::ERROR);
}

TEST(ServerRecord, OrderAndEqualityFollowTheDeviceId) {
  using K = vw::VelmoraServerType;
  using S = vw::VelmoraServerStatus;
  const vw::VelmoraServer a7("192.168.137.7", K::ACTUATOR, S::CONNECTED);
  const vw::VelmoraServer a12("192.168.137.12", K::ACTUATOR, S::CONNECTED);
  EXPECT_TRUE(a7 < a12);
  // The leading zero does not make the number octal: "012" is 12, not 10.
  EXPECT_EQ(vw::VelmoraServer("192.168.137.012", K::ACTUATOR, S::CONNECTED).id(), 12);

  EXPECT_EQ(a7, vw::VelmoraServer("192.168.137.7", K::ACTUATOR, S::ERROR));
  EXPECT_EQ(vw::VelmoraServer("10.0.0.7", K::ACTUATOR, S::ERROR), a7);
  EXPECT_NE(a7, vw::VelmoraServer("192.168.137.7", K::ABS_ENCODER, S::CONNECTED));

  // The constructor accepts an address without a numeric last part; the error appears only when
  // the id is needed, be it directly or through a comparison.
  const vw::VelmoraServer odd("192.168.137.x", K::ACTUATOR, S::CONNECTED);
  EXPECT_THROW(odd.id(), std::invalid_argument);
  EXPECT_THROW((void)(odd < a7), std::invalid_argument);

  // Sorting is numeric on the last part: 3, 11, 20, where text order would give 11, 20, 3. The
  // single-entry list below still throws, so an address is checked even when there is nothing to
  // compare it with.
  EXPECT_EQ(vw::sort_ips({"192.168.137.20", "192.168.137.3", "192.168.137.11"}),
            (std::vector<std::string>{"192.168.137.3", "192.168.137.11", "192.168.137.20"}));
  EXPECT_THROW(vw::sort_ips({"192.168.137.a"}), std::invalid_argument);
}

TEST(DiscoveryReply, ReadsKindAndStateFromTheReply) {
  struct Case {
    std::string reply;
    vw::VelmoraServerType kind;
    vw::VelmoraServerStatus status;
  };
  using K = vw::VelmoraServerType;
  using S = vw::VelmoraServerStatus;
  // Only the exact text "OK" gives CONNECTED; "ok" and a missing status both give ERROR. The first
  // reply also claims an address of its own, which must lose to the one passed by the caller.
  const std::vector<Case> cases = {
      {R"({"type": "actuator", "status": "OK", "ip": "10.1.1.1"})", K::ACTUATOR, S::CONNECTED},
      {R"({"type": "AbsEncoder", "status": "ok"})", K::ABS_ENCODER, S::ERROR},
      {R"({"type": "ctrl_box"})", K::CTRL_BOX, S::ERROR},
  };
  for (const auto& c : cases) {
    const auto record = vw::parse_discovery_reply(vw::to_bytes(c.reply), "192.168.137.5");
    EXPECT_EQ(record.ip, "192.168.137.5");
    EXPECT_EQ(record.type, c.kind) << c.reply;
    EXPECT_EQ(record.status, c.status) << c.reply;
  }
}

TEST(DiscoveryReply, UnreadableRepliesAreRefused) {
  const std::vector<std::string> bad = {
      "",
      "{",
      "[1, 2]",
      R"({"status": "OK"})",
      R"({"type": 5})",
      R"({"type": "robot_arm", "status": "OK"})",
      R"({"type": ""})",
      "\xFF\xFE",
      R"({"type": "A"})",
  };
  for (const auto& reply : bad) {
    // The replies fail at different stages, from JSON parsing to the kind lookup, and with
    // different exception types, so only the fact of a throw is checked.
    EXPECT_ANY_THROW(vw::parse_discovery_reply(vw::to_bytes(reply), "192.168.137.5")) << reply;
  }
  // The message ends in CONNECTED although the reply said "OK", because the status is translated
  // before the kind is looked up.
  EXPECT_EQ(message_of<std::invalid_argument>([] {
              vw::parse_discovery_reply(vw::to_bytes(R"({"type": "robot_arm", "status": "OK"})"),
                                        "192.168.137.5");
            }),
            "Invalid server type robot_arm or status CONNECTED");
}

TEST(Endpoint, TextFormsAndParsing) {
  // The two text forms are not inverses: to_string writes a quoted tuple, while parse reads
  // "ip:port".
  EXPECT_EQ((vw::IpPortAddrType{"192.168.137.99", 2335}).to_string(), "('192.168.137.99', 2335)");
  EXPECT_EQ(vw::IpPortAddrType::parse("192.168.137.10:2335"),
            (vw::IpPortAddrType{"192.168.137.10", 2335}));
  // Covers a missing port, an extra colon, a port that is not a number, an empty one, and ports
  // above 65535 or below zero. All give the same exception type, so callers need a single handler.
  for (const char* bad : {"192.168.137.10", "a:1:2", "192.168.137.10:x",
                          "192.168.137.10:", "192.168.137.10:70000", "192.168.137.10:-1"}) {
    EXPECT_THROW(vw::IpPortAddrType::parse(bad), std::invalid_argument) << bad;
  }
}
