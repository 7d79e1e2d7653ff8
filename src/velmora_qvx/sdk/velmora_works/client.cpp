/*
 * Carries datagrams between callers and devices over one UDP socket. Discovery fills the device
 * table, which must hold a record before start() launches the two threads. Afterwards send() and
 * the get methods go through the threads' queues, while request(), on which the enable, disable
 * and root calls rest, sends from the calling thread. table_mutex_ guards the table and
 * resolved_mutex_ the endpoint cache; lifecycle_mutex_ serialises start() and stop().
 * socket_mutex_ is held shared by requests and exclusively while the socket is closed.
 */
#include "velmora_qvx/sdk/velmora_works/client.hpp"

#include <chrono>
#include <shared_mutex>
#include <stdexcept>

#include "velmora_qvx/sdk/velmora_works/log.hpp"

#include "velmora_qvx/sdk/velmora_works/discovery.hpp"
#include "velmora_qvx/sdk/velmora_works/errors.hpp"
#include "velmora_qvx/sdk/velmora_works/exchange.hpp"
#include "velmora_qvx/sdk/velmora_works/json_depth.hpp"

namespace velmora_qvx::sdk::velmora_works {

ZDUDPClient::ZDUDPClient(std::optional<double> timeout)
    : ZDUDPClient(timeout, default_device_link_settings()) {}

ZDUDPClient::ZDUDPClient(std::optional<double> timeout, DeviceLinkSettings settings)
    : settings_(std::move(settings)) {
  // The socket comes first because both threads are built on it. It is also declared before them,
  // so it is destroyed after them.
  sock_ = std::make_unique<UdpSocket>(settings_.address_map);
  sock_->set_broadcast(true);
  // Address reuse has to be set before the bind, since it affects only a bind that follows.
  sock_->set_reuse_address(true);
  sock_->bind(settings_.bind_ip, 0);
  send_thread_ = std::make_unique<SendThread>(*sock_, settings_.max_send_queue);
  recv_thread_ =
      std::make_unique<ReceiveThread>(*sock_, timeout.value_or(settings_.socket_timeout_s),
                                      settings_.max_queued_per_endpoint, settings_.max_endpoints);
}

ZDUDPClient::~ZDUDPClient() { stop(); }

// Discovery runs without the table lock, so readers of the table are not held up for its time-out.
// The lock is taken only to swap in the finished table.
void ZDUDPClient::discover(std::optional<double> timeout) {
  std::vector<VelmoraServer> found;
  try {
    found =
        discover_servers(timeout.value_or(settings_.discovery_timeout_s), std::nullopt, settings_);
  } catch (const UDPDiscoverFailedException&) {
    log::error("Discover failed.");
    return;
  }
  std::vector<VelmoraServer> table = unique_by_ip(std::move(found));
  std::lock_guard lock(table_mutex_);
  servers_ = std::move(table);
}

std::vector<VelmoraServer> ZDUDPClient::discovered_servers() const {
  std::lock_guard lock(table_mutex_);
  return servers_;
}

std::optional<VelmoraServer> ZDUDPClient::server(const std::string& ip) const {
  std::lock_guard lock(table_mutex_);
  for (const auto& record : servers_) {
    if (record.ip == ip) return record;
  }
  return std::nullopt;
}

std::vector<VelmoraServer> ZDUDPClient::activated_servers() const {
  std::lock_guard lock(table_mutex_);
  std::vector<VelmoraServer> out;
  for (const auto& record : servers_) {
    if (record.activated) out.push_back(record);
  }
  return out;
}

void ZDUDPClient::activate(const std::vector<std::pair<std::string, std::string>>& addresses) {
  // One lock covers the whole list, so a reader never sees a batch half applied.
  std::lock_guard lock(table_mutex_);
  for (const auto& [name, ip] : addresses) {
    bool found = false;
    for (auto& record : servers_) {
      if (record.ip == ip) {
        record.activated = true;
        record.name = name;
        found = true;
        break;
      }
    }
    if (!found) {
      log::warn("Trying to activate an address {} not in discovered addresses.", ip);
    }
  }
}

void ZDUDPClient::start() {
  // Lock order is lifecycle_mutex_, then table_mutex_. The table lock is dropped again before the
  // threads start.
  std::lock_guard lock(lifecycle_mutex_);
  {
    std::lock_guard table_lock(table_mutex_);
    if (servers_.empty()) {
      log::error("No servers discovered.");
      throw UDPDiscoverFailedException("No servers discovered.");
    }
  }
  if (started_) throw std::logic_error("the device client can only be started once");
  if (stopped_) throw std::logic_error("the device client was stopped; make a new one");
  // Set before the threads start: if starting one throws, a second start() is still refused.
  // running_ is set last, so request() turns callers away until both start calls have returned.
  started_ = true;
  send_thread_->start();
  recv_thread_->start();
  running_.store(true);
}

void ZDUDPClient::stop() {
  std::lock_guard lock(lifecycle_mutex_);
  // Cleared before anything else, so requests that begin from here on return none without touching
  // the socket.
  running_.store(false);
  send_thread_->stop();
  recv_thread_->stop();
  // Both threads see their flag at once; the socket is closed only after they have ended,
  // so it is never closed under a thread still using it.
  send_thread_->join();
  recv_thread_->join();
  // Waits for the requests that hold the shared lock. One that gets the lock later finds running_
  // false and leaves the closed socket alone.
  std::unique_lock no_request(socket_mutex_);
  sock_->close();
  stopped_ = true;
}

void ZDUDPClient::send(Bytes data, const IpPortAddrType& addr) {
  send_thread_->send(std::move(data), addr);
}

std::optional<QueuedMsgType> ZDUDPClient::get(const IpPortAddrType& addr,
                                              std::optional<double> timeout) {
  return recv_thread_->get(addr, timeout.value_or(settings_.request_timeout_s));
}

std::optional<QueuedMsgType> ZDUDPClient::get_nowait(const IpPortAddrType& addr) {
  return recv_thread_->get_nowait(addr);
}

// Takes datagrams one at a time until the queue is empty, so those that arrive during the loop are
// included.
std::vector<QueuedMsgType> ZDUDPClient::get_all(const IpPortAddrType& addr) {
  std::vector<QueuedMsgType> out;
  while (auto msg = recv_thread_->get_nowait(addr)) out.push_back(std::move(*msg));
  return out;
}

std::optional<QueuedMsgType> ZDUDPClient::request(Bytes data, const IpPortAddrType& addr,
                                                  std::optional<double> timeout,
                                                  const std::function<bool(const Bytes&)>& accept) {
  // A stopped client has no receive thread to read with. The shared lock keeps stop() from
  // closing the socket under a request in flight (which reads the socket itself while it
  // waits, see ReceiveThread).
  std::shared_lock in_flight(socket_mutex_);
  // Tested with the shared lock held. A test before locking would let stop() close the socket
  // between the test and the send.
  if (!running()) return std::nullopt;
  std::optional<QueuedMsgType> reply;
  Bytes candidate;
  const auto take = [&](const ReceivedDatagram& d) {
    // accept takes Bytes, so the datagram is copied before it is judged. The buffer is kept across
    // refused datagrams to reuse its memory.
    candidate.assign(d.data.begin(), d.data.end());
    if (accept && !accept(candidate)) {
      log::debug("Discarded an unexpected datagram of {} bytes from {}", d.data.size(),
                 addr.to_string());
      return false;
    }
    // The reply carries the address the caller asked for. Moving the buffer out is fine here
    // because an accepted datagram ends the exchange.
    reply = QueuedMsgType{std::move(candidate), addr, d.timestamp};
    return true;
  };
  // A fixed point in time for the whole exchange: refused datagrams do not lengthen the wait.
  const auto deadline = deadline_in(timeout.value_or(settings_.request_timeout_s));
  // The caller sends the request itself: handing it to the send thread would cost a thread
  // wake-up on every round trip.
  exchange(
      *recv_thread_, addr, [&] { sock_->send_to(data, resolved(addr)); }, deadline, take);
  return reply;
}

// The lock is held while resolving, so concurrent first requests to one address resolve it once.
// If resolving throws, nothing is cached and the next request tries again. A full cache is emptied
// whole, which costs only new lookups.
WireEndpoint ZDUDPClient::resolved(const IpPortAddrType& addr) {
  std::lock_guard lock(resolved_mutex_);
  const auto it = resolved_.find(addr);
  if (it != resolved_.end()) return it->second;
  const WireEndpoint wire = sock_->resolve(addr);
  // Bounded like the receive queues: a caller sweeping addresses cannot grow it for ever.
  if (resolved_.size() >= settings_.max_endpoints) resolved_.clear();
  resolved_.emplace(addr, wire);
  return wire;
}

// Looks the record up by ip alone; the port matters only for sending. The table lock is released
// before the request, so a slow device does not block users of the table. With the client not
// running, the flag still changes and the result is none.
std::optional<Bytes> ZDUDPClient::set_enabled(const IpPortAddrType& addr, bool enabled) {
  {
    std::lock_guard lock(table_mutex_);
    // This pointer is valid only under the lock, since discover() may replace the vector.
    VelmoraServer* record = nullptr;
    for (auto& r : servers_) {
      if (r.ip == addr.ip) record = &r;
    }
    if (record == nullptr) throw ZDException("Invalid server address " + addr.to_string());
    record->enabled = enabled;
  }
  const ZDFastProtocol packet(enabled ? ZDFastIdentifier::ENABLE : ZDFastIdentifier::DISABLE);
  auto reply = request(packet.encode(), addr);
  if (!reply) return std::nullopt;
  return std::move(reply->data);
}

std::optional<Bytes> ZDUDPClient::enable(const IpPortAddrType& addr) {
  return set_enabled(addr, true);
}

std::optional<Bytes> ZDUDPClient::disable(const IpPortAddrType& addr) {
  return set_enabled(addr, false);
}

std::optional<nlohmann::ordered_json> ZDUDPClient::get_root(const IpPortAddrType& addr) {
  const ZDProtocol root(RequestMethodType::GET, "/");
  auto reply = request(root.encode(), addr);
  if (!reply) return std::nullopt;
  try {
    return parse_outside_json(reply->data);
  } catch (const nlohmann::json::exception& e) {
    // The parser's exception stays attached as the nested cause, while callers need to catch only
    // the standard type.
    std::throw_with_nested(
        std::invalid_argument("root reply from " + addr.to_string() + " is not JSON: " + e.what()));
  }
}

}  // namespace velmora_qvx::sdk::velmora_works
