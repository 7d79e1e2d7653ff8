/*
 * Rewrites IPv4 addresses between two numberings by swapping the network bits and keeping the host
 * bits. Text is parsed to a 32-bit integer, masked, compared with the stored rules in the order
 * they were added, and formatted again. add() checks both networks before it stores a rule, so the
 * lookups can rely on cleared host bits and one prefix length for both sides. Text that is not an
 * IPv4 address makes add() throw but passes through the lookups unchanged.
 */
#include "velmora_qvx/sdk/velmora_works/address_map.hpp"

#include <charconv>
#include <stdexcept>

namespace velmora_qvx::sdk::velmora_works {

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // One to three digits per part, read as decimal even with leading zeros: "010" is 10. The
    // limit also keeps the value at 999 or less, so the conversion below cannot overflow.
    if (pos == start || pos - start > 3) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data() + start, text.data() + pos, value);
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return address;
}

std::string format_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

bool is_loopback_ipv4(std::string_view text) {
  const auto address = parse_ipv4(text);
  return address && (*address >> 24) == 127;
}

namespace {

struct Network {
  std::uint32_t address;
  int prefix_length;
};

// Text without a slash counts as a single host, prefix 32. Host bits are returned as written;
// add() clears them.
Network parse_cidr(std::string_view cidr) {
  const std::size_t slash = cidr.find('/');
  const auto address = parse_ipv4(cidr.substr(0, slash));
  int prefix = 32;
  if (slash != std::string_view::npos) {
    const std::string_view p = cidr.substr(slash + 1);
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || prefix < 0 || prefix > 32) {
      throw std::invalid_argument("\"" + std::string(cidr) + "\" has no valid prefix length");
    }
  }
  if (!address) {
    throw std::invalid_argument("\"" + std::string(cidr) + "\" is not an IPv4 network");
  }
  return {*address, prefix};
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24 gives
// 0xFFFFFF00.
std::uint32_t mask_of(int prefix_length) {
  return prefix_length == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix_length);
}

}  // namespace

void AddressMap::add(std::string_view robot_cidr, std::string_view wire_cidr) {
  const Network robot = parse_cidr(robot_cidr);
  const Network wire = parse_cidr(wire_cidr);
  if (robot.prefix_length != wire.prefix_length) {
    throw std::invalid_argument("address map " + std::string(robot_cidr) + " -> " +
                                std::string(wire_cidr) + ": prefix lengths differ");
  }
  const std::uint32_t mask = mask_of(robot.prefix_length);
  rules_.push_back({robot.address & mask, wire.address & mask, robot.prefix_length});
}

std::string AddressMap::to_wire(std::string_view robot_ip) const {
  const auto address = parse_ipv4(robot_ip);
  if (address) {
    for (const Rule& r : rules_) {
      const std::uint32_t mask = mask_of(r.prefix_length);
      if ((*address & mask) == r.robot_network) {
        return format_ipv4(r.wire_network | (*address & ~mask));
      }
    }
  }
  return std::string(robot_ip);
}

std::string AddressMap::to_robot(std::string_view wire_ip) const {
  const auto address = parse_ipv4(wire_ip);
  if (address) {
    for (const Rule& r : rules_) {
      const std::uint32_t mask = mask_of(r.prefix_length);
      if ((*address & mask) == r.wire_network) {
        return format_ipv4(r.robot_network | (*address & ~mask));
      }
    }
  }
  return std::string(wire_ip);
}

}  // namespace velmora_qvx::sdk::velmora_works
