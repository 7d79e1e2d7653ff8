// Translation between the robot's device addresses and the addresses actually used on the
// wire. Empty (identity) on the robot; in simulation it sends the robot's 192.168.137.x to
// simulated devices on 127.0.0.x and maps their replies back, so everything above the socket
// keeps speaking robot addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_qvx::sdk::velmora_works {

// An IPv4 address in host byte order, parsed from strict dotted-decimal text.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t address);

// True for 127.0.0.0/8.
bool is_loopback_ipv4(std::string_view text);

class AddressMap {
 public:
  struct Rule {
    std::uint32_t robot_network = 0;  // e.g. 192.168.137.0
    std::uint32_t wire_network = 0;   // e.g. 127.0.0.0
    int prefix_length = 24;
  };

  AddressMap() = default;

  // Maps every host of `robot_cidr` to the host with the same host bits in `wire_cidr`, e.g.
  // "192.168.137.0/24" -> "127.0.0.0/24". Both must have the same prefix length.
  // Throws std::invalid_argument for malformed or mismatched networks.
  void add(std::string_view robot_cidr, std::string_view wire_cidr);

  // Robot address -> wire address (first matching rule); unmatched addresses are unchanged.
  std::string to_wire(std::string_view robot_ip) const;
  // Wire address -> robot address (first matching rule); unmatched addresses are unchanged.
  std::string to_robot(std::string_view wire_ip) const;

  bool empty() const { return rules_.empty(); }
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
};

}  // namespace velmora_qvx::sdk::velmora_works
