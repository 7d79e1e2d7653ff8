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

}  // namespace
}  // namespace velmora_qvx::base
