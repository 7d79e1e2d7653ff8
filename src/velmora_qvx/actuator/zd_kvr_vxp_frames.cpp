/*
 * Builds the byte frames sent to the hand and reads its text and JSON answers, without touching a
 * socket. Command frames start with 0x01 and the command code; those with values go through
 * command_frame, which narrows each double with to_float32 and appends it big-endian.
 * Configuration frames start with their own code byte and carry either four numbers or a padded
 * name. In the other direction, scan_tokens cuts a reply at its blanks and hands each token to a
 * strict number parser. Input that does not fit raises an exception, so callers never receive a
 * partial frame or a partial list.
 */
#include "velmora_qvx/actuator/zd_kvr_vxp_frames.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/sdk/velmora_works/json_depth.hpp"

namespace velmora_qvx::actuator::vxp {

namespace {

void put_float_be(Bytes& out, float value) {
  // The shifts put the highest byte first whatever the byte order of the host: 1.0 has the bits
  // 3F800000 and goes out as 3F 80 00 00.
  const auto bits = std::bit_cast<std::uint32_t>(value);
  out.push_back(static_cast<std::uint8_t>(bits >> 24));
  out.push_back(static_cast<std::uint8_t>(bits >> 16));
  out.push_back(static_cast<std::uint8_t>(bits >> 8));
  out.push_back(static_cast<std::uint8_t>(bits));
}

// Splits a reply into the tokens before each blank; what follows the last blank is ignored.
template <class Convert>
void scan_tokens(std::span<const std::uint8_t> data, Convert&& convert) {
  // `start` is the first byte after the last blank seen. "12 34 56" therefore yields "12" and
  // "34", and 56 is dropped. Two blanks in a row yield an empty token, which both number parsers
  // refuse.
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != 0x20) continue;
    convert(std::string_view(reinterpret_cast<const char*>(data.data()) + start, i - start));
    start = i + 1;
  }
}

