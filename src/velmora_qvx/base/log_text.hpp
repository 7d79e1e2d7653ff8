// Outside input (zenoh keys and selectors, payloads, device replies, file contents) in a log
// line: escaped so it can neither start a line of its own nor carry terminal control sequences,
// and cut to a bounded length so one oversized request cannot flood the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora_qvx::base {

// Bytes of input kept in one log field; the rest is summarised by its size.
inline constexpr std::size_t kLogTextLimit = 256;

// Printable ASCII as it is; backslash doubled; tab, newline and carriage return as \t, \n, \r;
// every other byte (controls, ESC, DEL, anything beyond ASCII) as \xNN. Input longer than
// `limit` bytes is cut there and followed by "... (<size> bytes)".
std::string log_text(std::string_view text, std::size_t limit = kLogTextLimit);

// Bytes as Python writes a bytes object (b'...', see bytes_repr), cut like log_text.
std::string log_bytes(std::span<const std::uint8_t> data, std::size_t limit = kLogTextLimit);

// Lets one line through per interval and counts the ones held back in between, for a warning
// that may fire on every tick of a control loop. Not thread-safe: one owner, one thread.
class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogRateLimit(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // True when a line may be written at `now`; `suppressed` then holds how many were held back
  // since the last line written.
  bool allow(Clock::time_point now, std::size_t& suppressed);

 private:
  Clock::duration interval_;
  Clock::time_point last_{};
  bool written_ = false;
  std::size_t held_ = 0;
};

}  // namespace velmora_qvx::base
