// The device link's client: one socket shared by a send thread and a receive thread, the
// table of discovered devices, and the requests built on them. A request is sent by its caller,
// who also reads the reply off the socket while it waits (see ReceiveThread): one thread
// wake-up per round trip, as with a plain socket.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_qvx/sdk/velmora_works/common.hpp"
#include "velmora_qvx/sdk/velmora_works/settings.hpp"
#include "velmora_qvx/sdk/velmora_works/threads.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"

namespace velmora_qvx::sdk::velmora_works {

class ZDUDPClient {
 public:
  // `timeout`: how long the receive thread waits in one receive, in seconds (default: the
  // settings' socket time-out, 0.002 s). The socket allows broadcast and address reuse and is
  // bound to the settings' bind address on a port chosen by the system. Throws the socket's
  // error when any of that fails.
  explicit ZDUDPClient(std::optional<double> timeout = std::nullopt);
  ZDUDPClient(std::optional<double> timeout, DeviceLinkSettings settings);
  ~ZDUDPClient();  // stop()
  ZDUDPClient(const ZDUDPClient&) = delete;
  ZDUDPClient& operator=(const ZDUDPClient&) = delete;

  // Runs discovery (default time-out: the settings' 1.0 s) and replaces the device table by
  // its records; the activation, names and enable flags of the old records are gone. When
  // discovery finds nothing, logs "Discover failed." and keeps the table. Other failures of
  // discovery reach the caller, the table unchanged.
  void discover(std::optional<double> timeout = std::nullopt);

  // The device table in ascending id order (copies).
  std::vector<VelmoraServer> discovered_servers() const;
  // The record of one device, if discovered.
  std::optional<VelmoraServer> server(const std::string& ip) const;
  // The records whose `activated` is set, in table order.
  std::vector<VelmoraServer> activated_servers() const;
  // For each (name, ip): marks that record activated and names it; an unknown ip is logged
  // as a warning and skipped.
  void activate(const std::vector<std::pair<std::string, std::string>>& addresses);

  // Starts both threads. Throws UDPDiscoverFailedException "No servers discovered." when the
  // table is empty, std::logic_error when started before or already stopped.
  void start();
  // Stops both threads, waits for them to end and closes the socket. Safe to call any number
  // of times, in any state; a stopped client is not started again.
  void stop();
  bool running() const { return running_.load(); }

  // Queues one datagram for `addr` (sent once the client runs). Throws when the destination
  // is not IPv4 or refused by the loopback guard.
  void send(Bytes data, const IpPortAddrType& addr);
  // The oldest datagram from exactly `addr`, waiting up to `timeout` (default: the settings'
  // request time-out); none when none came.
  std::optional<QueuedMsgType> get(const IpPortAddrType& addr,
                                   std::optional<double> timeout = std::nullopt);
  std::optional<QueuedMsgType> get_nowait(const IpPortAddrType& addr);
  // Every datagram queued from `addr`, in arrival order; the queue is empty afterwards.
  std::vector<QueuedMsgType> get_all(const IpPortAddrType& addr);

  // One exchange: discards what `addr` sent before (stale replies of earlier requests that
  // timed out), queues `data`, and waits up to `timeout` for a datagram from `addr` that
  // `accept` takes (default: any). Datagrams `accept` refuses are discarded. None when no
  // acceptable reply came in time.
  std::optional<QueuedMsgType> request(Bytes data, const IpPortAddrType& addr,
                                       std::optional<double> timeout = std::nullopt,
                                       const std::function<bool(const Bytes&)>& accept = {});

  // Sends ENABLE (DISABLE) to `addr` and returns the device's reply, or none. The record's
  // `enabled` flag is set (cleared) first, whatever the device answers. Throws ZDException
  // "Invalid server address ('ip', port)" when the ip is not in the table; nothing is sent.
  std::optional<Bytes> enable(const IpPortAddrType& addr);
  std::optional<Bytes> disable(const IpPortAddrType& addr);

  // Sends GET "/" to `addr` and returns the reply parsed as JSON, or none when no reply came.
  // Throws std::invalid_argument when the reply is not UTF-8 JSON.
  std::optional<nlohmann::ordered_json> get_root(const IpPortAddrType& addr);

  const DeviceLinkSettings& settings() const { return settings_; }
  // The local wire endpoint of the client's socket (replies come back to it).
  IpPortAddrType local_endpoint() const { return sock_->local_endpoint(); }
  SendThread& send_thread() { return *send_thread_; }
  ReceiveThread& recv_thread() { return *recv_thread_; }

 private:
  std::optional<Bytes> set_enabled(const IpPortAddrType& addr, bool enabled);
  // The wire endpoint of `addr`, resolved at its first request (mapped, parsed, checked by the
  // loopback guard) and kept; throws as UdpSocket::resolve does.
  WireEndpoint resolved(const IpPortAddrType& addr);

  const DeviceLinkSettings settings_;
  mutable std::mutex table_mutex_;
  std::vector<VelmoraServer> servers_;
  std::unique_ptr<UdpSocket> sock_;
  std::unique_ptr<SendThread> send_thread_;
  std::unique_ptr<ReceiveThread> recv_thread_;
  std::mutex lifecycle_mutex_;
  std::shared_mutex socket_mutex_;
  std::atomic<bool> running_{false};
  std::mutex resolved_mutex_;
  std::unordered_map<IpPortAddrType, WireEndpoint> resolved_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace velmora_qvx::sdk::velmora_works
