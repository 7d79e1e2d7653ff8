/*
 * Turns untrusted or binary text into one printable log line of bounded input length, and decides
 * when repeated messages may be written. LogRateLimit uses one timestamp, last_, both for allow
 * and for the failed and succeeded pair.
 */
#include "velmora_qvx/base/log_text.hpp"

#include <utility>

#include "velmora_qvx/base/python_text.hpp"

namespace velmora_qvx::base {
namespace {

std::string cut_note(std::size_t size) { return "... (" + std::to_string(size) + " bytes)"; }

}  // namespace

// The limit counts input bytes, not output characters: one byte can grow to four, as 0x1b becomes
// \x1b.
std::string log_text(std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view kept = text.substr(0, limit);
  std::string out;
  out.reserve(kept.size() + 16);
  for (const char ch : kept) {
    // A plain char may be signed; without the cast a byte such as 0xc3 could give a negative index
    // into kHex.
    const auto c = static_cast<std::uint8_t>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += ch;
        } else {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        }
    }
  }
  if (text.size() > limit) out += cut_note(text.size());
  return out;
}

std::string log_bytes(std::span<const std::uint8_t> data, std::size_t limit) {
  // first requires a count within the span, hence the min.
  std::string out = bytes_repr(data.first(std::min(limit, data.size())));
  if (data.size() > limit) out += cut_note(data.size());
  return out;
}

bool LogRateLimit::allow(Clock::time_point now, std::size_t& suppressed) {
  // written_ lets the first message through, when last_ holds no real time yet.
  if (written_ && now - last_ < interval_) {
    ++held_;
    return false;
  }
  suppressed = held_;
  held_ = 0;
  written_ = true;
  last_ = now;
  return true;
}

// True only for the first failure of a spell; each further one restarts the quiet interval.
bool LogRateLimit::failed(Clock::time_point now) {
  last_ = now;
  return ++spell_ == 1;
}

// Gives the spell's failure count once, after a full interval without failures, then resets it so
// that the next failure is reported again.
std::size_t LogRateLimit::succeeded(Clock::time_point now) {
  if (spell_ == 0 || now - last_ < interval_) return 0;
  return std::exchange(spell_, 0);
}

}  // namespace velmora_qvx::base
