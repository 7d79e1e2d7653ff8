/*
 * Compares Python-style text of floats, strings, bytes and JSON with literal expected output. The
 * cases are tables of input and text, many of them at points where a rule switches, such as from
 * fixed to exponent notation or from one quote character to the other. JSON values are
 * ordered_json, so keys come out in the order they were written.
 */
#include "velmora_qvx/base/python_text.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora_qvx::base {
namespace {

using json = nlohmann::ordered_json;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Exponent notation starts at 1e16 and below 0.0001: 1e15 is still written out with ".0", while
// 1e-05 gets a two-digit exponent. Digits are the fewest that read back as the same double, so
// 12345678901234567.0 becomes 1.2345678901234568e+16.
TEST(FloatRepr, WritesWhatPythonReprWrites) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {2.5e16, "2.5e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {-1.5e-07, "-1.5e-07"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(float_repr(value), expected) << expected;
}

// Single quotes are used unless the text holds a single quote and no double quote; with both, the
// inner single quote is escaped.
TEST(Repr, QuotesAndEscapesLikePython) {
  struct Case {
    std::string text;
    std::string str, bytes;
  };
  const std::vector<Case> cases = {
      {"abc", "'abc'", "b'abc'"},
      {"it's", "\"it's\"", "b\"it's\""},
      {"'\"", "'\\'\"'", "b'\\'\"'"},
      {"a\tb\nc\rd\\", "'a\\tb\\nc\\rd\\\\'", "b'a\\tb\\nc\\rd\\\\'"},
      {std::string("\x00\x1b\x7f", 3), "'\\x00\\x1b\\x7f'", "b'\\x00\\x1b\\x7f'"},
      {"\xC3\xA9", "'\xC3\xA9'", "b'\\xc3\\xa9'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(str_repr(c.text), c.str) << c.str;
    const std::vector<std::uint8_t> data(c.text.begin(), c.text.end());
    EXPECT_EQ(bytes_repr(data), c.bytes) << c.bytes;
  }
}

TEST(JsonDumps, OneLineAndIndentedAsPythonWritesThem) {
  const json value = {{"a", json::array({1, 2.0, nullptr, true})},
                      {"b", json::object()},
                      {"c", json::array()},
                      {"d", "tab\tq\"\\\x7f\xC3\xA9\xF0\x9F\x98\x80"},
                      {"e", 1e-05}};
  // Output is pure ASCII: a character above U+FFFF becomes a surrogate pair, so the bytes F0 9F 98
  // 80 give two escapes.
  EXPECT_EQ(json_dumps(value), R"({"a": [1, 2.0, null, true], "b": {}, "c": [], )"
                               R"("d": "tab\tq\"\\\u007f\u00e9\ud83d\ude00", "e": 1e-05})");
  EXPECT_EQ(json_dumps(json{{"x", json::array({1.5, json{{"y", 0}}})}, {"z", -3}}, 2),
            "{\n"
            "  \"x\": [\n"
            "    1.5,\n"
            "    {\n"
            "      \"y\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"z\": -3\n"
            "}");
}

TEST(JsonDumps, RefusesWhatJsonCannotCarry) {
  for (const double bad : {std::nan(""), kInf, -kInf}) {
    // The bad number sits second in an array, so the check has to reach nested values.
    EXPECT_THROW(json_dumps(json::array({1.0, bad})), std::invalid_argument) << bad;
  }
  EXPECT_THROW(json_dumps(json("\xC3")), std::domain_error);          // cut UTF-8 sequence
  EXPECT_THROW(json_dumps(json("\xED\xA0\x80")), std::domain_error);  // a lone surrogate
  EXPECT_THROW(json_dumps(json{{"blob", json::binary({1, 2})}}), std::domain_error);
}

}  // namespace
}  // namespace velmora_qvx::base
