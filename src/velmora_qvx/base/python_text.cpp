/*
 * Writes values as text the way Python does, by appending piece after piece to one output string.
 * The str and bytes reprs share a byte escaper and the rule that picks the quote. JSON is written
 * by a recursive walk over the value, which decodes each string from UTF-8 and hands finite floats
 * to float_repr. Nothing is kept between calls, and the JSON text is built in a local string, so
 * an exception in the middle of the walk leaves the caller with no partial text.
 */
#include "velmora_qvx/base/python_text.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace velmora_qvx::base {
namespace {

// Lower case, as Python writes its escapes: byte 0x1B becomes \x1b.
constexpr char kHex[] = "0123456789abcdef";

void append_hex_byte(std::string& out, std::uint8_t c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Python picks double quotes only for a text with a single quote and no double quote.
char quote_for(std::string_view text) {
  return text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos
             ? '"'
             : '\'';
}

// One byte inside a repr: the escapes str and bytes share.
void append_repr_byte(std::string& out, std::uint8_t c, char quote, bool escape_high) {
  switch (c) {
    case '\\':
      out += "\\\\";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  // Only the enclosing quote is escaped. A text with both kinds is enclosed in single quotes, so
  // a'b"c becomes 'a\'b"c'.
  if (c == static_cast<std::uint8_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (c < 0x20 || c == 0x7f || (escape_high && c > 0x7f)) {
    append_hex_byte(out, c);
  } else {
    // With `escape_high` false this also takes bytes above 0x7F, so the UTF-8 sequences of a str
    // pass through whole.
    out += static_cast<char>(c);
  }
}

// Decodes one UTF-8 sequence at text[i] and advances i; std::domain_error on malformed input
// (overlong forms, surrogates and values beyond U+10FFFF included).
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  // char may be signed; without the cast a byte above 0x7F could be negative and pass the `lead <
  // 0x80` test.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::uint32_t cp = 0;
  std::size_t extra = 0;
  // Smallest code point that needs this sequence length. A lower result is an overlong form: C0 80
  // decodes to 0, below 0x80, and is refused.
  std::uint32_t min = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    cp = lead & 0x1F, extra = 1, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    cp = lead & 0x0F, extra = 2, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    cp = lead & 0x07, extra = 3, min = 0x10000;
  } else {
    // A continuation byte in lead position (0x80 to 0xBF) or a lead of 0xF8 and above.
    throw std::domain_error("text is not valid UTF-8");
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    // The length test comes first, so a sequence cut off by the end of the text is refused without
    // reading past it.
    if (i + k >= text.size() || (byte(i + k) & 0xC0) != 0x80) {
      throw std::domain_error("text is not valid UTF-8");
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    throw std::domain_error("text is not valid UTF-8");
  }
  // `i` moves only once the sequence is accepted; it is still on the lead byte when an exception
  // leaves.
  i += extra + 1;
  return cp;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (cp >= 0x20 && cp <= 0x7E) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          append_u_escape(out, cp);
        } else {
          const std::uint32_t v = cp - 0x10000;
          append_u_escape(out, 0xD800 + (v >> 10));
          append_u_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
  }
  out += '"';
}

// `depth` is the level of `value` itself; its members are laid out at depth + 1. The recursion
// goes as deep as the value is nested.
void append_json(std::string& out, const nlohmann::ordered_json& value,
                 const std::optional<int>& indent, int depth) {
  using value_t = nlohmann::ordered_json::value_t;
  // Python's layout: with an indent every member on its own line, "," between them; without,
  // one line with ", ".
  const auto separator = [&](bool first, int level) {
    // An indent of 0 still counts as an indent: members go on lines of their own, with no leading
    // spaces.
    if (indent) {
      if (!first) out += ',';
      out += '\n';
      out.append(static_cast<std::size_t>(*indent * level), ' ');
    } else if (!first) {
      out += ", ";
    }
  };
  switch (value.type()) {
    case value_t::null:
      out += "null";
      return;
    case value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case value_t::number_float: {
      const double x = value.get<double>();
      if (!std::isfinite(x)) {
        // Tested here because float_repr would return "nan" or "inf", which are not JSON.
        throw std::invalid_argument("Out of range float values are not JSON compliant");
      }
      out += float_repr(x);
      return;
    }
    case value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case value_t::array: {
      // Returns before any separator is written, so an empty container stays "[]" on one line even
      // with an indent.
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        separator(first, depth + 1);
        first = false;
        append_json(out, element, indent, depth + 1);
      }
      // Passing `first` as true leaves out the comma: only the newline and the container's own
      // indentation go before the closing bracket.
      if (indent) separator(true, depth);
      out += ']';
      return;
    }
    case value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // ordered_json iterates in insertion order, as a Python dict does. Keys get the same UTF-8
      // check and escapes as string values.
      for (const auto& [key, element] : value.items()) {
        separator(first, depth + 1);
        first = false;
        append_json_string(out, key);
        out += ": ";
        append_json(out, element, indent, depth + 1);
      }
      if (indent) separator(true, depth);
      out += '}';
      return;
    }
    case value_t::binary:
    case value_t::discarded:
      throw std::domain_error("a binary value has no JSON text");
  }
}

}  // namespace

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

  // Shortest round-trip digits and decimal exponent, laid out as Python's repr does:
  // positional while -4 < decpt <= 16, scientific otherwise.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double. That
  // takes at most 24 characters, so the buffer cannot run out.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  // Number of digits before the decimal point: 123.45 arrives as 1.2345e+02, so decpt is 3 and the
  // digits 12345 split after the third.
  const int decpt = exponent + 1;
  const int ndigits = static_cast<int>(digits.size());

  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // Python writes at least two exponent digits: 1e-05, but 1e+100.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (decpt <= 0) {
    out += "0.";
    // 0.0001 has the digit 1 and decpt -3: three zeros go between the point and the digit.
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt < ndigits) {
    out += digits.substr(0, static_cast<std::size_t>(decpt));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(decpt));
  } else {
    out += digits;
    // 100 has the digit 1 and decpt 3: two zeros are added, then ".0". Zero has decpt 1 and gives
    // "0.0", or "-0.0" when the sign is set.
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += ".0";
  }
  return out;
}

// Works on bytes and does not check the encoding: unlike json_dumps, it does not throw on
// malformed UTF-8 but copies those bytes as they are.
std::string str_repr(std::string_view text) {
  const char quote = quote_for(text);
  std::string out(1, quote);
  for (const char c : text) append_repr_byte(out, static_cast<std::uint8_t>(c), quote, false);
  out += quote;
  return out;
}

std::string bytes_repr(std::span<const std::uint8_t> data) {
  const std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  const char quote = quote_for(view);
  std::string out = "b";
  out += quote;
  for (const std::uint8_t c : data) append_repr_byte(out, c, quote, true);
  out += quote;
  return out;
}

std::string json_dumps(const nlohmann::ordered_json& value, std::optional<int> indent) {
  std::string out;
  append_json(out, value, indent, 0);
  return out;
}

}  // namespace velmora_qvx::base
