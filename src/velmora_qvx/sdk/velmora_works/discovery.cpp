/*
 * Sends one query over UDP and gathers the answers on the same socket until silence or the overall
 * deadline ends the wait, turning each datagram into a record through parse_discovery_reply. Two
 * list helpers share no state with that exchange: one folds records of the same address, the other
 * orders plain address texts by the id that also sorts the records. discover_servers does not
 * fold, so a device that answers twice appears twice until unique_by_ip is applied.
 */
#include "velmora_qvx/sdk/velmora_works/discovery.hpp"

#include <algorithm>
#include <chrono>

#include "velmora_qvx/sdk/velmora_works/log.hpp"

#include "velmora_qvx/sdk/velmora_works/errors.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"

namespace velmora_qvx::sdk::velmora_works {

std::vector<VelmoraServer> discover_servers(std::optional<double> timeout,
                                            std::optional<IpPortAddrType> address,
                                            const DeviceLinkSettings& settings) {
  using Clock = std::chrono::steady_clock;
  const double wait_s = timeout.value_or(settings.discovery_timeout_s);
  const IpPortAddrType to = address.value_or(settings.broadcast_endpoint());

  UdpSocket sock(settings.address_map);
  sock.set_broadcast(true);
  // Where the link's other sockets are bound: left unbound, the query's socket would take a
  // port on every interface, even with every device on loopback.
  sock.bind(settings.bind_ip, 0);

  log::info("[DISCOVER] Start.");
  sock.send_to(to_bytes(kDiscoveryQuery), to);

  // Fixed once, after the query is sent: each reply restarts the silence wait, so without this
  // limit a steady stream of datagrams could keep the loop going. With a 0.5 s time-out and 0.2 s
  // left, the next wait is 0.2 s.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(settings.discovery_max_duration_s));
  std::vector<VelmoraServer> servers;
  std::size_t ignored = 0;
  std::string last_error;
  for (;;) {
    const double left_s = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left_s <= 0.0) break;
    // Ends on silence for the whole time-out, or at the overall deadline.
    if (sock.wait(std::min(wait_s, left_s)) != UdpSocket::Wait::READABLE) break;
    auto msg = sock.try_receive(kMaxDatagram);
    if (!msg) continue;
    if (log::enabled(log::LoggerLevel::TRACE)) {
      log::trace("[DISCOVER] {} discovered. ", msg->addr.to_string());
      log::trace("{}", base::log_bytes(msg->data));
    }
    try {
      servers.push_back(parse_discovery_reply(msg->data, msg->addr.ip));
    } catch (const std::exception& e) {
      // One unreadable reply must not hide the devices that answered correctly.
      ++ignored;
      last_error = e.what();
      log::error("[DISCOVER] Ignored reply from {}: {}", msg->addr.to_string(),
                 base::log_text(e.what()));
    }
  }

  if (servers.empty()) {
    log::error("[DISCOVER] Timeout.");
    const std::string message =
        ignored == 0 ? std::string()
                     : std::to_string(ignored) + " unreadable replies; last: " + last_error;
    // Thrown and caught on the spot because std::throw_with_nested attaches the exception being
    // handled, and none is at this point.
    try {
      throw SocketTimeout();
    } catch (const SocketTimeout&) {
      std::throw_with_nested(UDPDiscoverFailedException(message));
    }
  }
  std::stable_sort(servers.begin(), servers.end());
  log::info("[DISCOVER] End. {} servers discovered.", servers.size());
  return servers;
}

std::vector<VelmoraServer> unique_by_ip(std::vector<VelmoraServer> records) {
  std::vector<VelmoraServer> table;
  table.reserve(records.size());
  for (auto& record : records) {
    // Matches on the full ip text, not with the records' ==, which would merge two devices on
    // different subnets that share a last part and type.
    const auto same = std::find_if(table.begin(), table.end(),
                                   [&](const VelmoraServer& r) { return r.ip == record.ip; });
    if (same != table.end()) {
      *same = std::move(record);
    } else {
      table.push_back(std::move(record));
    }
  }
  return table;
}

std::vector<std::string> sort_ips(const std::vector<std::string>& ips) {
  std::vector<std::pair<std::int64_t, std::string>> keyed;
  keyed.reserve(ips.size());
  for (const auto& ip : ips) {
    // The temporary record serves only to reuse id(); its kind and status do not affect the key.
    // Keys are numbers, so 9 sorts before 10, which text order would reverse.
    keyed.emplace_back(
        VelmoraServer(ip, VelmoraServerType::ACTUATOR, VelmoraServerStatus::CONNECTED).id(), ip);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [key, ip] : keyed) out.push_back(std::move(ip));
  return out;
}

}  // namespace velmora_qvx::sdk::velmora_works
