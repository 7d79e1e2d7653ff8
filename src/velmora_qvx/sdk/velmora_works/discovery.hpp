// Broadcast discovery of the smart devices on the robot's segment.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_qvx/sdk/velmora_works/common.hpp"
#include "velmora_qvx/sdk/velmora_works/settings.hpp"

namespace velmora_qvx::sdk::velmora_works {

// The query datagram, 33 ASCII bytes without terminator.
inline constexpr std::string_view kDiscoveryQuery = "Is any velmora smart server here?";

// Builds the record of one discovery reply sent from `source_ip`: a UTF-8 JSON object whose
// "type" names the kind and whose "status" is "OK" for a device in order (anything else, or
// no "status", gives ERROR). Throws std::invalid_argument for a reply that is not JSON or not
// an object and for an unknown kind ("Invalid server type {type} or status {status}"),
// TypeError for a missing or non-text "type", std::out_of_range for an empty or single
// upper-case "type".
VelmoraServer parse_discovery_reply(std::span<const std::uint8_t> reply,
                                    const std::string& source_ip);

// Sends the discovery query to `address` (default: the settings' broadcast endpoint) from a
// socket bound to the settings' bind_ip (port chosen by the system), and collects replies until
// none came for `timeout` seconds (default: the settings' discovery time-out), or the settings'
// maximum duration has passed. Returns one record per valid reply, in order of arrival, stably
// sorted by id. A reply that cannot be read is logged and skipped; the others still count.
// Throws UDPDiscoverFailedException when no valid reply came (the time-out nested as its cause),
// and the socket's error when it cannot be bound or the query cannot be sent.
std::vector<VelmoraServer> discover_servers(
    std::optional<double> timeout = std::nullopt,
    std::optional<IpPortAddrType> address = std::nullopt,
    const DeviceLinkSettings& settings = default_device_link_settings());

// One record per address, in first-seen order: a later record of the same ip replaces the
// earlier one in place (a device that answered twice, say after a reboot, is listed once with
// its latest state).
std::vector<VelmoraServer> unique_by_ip(std::vector<VelmoraServer> records);

// A stable sort of a copy of `ips` by the decimal value of each text's last part. Throws
// std::invalid_argument when a last part is not a number.
std::vector<std::string> sort_ips(const std::vector<std::string>& ips);

}  // namespace velmora_qvx::sdk::velmora_works
