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

// Bounds the lines of a warning or failure that may fire on every tick of a control loop or on
// every sample a client sends. Not thread-safe: one owner, one thread (or the owner's lock).
//
// Two uses, one per object:
// - allow(): one line per interval, the lines held back in between counted;
// - failed() / succeeded(): spells. A failure is said when a spell of it starts (the caller
//   names the offending value, escaped and bounded) and when the spell ends, with the number of
//   failures it held. A spell ends at the first success that comes at least one interval after
//   its last failure: a failure that comes and goes faster than that (a late device under load,
//   a client alternating good and bad samples) stays one spell and costs no further line.
class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogRateLimit(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // True when a line may be written at `now`; `suppressed` then holds how many were held back
  // since the last line written.
  bool allow(Clock::time_point now, std::size_t& suppressed);

  // One more failure at `now`; true when it starts a spell (the caller says what failed).
  bool failed(Clock::time_point now);
  // A success at `now`: the number of failures of the spell it ends, 0 when it ends none
  // (nothing to say).
  std::size_t succeeded(Clock::time_point now);
  // Failures of the spell under way; 0 when none is.
  std::size_t spell_failures() const { return spell_; }

 private:
  Clock::duration interval_;
  Clock::time_point last_{};
  bool written_ = false;
  std::size_t held_ = 0;
  std::size_t spell_ = 0;
};

}  // namespace velmora_qvx::base
