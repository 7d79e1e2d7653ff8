#include "velmora_qvx/base/log_text.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora_qvx::base {
namespace {

TEST(LogText, EscapesEverythingThatCouldForgeALineOrDriveTheTerminal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"qv/motor/enable/5", "qv/motor/enable/5"},
      {"5\n[2026-01-01 00:00:00.000] [velmora] [INFO] forged",
       "5\\n[2026-01-01 00:00:00.000] [velmora] [INFO] forged"},
      {"\r\t\\", "\\r\\t\\\\"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f\xC3\xA9", "\\x7f\\xc3\\xa9"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(log_text(input), expected) << expected;
}

TEST(LogText, LongInputIsCutAndItsSizeSaid) {
  const std::string big(1 << 20, 'x');
  const std::string text = log_text(big);
  EXPECT_EQ(text, std::string(kLogTextLimit, 'x') + "... (1048576 bytes)");
  EXPECT_EQ(log_text("abcdef", 3), "abc... (6 bytes)");
  EXPECT_EQ(log_text("abc", 3), "abc");

  // Escapes at most quadruple what is kept: the line stays bounded whatever the input.
  const std::string controls(1 << 20, '\x01');
  EXPECT_LE(log_text(controls).size(), 4 * kLogTextLimit + 32);

  const std::vector<std::uint8_t> payload(1 << 20, 0xff);
  const std::string bytes = log_bytes(payload);
  EXPECT_EQ(bytes.substr(0, 6), "b'\\xff");
  EXPECT_LE(bytes.size(), 4 * kLogTextLimit + 32);
  EXPECT_TRUE(bytes.ends_with("\\xff'... (1048576 bytes)")) << bytes.substr(bytes.size() - 40);
  const std::vector<std::uint8_t> small{'o', 'k'};
  EXPECT_EQ(log_bytes(small), "b'ok'");
}

TEST(LogRateLimit, OneLinePerIntervalWithTheCountHeldBack) {
  using namespace std::chrono_literals;
  LogRateLimit limit(1s);
  const LogRateLimit::Clock::time_point t0{100s};
  std::size_t held = 99;
  EXPECT_TRUE(limit.allow(t0, held));
  EXPECT_EQ(held, 0u);
  EXPECT_FALSE(limit.allow(t0 + 10ms, held));
  EXPECT_FALSE(limit.allow(t0 + 999ms, held));
  EXPECT_TRUE(limit.allow(t0 + 1s, held));
  EXPECT_EQ(held, 2u);
  EXPECT_TRUE(limit.allow(t0 + 5s, held));
  EXPECT_EQ(held, 0u);
}

// A failing input is said when its spell starts and once more, with the count, when a success
// comes a quiet interval after the last failure; failures that come and go faster stay one spell.
TEST(LogRateLimit, ASpellIsSaidWhenItStartsAndWhenAQuietIntervalEndsIt) {
  using namespace std::chrono_literals;
  struct Event {
    std::chrono::milliseconds at;
    bool failure;
    std::size_t expected;  // failure: 1 when it starts a spell; success: the count it reports
  };
  const std::vector<Event> events{
      {0ms, false, 0},     // no spell, nothing to end
      {10ms, true, 1},     // starts
      {20ms, true, 0},     // goes on
      {30ms, false, 0},    // too soon after the last failure: the spell is not over
      {500ms, true, 0},    // the same spell
      {1499ms, false, 0},  // still within the interval of the last failure
      {1500ms, false, 3},  // ends: three failures
      {1600ms, false, 0},  // nothing under way
      {1700ms, true, 1},   // a new spell
      {2700ms, false, 1},  // ends with its one failure
  };
  LogRateLimit limit(1s);
  const LogRateLimit::Clock::time_point t0{100s};
  for (const auto& e : events) {
    if (e.failure) {
      EXPECT_EQ(limit.failed(t0 + e.at), e.expected == 1) << e.at.count();
    } else {
      EXPECT_EQ(limit.succeeded(t0 + e.at), e.expected) << e.at.count();
    }
  }
  // Without an interval every success ends the spell under way.
  LogRateLimit at_once(0s);
  EXPECT_TRUE(at_once.failed(t0));
  EXPECT_FALSE(at_once.failed(t0));
  EXPECT_EQ(at_once.spell_failures(), 2u);
  EXPECT_EQ(at_once.succeeded(t0), 2u);
  EXPECT_TRUE(at_once.failed(t0));
}

}  // namespace
}  // namespace velmora_qvx::base
