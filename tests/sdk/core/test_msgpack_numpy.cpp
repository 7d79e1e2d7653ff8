/*
 * Pins the wire format of the msgpack_numpy codec with literal bytes, so that it stays compatible
 * with Python peers. Values are packed and compared as hex text, and hex text is unpacked and
 * compared as values; arrays travel as maps holding their type, shape and raw data. A second
 * encoder, pack_f8_array(), must give the same bytes as the general one. The last tests feed
 * malformed or too deeply nested input to the decoder, which must answer with DecodeError.
 */
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora_qvx::sdk {
namespace {

using ::testing::HasSubstr;

// Spaces are removed first and the digits are then taken in pairs, so "C4 02" gives the bytes C4
// and 02. An odd last digit is dropped, and an empty text gives an empty buffer, which the
// malformed-input test relies on.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    // The high half of the byte comes first: C4 shifted right by four is 12, printed as C, and its
    // low half is 4.
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Python's msgpack writes each value in its smallest form; these are its bytes.
TEST(MsgpackNumpy, ScalarsEncodeInTheSmallestFormAndDecodeBack) {
  struct Case {
    Value value;
    std::string hex;
  };
  // The integers lie around the points where the form changes: 127 fits in a single byte and 128
  // needs the CC prefix, while -32 is the last one-byte negative and -33 takes D0.
  const std::vector<Case> cases = {
      {Value(), "C0"},
      {true, "C3"},
      {false, "C2"},
      {0, "00"},
      {127, "7F"},
      {128, "CC 80"},
      {255, "CC FF"},
      {256, "CD 01 00"},
      {65536, "CE 00 01 00 00"},
      {std::int64_t{1} << 32, "CF 00 00 00 01 00 00 00 00"},
      {UINT64_MAX, "CF FF FF FF FF FF FF FF FF"},
      {-1, "FF"},
      {-32, "E0"},
      {-33, "D0 DF"},
      {-129, "D1 FF 7F"},
      {-32769, "D2 FF FF 7F FF"},
      {INT64_MIN, "D3 80 00 00 00 00 00 00 00"},
      {12.5, "CB 40 29 00 00 00 00 00 00"},
      {1.0, "CB 3F F0 00 00 00 00 00 00"},   // integral floats stay floats
      {-0.0, "CB 80 00 00 00 00 00 00 00"},  // and keep their sign
      {0.5f, "CB 3F E0 00 00 00 00 00 00"},  // floats always travel as float64
      {0.0, "CB 00 00 00 00 00 00 00 00"},   // integral ones too
      {-2.0, "CB C0 00 00 00 00 00 00 00"},
      {"OK", "A2 4F 4B"},
      {std::string(32, 'a'), "D9 20" + repeat(" 61", 32)},  // past the short-text form
      {Value::Bytes{0x01, 0x02}, "C4 02 01 02"},
      {Value::Array{1, "a"}, "92 01 A1 61"},
      {Value::Map{{"status", "OK"}}, "81 A6 73 74 61 74 75 73 A2 4F 4B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // Comparing bytes tells -0.0 from 0.0, which are equal as doubles.
    EXPECT_EQ(to_hex(msgpack_numpy::pack(c.value)), c.hex);
    EXPECT_EQ(msgpack_numpy::unpack(from_hex(c.hex)), c.value);
  }
}

TEST(MsgpackNumpy, ArrayTravelsAsTheBinaryKeyedMapOfMsgpackNumpy) {
  Eigen::MatrixXd m(3, 2);
  // Eigen fills the matrix row by row here but stores it by columns, so the encoder has to reorder
  // the values to send 1 to 6 in sequence.
  m << 1, 2, 3, 4, 5, 6;
  const auto bytes = msgpack_numpy::pack(NdArray::from_matrix(m));
  // 85, then bin keys nd/type/kind/shape/data; data are the row-major doubles.
  EXPECT_EQ(bytes.size(), 90u);
  EXPECT_EQ(to_hex({bytes.begin(), bytes.begin() + 40}),
            "85 C4 02 6E 64 C3 C4 04 74 79 70 65 A3 3C 66 38 C4 04 6B 69 6E 64 C4 00 "
            "C4 05 73 68 61 70 65 92 03 02 C4 04 64 61 74 61");
  // This is the header of the data field: C4 for a byte string with a one-byte length, and hex 30,
  // or 48, for six doubles. With the 40 bytes before it that makes 40 + 2 + 48 = 90.
  EXPECT_EQ(to_hex({bytes.begin() + 40, bytes.begin() + 42}), "C4 30");

  const Value back = msgpack_numpy::unpack(bytes);
  ASSERT_TRUE(back.is_ndarray());
  EXPECT_EQ(back.as_ndarray().dtype(), Dtype::float64());
  EXPECT_EQ(back.as_ndarray().shape(), (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(back.to_matrix(), m);
}

// The state publication encodes into one reused buffer per key; its bytes must be exactly those
// of the general encoder at every size where a length changes form (fixint, uint8 and uint16
// shape; bin8, bin16 and bin32 data).
TEST(MsgpackNumpy, VectorIntoAReusedBufferWritesTheBytesOfTheGeneralEncoder) {
  std::vector<std::uint8_t> buffer;
  // The sizes come in pairs around each limit. For the shape these are 127/128 and 255/256. The
  // data takes eight bytes per value, so 31 values are 248 bytes and fit bin8 while 32 are 256 and
  // need bin16; 8191 are 65528 bytes and 8192 are 65536, which needs bin32.
  for (const std::size_t n : {0u, 3u, 31u, 32u, 127u, 128u, 255u, 256u, 8191u, 8192u, 70000u}) {
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = 0.5 * static_cast<double>(i) - 7.25;
    msgpack_numpy::pack_f8_array(buffer, values);
    EXPECT_EQ(buffer, msgpack_numpy::pack(NdArray::from_doubles(values))) << n << " values";
    // Zero values must decode to an empty vector and not to an error.
    EXPECT_EQ(msgpack_numpy::unpack(buffer).to_vector().size(), static_cast<Eigen::Index>(n));
  }
  // A shorter vector replaces the contents and keeps the grown buffer.
  const auto capacity = buffer.capacity();
  const std::vector<double> two{1.0, -2.0};
  msgpack_numpy::pack_f8_array(buffer, two);
  EXPECT_EQ(buffer, msgpack_numpy::pack(NdArray::from_doubles(two)));
  EXPECT_EQ(buffer.capacity(), capacity);
}

TEST(MsgpackNumpy, DecodesWhatPythonPeersSend) {
  // Text keys instead of binary ones, big-endian int16, a 2x2 shape.
  const Value text_keys = msgpack_numpy::unpack(from_hex(
      "85 A2 6E 64 C3 A4 74 79 70 65 A3 3E 69 32 A4 6B 69 6E 64 A0 A5 73 68 61 70 65 92 02 02 "
      "A4 64 61 74 61 C4 08 00 01 00 02 00 03 FF FF"));
  // Read as big-endian, the bytes 00 01 are 1; in the other order they would be 256. FF FF is -1
  // in two's complement.
  Eigen::MatrixXd expected(2, 2);
  expected << 1, 2, 3, -1;
  EXPECT_EQ(text_keys.to_matrix(), expected);
  EXPECT_EQ(text_keys.as_ndarray().dtype(), (Dtype{Dtype::Kind::kInt, 2}));

  // numpy scalars (float32 1.5, int64 7, int8 -2) arrive as maps with "nd" false.
  EXPECT_EQ(
      msgpack_numpy::unpack(from_hex(
          "83 C4 02 6E 64 C2 C4 04 74 79 70 65 A3 3C 66 34 C4 04 64 61 74 61 C4 04 00 00 C0 3F")),
      Value(1.5));
  EXPECT_EQ(msgpack_numpy::unpack(from_hex("83 C4 02 6E 64 C2 C4 04 74 79 70 65 A3 3C 69 38 C4 04 "
                                           "64 61 74 61 C4 08 07 00 00 00 00 00 00 00")),
            Value(7));
  // A one-byte type has no byte order and carries "|" in its place; FE as a signed byte is -2.
  EXPECT_EQ(msgpack_numpy::unpack(from_hex(
                "83 C4 02 6E 64 C2 C4 04 74 79 70 65 A3 7C 69 31 C4 04 64 61 74 61 C4 01 FE")),
            Value(-2));

  // float32 on the wire decodes to a double; arrays nested in maps are found at any depth.
  EXPECT_EQ(msgpack_numpy::unpack(from_hex("CA 3F C0 00 00")), Value(1.5));
  const Value nested = msgpack_numpy::unpack(msgpack_numpy::pack(
      Value::Map{{"q", Value::Array{NdArray::from_int32s(std::vector<std::int32_t>{4, 5})}}}));
  EXPECT_EQ(nested.find("q")->as_array()[0].to_vector(), Eigen::Vector2d(4, 5));
}

TEST(MsgpackNumpy, RejectsMalformedInputWithAClearError) {
  struct Case {
    std::string name;
    std::string hex;
    std::string error;
  };
  // This opens a map of five entries and stops after the prefix of a three-character text, so each
  // case adds the three bytes of its type and then the remaining three entries. The case without
  // data puts another key in its place to keep the count at five; otherwise the input would just
  // be truncated.
  const std::string array_head = "85 C4 02 6E 64 C3 C4 04 74 79 70 65 A3 ";
  const std::string kind = "C4 04 6B 69 6E 64 C4 00 ";
  const std::string shape1 = "C4 05 73 68 61 70 65 91 01 ";
  // One double of eight bytes, which matches shape1. The overflow case needs exactly this size:
  // its two extents are 2^63 - 1, and their product wraps to 1 in 64 bits, so a length check
  // without an overflow check would find the 8 bytes it expects.
  const std::string data8 = "C4 04 64 61 74 61 C4 08 00 00 00 00 00 00 00 00";
  // The huge list announces 4294967295 elements and supplies none, and has to fail as truncated.
  // In the case of short data, a shape of 2 needs 2 * 8 = 16 bytes and only 8 follow. The negative
  // extent is FF, the one-byte form of -1.
  const std::vector<Case> cases = {
      {"empty", "", "truncated"},
      {"truncated text", "A5 61 62", "truncated"},
      {"huge announced list", "DD FF FF FF FF", "truncated"},
      {"trailing bytes", "C0 C0", "extra data"},
      {"reserved byte", "C1", "invalid MessagePack"},
      {"extension type", "D4 01 00", "extension type 1"},
      {"invalid UTF-8", "A2 C3 28", "UTF-8"},
      {"surrogate in text", "A3 ED A0 80", "UTF-8"},
      {"integer map key", "81 01 02", "map key must be text or bytes"},
      {"list map key", "81 90 02", "map key must be text or bytes"},
      {"duplicate key", "82 A1 61 01 A1 61 02", "duplicate map key 'a'"},
      {"nd not a bool", "81 C4 02 6E 64 01", "'nd' must be true or false"},
      {"array without data", array_head + "3C 66 38 " + kind + shape1 + "C4 04 6E 6F 6E 65 C0",
       "missing 'data'"},
      {"complex type", array_head + "3C 63 38 " + kind + shape1 + data8, "'<c8'"},
      {"object type", array_head + "7C 4F 38 " + kind + shape1 + data8, "'|O8'"},
      {"structured kind", array_head + "3C 66 38 C4 04 6B 69 6E 64 C4 01 56 " + shape1 + data8,
       "structured"},
      {"data too short", array_head + "3C 66 38 " + kind + "C4 05 73 68 61 70 65 91 02 " + data8,
       "holds 8 bytes where its type and shape need 16"},
      {"three dimensions",
       array_head + "3C 66 38 " + kind + "C4 05 73 68 61 70 65 93 01 01 01 " + data8,
       "3 dimensions"},
      {"no dimensions", array_head + "3C 66 38 " + kind + "C4 05 73 68 61 70 65 90 " + data8,
       "0 dimensions"},
      {"negative extent", array_head + "3C 66 38 " + kind + "C4 05 73 68 61 70 65 91 FF " + data8,
       "non-negative"},
      {"overflowing shape",
       array_head + "3C 66 38 " + kind +
           "C4 05 73 68 61 70 65 92 CF 7F FF FF FF FF FF FF FF CF 7F FF FF FF FF FF FF FF " + data8,
       "too large"},
      {"data as text", array_head + "3C 66 38 " + kind + shape1 + "C4 04 64 61 74 61 A0",
       "'data' must be bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      msgpack_numpy::unpack(from_hex(c.hex));
      ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

TEST(MsgpackNumpy, NestingIsBoundedAtPythonsDepth) {
  // Each 0x91 opens a list with one element, so the buffer holds kMaxDepth lists inside one
  // another with nil at the centre. That nil does not count as a level, so the limit itself is
  // still accepted.
  std::vector<std::uint8_t> ok(msgpack_numpy::kMaxDepth, 0x91);
  ok.push_back(0xC0);
  EXPECT_NO_THROW(msgpack_numpy::unpack(ok));

  // One more list is the smallest input beyond the limit.
  std::vector<std::uint8_t> deep(msgpack_numpy::kMaxDepth + 1, 0x91);
  deep.push_back(0xC0);
  EXPECT_THROW(msgpack_numpy::unpack(deep), DecodeError);
}

}  // namespace
}  // namespace velmora_qvx::sdk