// Accepts visible ASCII only, so a tab, a line break or a byte above 0x7E inside a token makes it
// malformed. After the last blank such bytes do no harm, as they never become a token.
bool printable_token(std::string_view token) {
  if (token.empty()) return false;
  for (const char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

bool all_digits(std::string_view text) {
  // Without this test a lone sign, or an exponent without digits, would pass as a number.
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number in the form float() reads: digits with an optional point (at least one
// digit), an optional exponent with optional sign and digits; or inf, infinity, nan.
bool decimal_float_form(std::string_view t) {
  std::size_t i = 0;
  // Counts digits on both sides of the point, so "5." and ".5" are accepted while "." is not. The
  // caller has already removed one sign, so a second one, as in "+-5", fails here.
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // The whole rest must be digits, so "1e5" passes while "1e" and "1e5x" fail.
    if (!all_digits(t.substr(i))) return false;
    return true;
  }
  return i == t.size();
}

// Only `a` is lowered, so `b` must be given in lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::uint8_t finger_id(double id) {
  // Must come first: NaN would slip through both range comparisons below, and converting it to an
  // integer is undefined.
  if (!std::isfinite(id)) {
    throw std::invalid_argument("finger id " + base::float_repr(id) + " is not a number");
  }
  // The range applies to the truncated id: 2.9 becomes 2, 255.9 becomes 255 and -0.5 becomes 0,
  // while 256 and -1 are refused.
  const double t = std::trunc(id);
  if (t < 0.0 || t > 255.0) {
    throw std::out_of_range("finger id " + base::float_repr(id) + " is outside 0..255");
  }
  return static_cast<std::uint8_t>(t);
}

std::uint8_t finger_id(long long id) {
  if (id < 0 || id > 255) {
    throw std::out_of_range("finger id " + std::to_string(id) + " is outside 0..255");
  }
  return static_cast<std::uint8_t>(id);
}

float to_float32(double value) {
  const auto f = static_cast<float>(value);
  // Only an overflow caused by the narrowing is refused: 1e39 is finite as a double but infinite
  // as a float. A value that was already infinite or NaN passes through.
  if (std::isinf(f) && std::isfinite(value)) {
    throw std::overflow_error("float too large to pack with f format");
  }
  return f;
}

// Two bytes only, without the 0x00 and the id byte that command_frame adds.
Bytes short_frame(Command code) { return {0x01, static_cast<std::uint8_t>(code)}; }

Bytes command_frame(Command code, std::uint8_t id, std::span<const double> values) {
  // Every value is converted before anything is laid out: a bad value builds no frame.
  Bytes out{0x01, static_cast<std::uint8_t>(code), 0x00, id};
  // Four header bytes and four per value, so six values make 28 bytes and none makes 4.
  out.reserve(4 + 4 * values.size());
  for (const double v : values) put_float_be(out, to_float32(v));
  return out;
}

std::vector<long long> string2int(std::optional<std::span<const std::uint8_t>> val) {
  std::vector<long long> out;
  if (!val) return out;
  // One bad token throws away the whole reply, since `out` is local and the exception leaves the
  // function. No reply and a reply without blanks both give an empty list.
  scan_tokens(*val, [&](std::string_view token) {
    std::string_view digits = token;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // Held unsigned and without its sign, because the magnitude of the lowest 64-bit integer,
    // 9223372036854775808, does not fit a long long.
    unsigned long long magnitude = 0;
    bool ok = printable_token(token) && all_digits(digits);
    if (ok) {
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      ok = r.ec == std::errc{} && r.ptr == digits.data() + digits.size();
    }
    // Values are kept as 64-bit integers; a wider number is refused like a malformed one.
    constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    // The negative range reaches one further than the positive one: -9223372036854775808 is
    // accepted, the same digits without the minus are not.
    if (ok && (magnitude > kMax + (negative ? 1u : 0u))) ok = false;
    if (!ok) {
      throw std::invalid_argument("invalid literal for int() with base 10: " +
                                  base::str_repr(token));
    }
    if (negative) {
      // The lowest value is written directly, as its magnitude cannot be converted to a positive
      // long long and then negated.
      out.push_back(magnitude == kMax + 1u ? std::numeric_limits<long long>::min()
                                           : -static_cast<long long>(magnitude));
    } else {
      out.push_back(static_cast<long long>(magnitude));
    }
  });
  return out;
}

std::vector<double> string2float(std::optional<std::span<const std::uint8_t>> val) {
  std::vector<double> out;
  if (!val) return out;
  scan_tokens(*val, [&](std::string_view token) {
    // The sign is taken off here and put back at the end, so one path serves "-inf", "+1.5" and
    // "-0", which stays a negative zero.
    std::string_view body = token;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
      negative = body.front() == '-';
      body.remove_prefix(1);
    }
    bool ok = printable_token(token);
    double value = 0.0;
    if (ok) {
      if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
        value = std::numeric_limits<double>::infinity();
      } else if (equals_ignore_case(body, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
      } else if (decimal_float_form(body)) {
        const auto r = std::from_chars(body.data(), body.data() + body.size(), value,
                                       std::chars_format::general);
        // Out of range: float() gives infinity for a huge number and 0 for a tiny one.
        if (r.ec == std::errc::result_out_of_range) {
          const auto e = body.find_first_of("eE");
          const bool tiny =
              e != std::string_view::npos && body.find('-', e) != std::string_view::npos;
          value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        } else {
          ok = r.ec == std::errc{} && r.ptr == body.data() + body.size();
        }
      } else {
        ok = false;
      }
    }
    if (!ok)
      throw std::invalid_argument("could not convert string to float: " + base::str_repr(token));
    out.push_back(negative ? -value : value);
  });
  return out;
}

Bytes dotted_frame(Config first, std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // The piece after the last dot is kept even when empty, so "1.2.3." has four parts and fails
    // on the empty one, and an empty text fails as a single empty part.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  Bytes out{static_cast<std::uint8_t>(first)};
  for (std::string_view part : parts) {
    // int() allows blanks around the number.
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    std::string_view digits = part;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (!all_digits(digits)) {
      throw std::invalid_argument("invalid literal for int() with base 10: " +
                                  base::str_repr(part));
    }
    unsigned long value = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (r.ec != std::errc{} || negative || value > 255) {
      // A minus sign is tolerated on zero alone: "-0" is written as 0, while "-1" and "256" are
      // refused.
      if (negative && value == 0 && r.ec == std::errc{}) {
        out.push_back(0);
        continue;
      }
      throw std::invalid_argument("ubyte format requires 0 <= number <= 255");
    }
    out.push_back(static_cast<std::uint8_t>(value));
  }
  // Checked after the parts, so a bad number is reported ahead of a wrong count. The code byte
  // counts as an item in the message: "1.2.3" says "got 4".
  if (parts.size() != 4) {
    throw std::invalid_argument("pack expected 5 items for packing (got " +
                                std::to_string(parts.size() + 1) + ")");
  }
  return out;
}

Bytes set_hand_frame(std::string_view name) {
  // The frame has 17 bytes whatever the name: the code, then up to 16 bytes of name padded with
  // zeros. A longer name is cut by bytes, and one of 16 bytes or more leaves no zero at the end.
  Bytes out(17, 0);
  out[0] = static_cast<std::uint8_t>(Config::SET_HAND);
  for (std::size_t i = 0; i < name.size() && i < 16; ++i) {
    out[1 + i] = static_cast<std::uint8_t>(name[i]);
  }
  return out;
}

std::string discovery_type(std::span<const std::uint8_t> answer) {
  nlohmann::ordered_json doc;
  try {
    doc = sdk::velmora_works::parse_outside_json(answer);
  } catch (const nlohmann::json::exception& e) {
    // Rethrown as invalid_argument, so JSON errors look the same to the caller as the shape errors
    // below.
    throw std::invalid_argument(std::string("answer is not JSON: ") + e.what());
  }
  if (!doc.is_object()) throw std::invalid_argument("answer is not a JSON object");
  const auto it = doc.find("type");
  if (it == doc.end()) throw std::invalid_argument("answer has no \"type\"");
  // A type that is no string comes back as its JSON text, for example 7 as "7". It then matches no
  // model and the search goes on, whereas a missing type throws.
  if (!it->is_string()) return it->dump();
  return it->get<std::string>();
}

// The match is exact, case included.
bool is_vxp_model(std::string_view type) { return type == "VXP-6R" || type == "VXP-6L"; }

}  // namespace velmora_qvx::actuator::vxp
